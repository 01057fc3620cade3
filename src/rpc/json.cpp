/*
 * Writes Json values as text: append_json walks a value recursively, passing strings and object
 * keys to append_json_string and floats to append_double. Strings are scanned with decode_utf8_at,
 * so invalid bytes become U+FFFD in both modes. Parsing is left to the library.
 */
#include "rpc/json.hpp"

#include "rpc/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sandbox_tools::rpc {
namespace {

void append_u_escape(std::string& out, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
  out += buffer;
}

// Shortest text that reads back as the same double; integral values keep a ".0" so that
// they stay floats for the reader. Fixed notation between 1e-4 and 1e16, as is usual.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  double magnitude = std::fabs(value);
  // Zero counts as fixed so that it prints "0.0"; 12345.0 prints "12345.0", while 1e16 falls to
  // scientific and prints "1e+16" with no ".0" added.
  bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  out += text;
  if (fixed && text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    DecodedChar d = decode_utf8_at(text, pos);
    if (!ascii_only) {
      if (d.valid) out.append(text.substr(pos, d.length));
      else append_utf8(out, kReplacementChar);
    } else if (d.code_point < 0x10000) {
      append_u_escape(out, d.code_point);
    } else {
      char32_t v = d.code_point - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
    pos += d.length;
  }
  out += '"';
}

void append_json(std::string& out, const Json& value, bool ascii_only) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    case Json::value_t::number_float: append_double(out, value.get<double>()); break;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>(), ascii_only); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item, ascii_only);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key, ascii_only);
        out += ": ";
        append_json(out, item, ascii_only);
      }
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON text and come out as null, as non-finite floats do.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

std::string write_json(const Json& value, bool ascii_only) {
  std::string out;
  append_json(out, value, ascii_only);
  return out;
}

// Object keys keep the order of the text, because Json is ordered_json.
Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

}  // namespace sandbox_tools::rpc
