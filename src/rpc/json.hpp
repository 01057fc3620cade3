// The JSON value model and the one writer for every JSON text the program emits:
// ", " and ": " separators, insertion order, and an ASCII-only mode for the wire.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace sandbox_tools::rpc {

using Json = nlohmann::ordered_json;

// Writes `value` on one line. With `ascii_only`, every non-ASCII character becomes \uXXXX
// (a surrogate pair above U+FFFF). Invalid UTF-8 inside strings is written as U+FFFD.
std::string write_json(const Json& value, bool ascii_only = true);
void append_json(std::string& out, const Json& value, bool ascii_only = true);

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text, bool ascii_only = true);

// Parses `text`; throws nlohmann::json::parse_error whose what() describes the fault.
Json parse_json(std::string_view text);

}  // namespace sandbox_tools::rpc
