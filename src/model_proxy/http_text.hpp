// The text forms of the proxy's HTTP server: request targets and query strings in, status
// lines, header blocks and whole plain answers out. Pure functions, so each is testable alone.
#pragma once

#include "model_proxy/http_types.hpp"

#include <string>
#include <string_view>

namespace sandbox_tools::model_proxy {

inline constexpr const char* SERVER_NAME = "sandbox-tools-model-proxy";

// The current time in the IMF-fixdate form, for example "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

// The registered reason phrase of `status`; "Client Error" or "Server Error" for other
// codes in the 4xx and 5xx ranges, and the empty text for the rest.
std::string http_reason_phrase(int status);

// Decodes bytes as UTF-8, writing U+FFFD for every invalid sequence.
std::string decode_utf8_replacing(std::string_view bytes);

// %XX sequences become bytes (malformed ones stay as they are); the result is then decoded
// as UTF-8 with replacement. With `plus_as_space`, "+" reads as a space (form coding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

struct RequestTarget {
  std::string path;  // decoded
  std::map<std::string, std::vector<std::string>> query;
};

// Splits a request target (origin or absolute form) into its decoded path and form query.
RequestTarget split_target(std::string_view target);

// The four CORS headers that every answer carries, in their order.
const Headers& cors_headers();

// Sets `name` in `headers`: replaces the value of a header spelled exactly the same in its
// place, or appends it.
void set_header(Headers& headers, const std::string& name, std::optional<std::string> value);

// Status line, Date, Server, `headers`, the CORS headers and the closing empty line.
// Throws "Invalid header value" for a value with CR or LF, and fails for a non-ASCII head.
std::string build_headers_block(int status, const Headers& headers, const std::string& reason);

// The bytes of a plain answer's body; throws for a body kind that cannot be sent.
std::string answer_body_bytes(const Answer& answer);

// A whole plain answer: head (Content-Type, Content-Length, Connection first) and body.
std::string build_response(int status, const std::string& body, const std::string& content_type,
                           const Headers& headers, const std::string& reason);

// The answer of the server itself for a failure: {"error": {message, type, code}}.
std::string build_error_response(int status, const std::string& message, const std::string& type);

}  // namespace sandbox_tools::model_proxy
