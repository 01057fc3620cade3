/*
 * Connects a blocking IPv4 socket to a loopback port, writes caller-given bytes unchanged and
 * appends every byte read to one buffer, which each read call returns whole. parse_answer then
 * cuts the first HTTP head out of such a buffer, and decode_chunks splits a chunked body into its
 * pieces. Reads are bounded by a deadline. End of stream or a receive error marks the connection
 * closed, so later reads stop at once.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace proxy_test {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // fd_ < 0 is tested first, so connect is never tried on a failed socket.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the test server");
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with an error instead of raising
    // SIGPIPE in the test process; after a partial send the loop sends the rest.
    ssize_t count = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(count);
  }
}

void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The remaining time is rounded down to whole milliseconds for poll; with under one millisecond
  // left, or when poll times out or fails, nothing is read and false ends the caller's loop.
  if (left.count() <= 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
  // recv gives 0 at end of stream and a negative count on error; both are treated as closed.
  if (count <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<size_t>(count));
  return true;
}

std::string RawConnection::read_until(const std::string& marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // received_ is never cleared, so the marker is also searched for in bytes from earlier reads,
  // and the return value holds them too.
  while (received_.find(marker) == std::string::npos && !closed_ && read_some(deadline)) {
  }
  return received_;
}

std::string RawConnection::read_to_end(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && read_some(deadline)) {
  }
  return received_;
}

std::string RawAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  // Lookup is exact and case-sensitive and returns the first match; a missing header gives the
  // literal "<absent>" so tests can compare against it.
  return "<absent>";
}

std::vector<std::string> RawAnswer::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

RawAnswer parse_answer(const std::string& raw) {
  RawAnswer answer;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  // head keeps the last header's CRLF so every header line ends in one. For "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\nx", head is the status line plus "A: b\r\n", which gives header A=b and body "x".
  std::string head = raw.substr(0, head_end + 2);
  size_t line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 2;
  }
  // body is everything after the blank line, including the bytes of any later answers on the
  // connection.
  answer.body = raw.substr(head_end + 4);
  return answer;
}

std::vector<std::string> decode_chunks(const std::string& body, bool* complete) {
  std::vector<std::string> chunks;
  if (complete) *complete = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    // The size line is hexadecimal; stoul reads its leading digits and throws when there are none.
    size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) {
      // The last chunk counts as complete only when its size line is followed by the empty trailer
      // line, as in "0\r\n\r\n".
      if (complete) *complete = body.compare(line_end, 4, "\r\n\r\n") == 0;
      break;
    }
    // A chunk whose data and closing CRLF have not all arrived is dropped and ends decoding. For
    // example, "3\r\nab" needs 1+2+3+2=8 bytes but has 6.
    if (line_end + 2 + size + 2 > body.size()) break;
    chunks.push_back(body.substr(line_end + 2, size));
    pos = line_end + 2 + size + 2;
  }
  return chunks;
}

}  // namespace proxy_test
