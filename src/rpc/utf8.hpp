// Decoding of one code point from possibly invalid UTF-8, shared by the writers of
// JSON and of the quoted form. A bad sequence yields one U+FFFD per maximal subpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox_tools::rpc {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t code_point;  // kReplacementChar when `valid` is false
  size_t length;        // bytes consumed, at least 1
  bool valid;
};

// Decodes the code point that starts at text[pos] (pos < text.size()).
DecodedChar decode_utf8_at(std::string_view text, size_t pos);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace sandbox_tools::rpc
