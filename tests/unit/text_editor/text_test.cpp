/*
 * Unit tests for the text helpers the editor builds on. scan_utf8 finds the first invalid UTF-8
 * sequence and require_utf8 throws on it. Other helpers normalise newlines, expand tabs, clip to
 * MAX_RESPONSE_LEN characters, count and slice lines, build numbered listings and normalise paths
 * lexically.
 */
#include "rpc/errors.hpp"
#include "tools/text_editor/text.hpp"

#include <gtest/gtest.h>

namespace sandbox_tools::text_editor {
namespace {

TEST(Utf8Scan, ReportsTheFirstBadSequence) {
  struct Case {
    std::string text;
    // With final false the text may continue, so a sequence cut off at the end is not an error.
    bool final;
    size_t valid_length;
    std::optional<size_t> error_at;
    std::string reason;
  } cases[] = {
      {"plain ascii", true, 11, std::nullopt, ""},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", true, 11, std::nullopt, ""},
      {"ab\xff", true, 2, 2, "invalid start byte"},
      {"a\xc3(", true, 1, 1, "invalid continuation byte"},
      {"\xc0\xaf", true, 0, 0, "invalid start byte"},                // overlong
      {"x\xed\xa0\x80", true, 1, 1, "invalid continuation byte"},    // surrogate
      {"\xf4\x90\x80\x80", true, 0, 0, "invalid continuation byte"}, // above U+10FFFF
      {"abcdefghijk\xe2\x82", true, 11, 11, "unexpected end of data"},
      {"abcdefghijk\xe2\x82", false, 11, std::nullopt, ""},
  };
  // valid_length is the length of the valid prefix. Overlong forms, surrogates and code points
  // above U+10FFFF fail at the start byte or at the first continuation byte that rules them out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Utf8Scan scan = scan_utf8(c.text, c.final);
    EXPECT_EQ(scan.valid_length, c.valid_length);
    ASSERT_EQ(scan.error.has_value(), c.error_at.has_value());
    if (scan.error) {
      EXPECT_EQ(scan.error->position, *c.error_at);
      EXPECT_EQ(scan.error->reason, c.reason);
    }
  }
}

TEST(Utf8Scan, DescriptionNamesEncodingByteAndPosition) {
  Utf8Scan scan = scan_utf8("abc\xfe");
  ASSERT_TRUE(scan.error);
  // describe prints the byte in lowercase hex and gives its offset in bytes.
  EXPECT_EQ(scan.error->describe(), "invalid UTF-8: byte 0xfe in position 3 (invalid start byte)");
  try {
    // require_utf8 throws a GeneralError instead of returning the scan.
    require_utf8("\x80");
    FAIL() << "no failure";
  } catch (const rpc::GeneralError& error) {
    EXPECT_EQ(error.kind(), "UnicodeDecodeError");
  }
}

TEST(Text, NewlinesAndTabs) {
  struct Case {
    std::string input, newlines, tabs;
  } cases[] = {
      {"a\r\nb\rc\n\r", "a\nb\nc\n\n", "a\nb\nc\n\n"},
      {"\tx", "\tx", "        x"},
      {"ab\tc\td", "ab\tc\td", "ab      c       d"},
      {"1234567\t|", "1234567\t|", "1234567 |"},
      {"12345678\t|", "12345678\t|", "12345678        |"},
      {"\xc3\xa9\xc3\xa9\t|", "\xc3\xa9\xc3\xa9\t|", "\xc3\xa9\xc3\xa9      |"},  // columns count characters
      {"x\n\ty", "x\n\ty", "x\n        y"},
      {"no tabs", "no tabs", "no tabs"},
  };
  // Tab stops fall every eight columns, counted in characters. A tab at column 7 becomes one
  // space, and one at column 8 becomes a full eight.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string text = c.input;
    // normalise_newlines works in place, while expand_tabs returns a new string.
    normalise_newlines(text);
    EXPECT_EQ(text, c.newlines);
    EXPECT_EQ(expand_tabs(c.newlines), c.tabs);
  }
}

TEST(Text, MaybeTruncateCountsCharacters) {
  std::string exact(MAX_RESPONSE_LEN, 'a');
  // Exactly MAX_RESPONSE_LEN characters come back unchanged, and one more character brings in the
  // note.
  EXPECT_EQ(maybe_truncate(exact), exact);
  std::string wide;
  for (size_t i = 0; i < MAX_RESPONSE_LEN; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(maybe_truncate(wide), wide);  // 32000 bytes but 16000 characters
  EXPECT_EQ(maybe_truncate(wide + "z"), wide + std::string(TRUNCATED_MESSAGE));
}

TEST(Text, LineHelpers) {
  // count_lines is the number of LFs plus one, so empty text has one line and "a\nb\n" has three.
  EXPECT_EQ(count_lines(""), 1u);
  EXPECT_EQ(count_lines("a\nb\n"), 3u);
  // line_offset takes a 0-based line index and returns the byte where that line starts, or npos
  // past the last line.
  EXPECT_EQ(line_offset("a\nb\n", 2), 4u);
  EXPECT_EQ(line_offset("a\nb\n", 3), std::string_view::npos);
  // line_range takes inclusive 0-based bounds, clips the end to the last line and joins lines with
  // LF. So 0 to 9 of "a\nb\n" returns all three lines, including the empty one, and a start past
  // the end gives "".
  EXPECT_EQ(line_range("a\nb\nc\nd", 1, 2), "b\nc");
  EXPECT_EQ(line_range("a\nb\n", 0, 9), "a\nb\n");
  EXPECT_EQ(line_range("a\n", 0, 0), "a");
  EXPECT_EQ(line_range("a", 3, 4), "");
}

TEST(Text, NumberedOutput) {
  // Numbers are right-aligned to width six and widen beyond it when needed. Tabs are expanded
  // after numbering.
  EXPECT_EQ(numbered_output("a\n\tb", "f", 9),
            "Here's the result of running `cat -n` on f:\n     9\ta\n    10\t        b\n");
  EXPECT_EQ(numbered_output("x", "f", 1234567), "Here's the result of running `cat -n` on f:\n1234567\tx\n");
}

TEST(Text, NumberedOutputClipsBeforeExpandingTabs) {
  // 15999 characters, then a tab: the tab is the 16000th character and is kept; the
  // note follows the expanded tab on the same line.
  std::string content = std::string(15999, 'x') + "\tmore\nlines";
  std::string out = numbered_output(content, "f", 1);
  // The tab sits at column 15999, which is 7 past a stop, so it expands to a single space.
  std::string expected_line = "     1\t" + std::string(15999, 'x') + " " + std::string(TRUNCATED_MESSAGE) + "\n";
  EXPECT_EQ(out, "Here's the result of running `cat -n` on f:\n" + expected_line);
}

TEST(Text, NormalisePath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},           {"/a//b/", "/a/b"}, {"//", "/"},          {"/a/./b/../c", "/a/c"},
      {"/..", "/"},        {"a/../..", ".."},   {"/a/b/.", "/a/b"},   {"/x/-rf /y", "/x/-rf /y"},
  };
  // Normalising is purely lexical. ".." at the root stays at the root, a leading ".." of a
  // relative path is kept, and spaces or dashes in components are left untouched.
  for (const auto& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sandbox_tools::text_editor
