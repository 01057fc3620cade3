// A blocking TCP client for driving the proxy's HTTP server with exact bytes, and a reader
// of the raw answers it gets back.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace proxy_test {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  void shutdown_write();
  // Reads until `marker` has arrived (or EOF / time-out); returns everything read so far.
  std::string read_until(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads until the server closes the connection.
  std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool closed() const { return closed_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

struct RawAnswer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // everything after the head, unparsed
  std::string header(const std::string& name) const;
  std::vector<std::string> header_names() const;
};

// Splits the first answer in `raw` into status line, headers and the rest.
RawAnswer parse_answer(const std::string& raw);

// Decodes a chunked body; `complete` tells whether the last chunk was there.
std::vector<std::string> decode_chunks(const std::string& body, bool* complete = nullptr);

}  // namespace proxy_test
