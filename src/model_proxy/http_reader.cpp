/*
 * Reads one HTTP/1.x request from a TCP socket into a ParsedRequest: the request line, a header
 * section turned into a map with lower-cased names, an optional interim 100 Continue, and a body
 * read chunked or by Content-Length. RequestReader keeps a fixed buffer whose unread bytes lie
 * between begin_ and end_. read_line and read_exactly take bytes from that window and call fill()
 * for more, each with its own read_timeout deadline. Header bytes are read as ISO-8859-1 and
 * stored as UTF-8.
 */
#include "model_proxy/http_reader.hpp"

#include "rpc/quoted.hpp"
#include "rpc/utf8.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1f);
}

// Also drops NEL and NO-BREAK SPACE, which count as white space in an ISO-8859-1 text.
std::string_view strip(std::string_view text, bool latin1 = false) {
  auto space = [latin1](unsigned char c) { return is_space(c) || (latin1 && (c == 0x85 || c == 0xa0)); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of white space separate tokens; leading, trailing and repeated runs yield no empty tokens.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Each byte becomes the code point of the same value. With `lower`, A to Z and 0xc0 to 0xde except
// 0xd7 move up by 0x20; for example 0xc9 becomes 0xe9, encoded as two UTF-8 bytes.
std::string latin1_to_utf8(std::string_view bytes, bool lower) {
  std::string out;
  for (unsigned char c : bytes) {
    char32_t code = c;
    if (lower && ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7))) code += 0x20;
    rpc::append_utf8(out, code);
  }
  return out;
}

// Parses an integer the way a lenient reader of decimal or hexadecimal text does: optional
// sign, digits with single "_" between them. Values too large for int64 read as nullopt
// with `overflow` set.
std::optional<long long> parse_integer(std::string_view text, int base, bool& overflow) {
  overflow = false;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // A leading or trailing "_" is refused, so the loop below never meets "_" at i == 0.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  unsigned long long value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "_" after a digit is skipped. A second "_" in a row falls through and fails as a
    // non-digit, so "1_000" reads as 1000 but "1__0" as nullopt.
    if (c == '_' && text[i - 1] != '_') continue;
    int digit = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
    if (digit < 0 || digit >= base) return std::nullopt;
    // Past 2^58, one more digit could leave the int64 range even in base 16, so further digits
    // only set the flag. The loop still runs on to reject bad characters.
    if (value > (1ULL << 58)) overflow = true;
    else value = value * base + digit;
  }
  if (overflow) return std::nullopt;
  return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

bool is_line_end(const std::string& line) { return line == "\r\n" || line == "\n"; }

}  // namespace

std::map<std::string, std::string> parse_header_section(const std::string& section) {
  std::map<std::string, std::string> headers;
  std::string_view rest = section;
  while (!rest.empty()) {
    // A line ends at CR, LF or CRLF; a CRLF is consumed as one ending, so it does not produce an
    // empty line.
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) rest = {};
    else rest.remove_prefix(end + (rest.substr(end, 2) == "\r\n" ? 2 : 1));
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    // Names are stripped and lower-cased, values only stripped; a repeated name keeps its last
    // value.
    headers[latin1_to_utf8(strip(line.substr(0, colon), true), true)] =
        latin1_to_utf8(strip(line.substr(colon + 1), true), false);
  }
  return headers;
}

RequestReader::RequestReader(asio::ip::tcp::socket& socket, const HttpLimits& limits)
    : socket_(socket), limits_(limits), buffer_(new char[READ_BUFFER_BYTES]) {}

asio::awaitable<size_t> RequestReader::fill(Clock::time_point deadline) {
  // Moves the unread bytes to the front, so the free tail after them is as large as possible.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Reads at most the free tail; callers treat a count of 0 as end of input.
  size_t count = co_await read_some_until(socket_, asio::buffer(buffer_.get() + end_, READ_BUFFER_BYTES - end_), deadline);
  end_ += count;
  co_return count;
}

