/*
 * Implements the editor's byte-level text helpers: a UTF-8 validator, newline and tab
 * normalisation, character-based clipping, line lookup and the numbered listing. The validator
 * skips ASCII eight bytes at a time and checks each multi-byte sequence by its lead byte and the
 * narrowed range of its second byte. numbered_output clips before it expands tabs, so the
 * MAX_RESPONSE_LEN limit counts characters of the raw content. line_range builds on line_offset
 * and resumes the second scan from the first line it found instead of starting over. The functions
 * share no state.
 */
#include "tools/text_editor/text.hpp"

#include "rpc/errors.hpp"

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sandbox_tools::text_editor {
namespace {

// A continuation byte has the form 10xxxxxx, so skipping these bytes counts characters rather than
// bytes.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Skips a run of ASCII bytes eight at a time; most text is ASCII, so this is the hot path.
size_t skip_ascii(std::string_view text, size_t pos) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (pos + 8 <= text.size()) {
    uint64_t word;
    // memcpy avoids an unaligned load; a set top bit anywhere in the word means some byte is
    // non-ASCII, and the byte loop below locates it exactly.
    std::memcpy(&word, text.data() + pos, 8);
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// Length of the well-formed multi-byte character at `pos`, 0 when it is incomplete at the
// end of the text, or the reason why it is invalid.
struct Sequence {
  size_t length = 0;
  std::string_view invalid_reason;
};

Sequence check_sequence(std::string_view text, size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  size_t length;
  // Only the second byte gets a narrowed range: E0 needs at least A0 and F0 at least 90 (no
  // overlong forms), ED at most 9F (no surrogates), and F4 at most 8F (nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead == 0xE0) length = 3, low = 0xA0;
  else if (lead == 0xED) length = 3, high = 0x9F;
  else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
  else if (lead == 0xF0) length = 4, low = 0x90;
  else if (lead == 0xF4) length = 4, high = 0x8F;
  else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
  else return {0, "invalid start byte"};
  for (size_t i = 1; i < length; ++i) {
    // Running out of text mid-sequence returns an empty reason, so scan_utf8 can decide by `final`
    // whether that is an error.
    if (pos + i >= text.size()) return {0, {}};
    auto c = static_cast<unsigned char>(text[pos + i]);
    bool ok = i == 1 ? (c >= low && c <= high) : is_continuation(c);
    if (!ok) return {0, "invalid continuation byte"};
  }
  return {length, {}};
}

}  // namespace

void reserve_text(std::string& text, size_t size) {
  text.reserve(size);
  constexpr uintptr_t kHugePage = 2u << 20;
  // From 4 MiB on, the buffer is sure to hold at least one whole aligned 2 MiB page.
  if (size < 2 * kHugePage) return;
  // Rounds the start up and the end down to 2 MiB boundaries; e.g. data at 0x1F0000 with size 5
  // MiB gives begin 0x200000 and end 0x600000 (down from 0x6F0000).
  auto begin = (reinterpret_cast<uintptr_t>(text.data()) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(text.data()) + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::string Utf8Error::describe() const {
  return fmt::format("invalid UTF-8: byte 0x{:02x} in position {} ({})", byte, position, reason);
}

Utf8Scan scan_utf8(std::string_view text, bool final) {
  size_t pos = 0;
  while (true) {
    pos = skip_ascii(text, pos);
    if (pos >= text.size()) return {pos, std::nullopt};
    Sequence seq = check_sequence(text, pos);
    if (seq.length > 0) {
      pos += seq.length;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[pos]);
    if (!seq.invalid_reason.empty()) return {pos, Utf8Error{pos, byte, seq.invalid_reason}};
    // For an incomplete last character, valid_length stops before its lead byte so the next chunk
    // can begin with it.
    if (!final) return {pos, std::nullopt};
    return {pos, Utf8Error{pos, byte, "unexpected end of data"}};
  }
}

void require_utf8(std::string_view text) {
  Utf8Scan scan = scan_utf8(text);
  if (scan.error) throw rpc::GeneralError("UnicodeDecodeError", scan.error->describe());
}

void normalise_newlines(std::string& text) {
  size_t first = text.find('\r');
  if (first == std::string::npos) return;
  // Compacts in place: `out` never passes `in`, because each CR or CR LF yields one byte; e.g.
  // "a\r\nb\rc" (6 bytes) becomes "a\nb\nc" (5).
  size_t out = first;
  for (size_t in = first; in < text.size(); ++in) {
    if (text[in] == '\r') {
      text[out++] = '\n';
      if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
    } else {
      text[out++] = text[in];
    }
  }
  text.resize(out);
}

std::string expand_tabs(std::string text) {
  size_t first = text.find('\t');
  if (first == std::string::npos) return text;
  // Columns are counted from the start of the line that holds the first tab.
  size_t line_start = text.find_last_of("\n\r", first);
  // Bytes before this line hold no tab and are copied unchanged.
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string out;
  reserve_text(out, text.size() + text.size() / 8);
  out.append(text, 0, line_start);
  size_t column = 0;
  for (size_t i = line_start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t') {
      // E.g. at column 3 a tab adds 5 spaces to reach column 8; at column 8 it adds a full 8.
      size_t spaces = TAB_SIZE - column % TAB_SIZE;
      out.append(spaces, ' ');
      column += spaces;
      continue;
    }
    out += c;
    // Continuation bytes leave the column unchanged, so each multi-byte character counts as one
    // column.
    if (c == '\n' || c == '\r') column = 0;
    else if (!is_continuation(static_cast<unsigned char>(c))) ++column;
  }
  return out;
}

std::string maybe_truncate(std::string_view text) {
  if (text.size() <= MAX_RESPONSE_LEN) return std::string(text);
  size_t chars = 0, pos = 0;
  // Stops on the lead byte of character MAX_RESPONSE_LEN + 1, so the cut never falls inside a
  // character.
  for (; pos < text.size(); ++pos) {
    if (is_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (chars == MAX_RESPONSE_LEN) break;
    ++chars;
  }
  // The byte size was over the limit but the character count was not, e.g. 16000 two-byte
  // characters, so nothing is cut.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += TRUNCATED_MESSAGE;
  return out;
}

// Empty text counts as one line, and a final LF adds an empty last line.
size_t count_lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

size_t line_offset(std::string_view text, size_t index, size_t from_line, size_t from_offset) {
  size_t pos = from_offset;
  for (size_t line = from_line; line < index; ++line) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (nl == nullptr) return std::string_view::npos;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  return pos;
}

std::string_view line_range(std::string_view text, size_t first, size_t last) {
  size_t start = line_offset(text, first);
  if (start == std::string_view::npos) return {};
  // Resumes from line `first` at `start`; when there is no line last + 1, the range runs to the
  // end of the text.
  size_t next = line_offset(text, last + 1, first, start);
  // next - 1 drops the LF that ends line `last`.
  size_t end = next == std::string_view::npos ? text.size() : next - 1;
  return text.substr(start, end - start);
}

std::string numbered_output(std::string_view content, std::string_view descriptor, int64_t first_line) {
  std::string shown = expand_tabs(maybe_truncate(content));
  std::string out = fmt::format("Here's the result of running `cat -n` on {}:\n", descriptor);
  out.reserve(out.size() + shown.size() + shown.size() / 8 + 16);
  int64_t number = first_line;
  size_t start = 0;
  while (true) {
    // Empty content, or content ending in LF, still gets a final numbered line, in agreement with
    // count_lines.
    size_t end = shown.find('\n', start);
    std::string_view line = std::string_view(shown).substr(start, end == std::string::npos ? std::string::npos : end - start);
    fmt::format_to(std::back_inserter(out), "{:>6}\t", number++);
    out += line;
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string normalise_path(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Empty parts come from leading, trailing or repeated slashes.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In an absolute path, ".." at the root is dropped; in a relative one it is kept when
      // nothing is left to cancel, e.g. "../a/../.." becomes "../..".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // An absolute path that reduces to nothing gives "/", a relative one gives ".".
  return out.empty() ? "." : out;
}

}  // namespace sandbox_tools::text_editor
