#include "rpc/quoted.hpp"

#include "rpc/utf8.hpp"

#include <cstdio>

namespace sandbox_tools::rpc {
namespace {

// Non-printable code points: controls, format characters, separators other than the plain
// space, surrogates, private use and non-characters. Unassigned code points are not known
// here and count as printable.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x034F || c == 0x061C || c == 0x1680 || c == 0x180E) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c >= 0xD800 && c <= 0xF8FF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  if (c >= 0xF0000) return false;
  return true;
}

void append_escape(std::string& out, char32_t c) {
  char buffer[16];
  if (c < 0x100) std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  else if (c < 0x10000) std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  else std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
  out += buffer;
}

}  // namespace

std::string quoted(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';

  std::string out(1, quote);
  size_t pos = 0;
  while (pos < text.size()) {
    DecodedChar d = decode_utf8_at(text, pos);
    if (!d.valid) {
      // Bytes that are not UTF-8 are shown one by one, so nothing is hidden.
      for (size_t i = 0; i < d.length; ++i) append_escape(out, static_cast<unsigned char>(text[pos + i]));
    } else if (d.code_point == '\\') {
      out += "\\\\";
    } else if (d.code_point == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (d.code_point == '\t') {
      out += "\\t";
    } else if (d.code_point == '\n') {
      out += "\\n";
    } else if (d.code_point == '\r') {
      out += "\\r";
    } else if (!is_printable(d.code_point)) {
      append_escape(out, d.code_point);
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  out += quote;
  return out;
}

}  // namespace sandbox_tools::rpc