asio::awaitable<std::string> RequestReader::read_line() {
  auto deadline = Clock::now() + limits_.read_timeout;
  size_t scanned = begin_;
  for (;;) {
    // Searches only bytes not looked at before, so a line arriving in small reads is not
    // rescanned.
    if (auto* newline = static_cast<char*>(std::memchr(buffer_.get() + scanned, '\n', end_ - scanned))) {
      size_t stop = static_cast<size_t>(newline - buffer_.get()) + 1;
      std::string line(buffer_.get() + begin_, stop - begin_);
      begin_ = stop;
      co_return line;
    }
    // A full buffer without a newline holds a line that can never finish.
    if (end_ - begin_ >= READ_BUFFER_BYTES)
      throw std::runtime_error(fmt::format("Line longer than {} bytes", READ_BUFFER_BYTES));
    // After fill() compacts, begin_ is 0, so the count of already-scanned unread bytes is also the
    // absolute offset to resume from.
    scanned = end_ - begin_;  // offsets move when fill() compacts the buffer
    size_t count = co_await fill(deadline);
    // At end of input the partial line is returned; an empty string tells callers the input has
    // ended.
    if (count == 0) {
      std::string rest(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_ = 0;
      co_return rest;
    }
  }
}

asio::awaitable<std::string> RequestReader::read_exactly(size_t count) {
  auto deadline = Clock::now() + limits_.read_timeout;
  std::string out;
  while (out.size() < count) {
    if (begin_ == end_ && co_await fill(deadline) == 0)
      throw std::runtime_error(fmt::format("The request ended after {} of {} announced bytes", out.size(), count));
    size_t take = std::min(count - out.size(), end_ - begin_);
    out.append(buffer_.get() + begin_, take);
    begin_ += take;
  }
  co_return out;
}

asio::awaitable<std::string> RequestReader::read_headers() {
  std::string section;
  for (;;) {
    std::string line = co_await read_line();
    if (line.empty()) break;  // end of input ends the section
    section += line;
    // Checked after each line, so a section may pass the limit by at most one line before it is
    // refused.
    if (section.size() > limits_.max_header_bytes) throw std::runtime_error("Header section too large");
    if (is_line_end(line)) break;
  }
  co_return section;
}

asio::awaitable<std::string> RequestReader::read_chunked() {
  std::string body;
  for (;;) {
    std::string line = co_await read_line();
    std::string_view size_line = strip(line);
    if (size_line.empty()) throw std::runtime_error("Malformed chunked encoding");
    bool overflow = false;
    // Chunk extensions after ";" are ignored; for example "1a;name=v" gives 26.
    auto size = parse_integer(strip(size_line.substr(0, size_line.find(';'))), 16, overflow);
    // Sizes too large for int64 pass here with overflow set and are refused below as "Body too
    // large".
    if ((!size && !overflow) || (size && *size < 0)) throw std::runtime_error("Invalid chunk size");
    if (size && *size == 0) {
      for (;;) {  // trailers carry nothing the proxy uses
        std::string trailer = co_await read_line();
        if (trailer.empty() || is_line_end(trailer)) co_return body;
      }
    }
    if (overflow || body.size() + static_cast<size_t>(*size) > limits_.max_body_bytes)
      throw std::runtime_error("Body too large");
    body += co_await read_exactly(static_cast<size_t>(*size));
    if (!is_line_end(co_await read_line())) throw std::runtime_error("Malformed chunk terminator");
  }
}

asio::awaitable<std::string> RequestReader::read_body(const std::map<std::string, std::string>& headers) {
  if (auto it = headers.find("transfer-encoding"); it != headers.end()) {
    std::string coding = it->second;
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any transfer coding mentioning chunked wins over Content-Length.
    if (coding.find("chunked") != std::string::npos) co_return co_await read_chunked();
  }
  auto it = headers.find("content-length");
  if (it == headers.end()) co_return std::string{};
  bool overflow = false;
  auto length = parse_integer(strip(it->second), 10, overflow);
  if (!length && !overflow) throw std::runtime_error("Invalid Content-Length " + rpc::quoted(it->second));
  bool negative = !it->second.empty() && strip(it->second).front() == '-';
  // A hugely negative length reads as an empty body, like any length of zero or below, such as
  // "-5".
  if (overflow && negative) co_return std::string{};
  if (overflow || *length > static_cast<long long>(limits_.max_body_bytes)) throw std::runtime_error("Body too large");
  if (*length <= 0) co_return std::string{};
  co_return co_await read_exactly(static_cast<size_t>(*length));
}

asio::awaitable<ParsedRequest> RequestReader::parse_request() {
  std::string line = co_await read_line();
  if (line.empty()) throw std::runtime_error("Empty request");
  for (unsigned char c : line)
    if (c >= 0x80) throw std::runtime_error("The request line contains a byte outside ASCII");
  auto tokens = split_white(line);
  // Exactly three tokens, such as "POST /v1/chat/completions HTTP/1.1"; headers and body start
  // empty.
  if (tokens.size() != 3) throw std::runtime_error("Invalid request line");

  ParsedRequest request{std::string(tokens[0]), std::string(tokens[1]), std::string(tokens[2]), {}, {}};
  request.headers = parse_header_section(co_await read_headers());

  if (auto it = request.headers.find("expect"); it != request.headers.end()) {
    std::string expect = it->second;
    for (char& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared case-insensitively. The interim answer goes out before the body is read, because a
    // client may hold the body back until it arrives.
    if (expect == "100-continue") {
      try {
        co_await write_within(socket_, "HTTP/1.1 100 Continue\r\n\r\n", limits_.write_timeout);
      } catch (const std::exception&) {
        // The client may still send the body without the interim answer.
      }
    }
  }
  request.body = co_await read_body(request.headers);
  co_return request;
}

}  // namespace sandbox_tools::model_proxy
