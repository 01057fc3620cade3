// Text handling shared by the editor commands: strict UTF-8 checks, line ends, tab
// expansion, clipping of long answers and the `cat -n` style numbered output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sandbox_tools::text_editor {

inline constexpr size_t MAX_RESPONSE_LEN = 16000;
inline constexpr std::string_view TRUNCATED_MESSAGE =
    "<response clipped><NOTE>To save on context only part of this file has been shown to you. You should "
    "retry this tool after you have searched inside the file with `grep -n` in order to find the line "
    "numbers of what you are looking for.</NOTE>";
inline constexpr int64_t SNIPPET_LINES = 4;
inline constexpr size_t TAB_SIZE = 8;

// Where and why a byte sequence is not UTF-8.
struct Utf8Error {
  size_t position;     // offset of the first byte of the bad sequence
  unsigned char byte;  // that byte
  std::string_view reason;

  std::string describe() const;
};

struct Utf8Scan {
  size_t valid_length = 0;  // bytes of complete, valid characters from the start
  std::optional<Utf8Error> error;
};

// Reserves room for a text of `size` bytes. Large texts (whole files) ask the kernel for
// huge pages, because filling fresh memory page by page costs more than the copying.
void reserve_text(std::string& text, size_t size);

// Checks `text` as UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
// With `final` false, an incomplete character at the very end is not an error; it is left
// out of `valid_length` so that a stream can be checked chunk by chunk.
Utf8Scan scan_utf8(std::string_view text, bool final = true);

// Throws rpc::GeneralError("UnicodeDecodeError", ...) unless `text` is valid UTF-8.
void require_utf8(std::string_view text);

// Turns every CR LF pair and every lone CR into LF.
void normalise_newlines(std::string& text);

// Replaces every tab by the spaces up to the next multiple of 8 columns; columns count
// characters and restart after LF or CR.
std::string expand_tabs(std::string text);

// `text` itself when it has at most MAX_RESPONSE_LEN characters, otherwise its first
// MAX_RESPONSE_LEN characters followed by TRUNCATED_MESSAGE.
std::string maybe_truncate(std::string_view text);

// Number of lines: one more than the number of LF characters.
size_t count_lines(std::string_view text);

// Byte offset where 0-based line `index` starts, or npos when the text has fewer lines.
// The scan may start at a known line start (`from_line` beginning at `from_offset`).
size_t line_offset(std::string_view text, size_t index, size_t from_line = 0, size_t from_offset = 0);

// Lines `first` to `last` (0-based, both included, cut at the end of the text) without the
// final LF; empty when the text has no line `first`.
std::string_view line_range(std::string_view text, size_t first, size_t last);

// "Here's the result of running `cat -n` on {descriptor}:\n" and the numbered lines of the
// (clipped, tab-expanded) content, starting at `first_line`.
std::string numbered_output(std::string_view content, std::string_view descriptor, int64_t first_line);

// Lexical normalisation of a path: repeated slashes, "." components and trailing slashes
// go, ".." removes the component before it, and an empty path becomes ".".
std::string normalise_path(std::string_view path);

}  // namespace sandbox_tools::text_editor
