/*
 * Turns request targets into a percent-decoded path and a form-style query map, and builds answer
 * heads and whole plain answers. Incoming text passes through decode_utf8_replacing, so every
 * decoded result is valid UTF-8. Outgoing heads are rejected if a header value holds CR or LF, or
 * if any byte is above 0x7F. Headers is an ordered list, and set_header replaces entries in place,
 * so a header keeps the position where it was first written.
 */
#include "model_proxy/http_text.hpp"

#include "rpc/utf8.hpp"

#include <cctype>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace sandbox_tools::model_proxy {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_scheme(std::string_view target) {
  size_t i = 0;
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.'))
    ++i;
  return target.substr(i, 3) == "://";
}

// Drops "scheme://host" or "//host" so that only the path, query and fragment remain.
std::string_view strip_authority(std::string_view target) {
  size_t authority = std::string_view::npos;
  if (starts_with_scheme(target)) authority = target.find("://") + 3;
  else if (target.substr(0, 2) == "//") authority = 2;
  if (authority == std::string_view::npos) return target;
  size_t end = target.find_first_of("/?#", authority);
  return end == std::string_view::npos ? std::string_view{} : target.substr(end);
}

// Example: "a=1&a=2&b=&c" gives a: [1, 2], and b and c are dropped. A pair such as "=x" is kept
// under the empty key.
std::map<std::string, std::vector<std::string>> parse_form_query(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    // Pairs without "=" or with an empty value carry nothing and are left out.
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    out[percent_decode(pair.substr(0, eq), true)].push_back(percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

}  // namespace

std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The time is UTC and the day and month names come from fixed tables, so the text does not
  // depend on the locale.
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string http_reason_phrase(int status) {
  static const std::unordered_map<int, const char*> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Content"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  if (auto it = kPhrases.find(status); it != kPhrases.end()) return it->second;
  // Fallback by range: 599 gives "Server Error", and 299 gives the empty text, which
  // build_headers_block writes as an empty reason.
  if (status >= 500 && status <= 599) return "Server Error";
  if (status >= 400 && status <= 499) return "Client Error";
  return "";
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out += bytes[pos++];
      continue;
    }
    rpc::DecodedChar d = rpc::decode_utf8_at(bytes, pos);
    // Valid sequences are copied as their original bytes. An invalid one becomes a single
    // replacement character covering the length the decoder reported.
    if (d.valid) out.append(bytes.substr(pos, d.length));
    else rpc::append_utf8(out, rpc::kReplacementChar);
    pos += d.length;
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" is decoded only when two hex digits follow it; "%4G" and a trailing "%4" stay as they
    // are. Since validation comes after decoding, "%FF" becomes U+FFFD.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += (plus_as_space && c == '+') ? ' ' : c;
    }
  }
  return decode_utf8_replacing(bytes);
}

RequestTarget split_target(std::string_view target) {
  std::string_view rest = strip_authority(target);
  // The fragment is cut off before "?" is searched for. Example: "/v1/x?model=a+b#f" gives path
  // "/v1/x" and model: ["a b"]. Paths are decoded without plus_as_space, so a "+" in a path stays.
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  RequestTarget out;
  out.path = percent_decode(rest.substr(0, question));
  if (question != std::string_view::npos) out.query = parse_form_query(rest.substr(question + 1));
  return out;
}

const Headers& cors_headers() {
  static const Headers kCors = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type, OpenAI-Organization, OpenAI-Beta"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Max-Age", "600"},
  };
  return kCors;
}

// Names are compared case-sensitively. An empty value is stored as well, and build_headers_block
// skips it, so setting a header to nullopt drops a default header from the head.
void set_header(Headers& headers, const std::string& name, std::optional<std::string> value) {
  for (auto& [existing, existing_value] : headers) {
    if (existing == name) {
      existing_value = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::string build_headers_block(int status, const Headers& headers, const std::string& reason) {
  // Date and Server come first and may be replaced by the caller's headers. The CORS headers are
  // applied last and override caller values with the same names.
  Headers all = {{"Date", http_date()}, {"Server", SERVER_NAME}};
  for (const auto& [name, value] : headers) set_header(all, name, value);
  for (const auto& [name, value] : cors_headers()) set_header(all, name, value);

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? http_reason_phrase(status) : reason);
  for (const auto& [name, value] : all) {
    if (!value) continue;
    // A CR or LF in a value would end the header line early and start lines of its own.
    if (value->find_first_of("\r\n") != std::string::npos) throw std::runtime_error("Invalid header value");
    head += name;
    head += ": ";
    head += *value;
    head += "\r\n";
  }
  head += "\r\n";
  for (unsigned char c : head)
    if (c >= 0x80) throw std::runtime_error("The answer head contains a character outside ASCII");
  return head;
}

std::string answer_body_bytes(const Answer& answer) {
  // Preset bytes take precedence. Objects are written as JSON and strings are sent as they are;
  // arrays, numbers and booleans throw.
  if (answer.bytes) return *answer.bytes;
  const Json& body = answer.body;
  if (body.is_null()) return {};
  if (body.is_object()) return rpc::write_json(body, true);
  if (body.is_string()) return body.get<std::string>();
  throw std::runtime_error(fmt::format("Unsupported answer body of kind {}", body.type_name()));
}

std::string build_response(int status, const std::string& body, const std::string& content_type,
                           const Headers& headers, const std::string& reason) {
  // Caller headers spelled the same way replace these three in place. Content-Length is the byte
  // size of `body`.
  Headers all = {{"Content-Type", content_type},
                 {"Content-Length", std::to_string(body.size())},
                 {"Connection", "close"}};
  for (const auto& [name, value] : headers) set_header(all, name, value);
  return build_headers_block(status, all, reason) + body;
}

std::string build_error_response(int status, const std::string& message, const std::string& type) {
  Json body = {{"error", {{"message", message}, {"type", type}, {"code", status}}}};
  return build_response(status, rpc::write_json(body, true), "application/json; charset=utf-8", {}, "");
}

}  // namespace sandbox_tools::model_proxy
