// Reads one HTTP/1.1 request from a connection: request line, header section and body
// (by Content-Length or chunked), each read bounded in size and in time.
#pragma once

#include "model_proxy/timed_io.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sandbox_tools::model_proxy {

inline constexpr size_t MAX_HEADER_BYTES = 65536;
inline constexpr size_t MAX_BODY_BYTES = 52428800;
inline constexpr int READ_TIMEOUT_S = 300;
inline constexpr int WRITE_TIMEOUT_S = 300;
// Size of each connection's read buffer, and so the longest line the server accepts.
inline constexpr size_t READ_BUFFER_BYTES = 65536;

struct HttpLimits {
  size_t max_header_bytes = MAX_HEADER_BYTES;
  size_t max_body_bytes = MAX_BODY_BYTES;
  Clock::duration read_timeout = std::chrono::seconds(READ_TIMEOUT_S);
  Clock::duration write_timeout = std::chrono::seconds(WRITE_TIMEOUT_S);
};

struct ParsedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::map<std::string, std::string> headers;  // lower-case names, UTF-8 values
  std::string body;
};

class RequestReader {
 public:
  RequestReader(boost::asio::ip::tcp::socket& socket, const HttpLimits& limits);

  // Reads the request; answers "100 Continue" first when the client expects it.
  boost::asio::awaitable<ParsedRequest> parse_request();

 private:
  boost::asio::awaitable<std::string> read_line();
  boost::asio::awaitable<std::string> read_exactly(size_t count);
  boost::asio::awaitable<std::string> read_headers();
  boost::asio::awaitable<std::string> read_chunked();
  boost::asio::awaitable<std::string> read_body(const std::map<std::string, std::string>& headers);
  boost::asio::awaitable<size_t> fill(Clock::time_point deadline);

  boost::asio::ip::tcp::socket& socket_;
  const HttpLimits& limits_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

// The header map of a raw header section (ISO-8859-1): names in lower case, values
// stripped, the last of repeated names winning, lines without ":" ignored.
std::map<std::string, std::string> parse_header_section(const std::string& section);

}  // namespace sandbox_tools::model_proxy
