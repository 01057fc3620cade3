// The incremental decoder against an independent reference decoder: whole inputs, every
// split point, and exhaustive short byte sequences.
#include "os/utf8_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sandbox_tools::os {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Reference: the well-formed byte sequences of the Unicode Standard's table 3-7, decoded
// by a plain state machine; each maximal subpart of an ill-formed sequence gives one R.
std::string reference_decode(const std::string& bytes) {
  // Bytes are read as unsigned values so lead bytes of 0x80 and above compare correctly.
  auto at = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned b = at(i);
    size_t len;
    // lo and hi bound only the second byte; table 3-7 narrows that byte for E0, ED, F0 and F4, and
    // the later bytes here are always checked against 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else len = 0;
    // A byte that can start no sequence, such as a continuation byte, C0, C1 or F5 to FF, becomes
    // one R by itself.
    if (len == 0) {
      out += R, ++i;
      continue;
    }
    size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      unsigned c = at(i + good);
      unsigned min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++good;
    }
    // An incomplete or broken sequence becomes one R covering only the bytes that fit so far, and
    // decoding resumes at the first byte that did not. For E2 82 41, good stops at 2, giving R and
    // then 'A'.
    if (good == len) out.append(bytes, i, len);
    else out += R;
    i += good;
  }
  return out;
}

// Decodes `bytes` fed in pieces ending at the given cut points, then a final empty piece.
std::string decode_in_pieces(const std::string& bytes, const std::vector<size_t>& cuts) {
  Utf8Decoder decoder;
  std::string out;
  size_t from = 0;
  for (size_t cut : cuts) {
    // cuts must be ascending and within the input; a cut at 0 or at the end feeds an empty piece.
    out += decoder.decode(std::string_view(bytes).substr(from, cut - from));
    from = cut;
  }
  out += decoder.decode(std::string_view(bytes).substr(from), true);
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::string text;
};

class Utf8DecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8DecoderCases, WholeAndSplitAtEveryPoint) {
  const auto& c = GetParam();
  // Checking each expected text against the reference as well keeps the table and the reference
  // consistent with each other.
  EXPECT_EQ(reference_decode(c.bytes), c.text);
  EXPECT_EQ(Utf8Decoder().decode(c.bytes, true), c.text);
  for (size_t cut = 0; cut <= c.bytes.size(); ++cut) EXPECT_EQ(decode_in_pieces(c.bytes, {cut}), c.text) << cut;
  std::vector<size_t> every;
  // Cuts at 1 to size-1 feed the input one byte at a time.
  for (size_t cut = 1; cut < c.bytes.size(); ++cut) every.push_back(cut);
  EXPECT_EQ(decode_in_pieces(c.bytes, every), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8DecoderCases,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"ascii", "plain text\n", "plain text\n"},
        Case{"all_lengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        Case{"lone_continuation", "\x80", R},
        Case{"two_continuations", "\x80\xBF", R + R},
        Case{"overlong_lead_c0", "\xC0\xAF", R + R},
        Case{"bytes_f5_to_ff", "\xF5\xF8\xFE\xFF", R + R + R + R},
        Case{"truncated_three_byte_then_ascii", "\xE2\x82" "A", R + "A"},
        Case{"truncated_four_byte_at_end", "\xF0\x9F\x98", R},
        Case{"lead_byte_at_end", "x\xE2", "x" + R},
        Case{"surrogate_is_three_subparts", "\xED\xA0\x80", R + R + R},
        Case{"overlong_e0", "\xE0\x80\x80", R + R + R},
        Case{"above_max_f4_90", "\xF4\x90\x80\x80", R + R + R + R},
        Case{"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        // The example of maximal subparts given in the Unicode Standard (section 3.9).
        Case{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
             "a" + R + R + R + "b" + R + "c" + R + R + "d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Decoder, HoldsBackAnIncompleteCharacterUntilFinal) {
  Utf8Decoder decoder;
  EXPECT_EQ(decoder.decode("ab\xE2"), "ab");
  EXPECT_EQ(decoder.pending_bytes(), 1u);
  // E2 82 is still a valid prefix, so nothing is emitted and both bytes are held back.
  EXPECT_EQ(decoder.decode("\x82"), "");
  EXPECT_EQ(decoder.pending_bytes(), 2u);
  EXPECT_EQ(decoder.decode("\xAC" "c"), "\xE2\x82\xAC" "c");
  EXPECT_EQ(decoder.decode("\xF0\x9F"), "");
  // The held F0 9F is one maximal subpart, so the final call gives a single R.
  EXPECT_EQ(decoder.decode("", true), R);
  EXPECT_EQ(decoder.decode("x", true), "x");  // left empty after the final call
}

// Every sequence of up to three bytes from an alphabet that covers each boundary of the
// well-formed ranges, decoded whole and split at every point.
TEST(Utf8Decoder, ExhaustiveShortSequencesMatchTheReference) {
  const std::vector<unsigned char> alphabet = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                               0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                               0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // sequences gathers every length from 0 to 3; each round extends only the entries of the
  // previous length, giving 1 + 25 + 625 + 15625 = 16276 inputs.
  std::vector<std::string> sequences = {""};
  for (int length = 1; length <= 3; ++length) {
    std::vector<std::string> longer;
    for (const auto& prefix : sequences) {
      if (prefix.size() != static_cast<size_t>(length - 1)) continue;
      for (unsigned char b : alphabet) longer.push_back(prefix + static_cast<char>(b));
    }
    sequences.insert(sequences.end(), longer.begin(), longer.end());
  }
  int mismatches = 0;
  for (const auto& bytes : sequences) {
    std::string expected = reference_decode(bytes);
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      // Only the first nine mismatches are reported one by one; the count covers them all.
      if (decode_in_pieces(bytes, {cut}) != expected && ++mismatches < 10) {
        ADD_FAILURE() << "split at " << cut << " of a " << bytes.size() << "-byte sequence";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Each of the four-byte sequences with a well-formed prefix and one varied last byte.
TEST(Utf8Decoder, ExhaustiveFourByteTails) {
  int mismatches = 0;
  for (unsigned lead = 0xF0; lead <= 0xF4; ++lead) {
    // second steps by 0x0F through 0x80, 0x8F, 0x9E, 0xAD and 0xBC, so 5 leads × 5 second bytes ×
    // 256 last bytes give 6400 inputs, each split at all 5 cut points.
    for (unsigned second = 0x80; second <= 0xBF; second += 0x0F) {
      for (unsigned last = 0; last <= 0xFF; ++last) {
        std::string bytes = {static_cast<char>(lead), static_cast<char>(second), '\x80', static_cast<char>(last)};
        std::string expected = reference_decode(bytes);
        for (size_t cut = 0; cut <= bytes.size(); ++cut) {
          if (decode_in_pieces(bytes, {cut}) != expected) ++mismatches;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8Decoder, EveryCodePointRoundTripsAcrossEverySplit) {
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points have no well-formed UTF-8 form, so they are skipped.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    // Each code point is encoded by hand with the standard bit layout, without using the decoder
    // under test.
    if (cp < 0x80) {
      bytes = {static_cast<char>(cp)};
    } else if (cp < 0x800) {
      bytes = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      bytes = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      bytes = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    Utf8Decoder decoder;
    // U+00E9 has 2 bytes and 233 % 3 = 2, so both bytes go in the first piece; U+1F600 has 4 bytes
    // and 128512 % 5 = 2, so it is split in half.
    size_t cut = cp % (bytes.size() + 1);  // spread the split points over the range
    std::string out = decoder.decode(std::string_view(bytes).substr(0, cut));
    out += decoder.decode(std::string_view(bytes).substr(cut), true);
    if (out != bytes) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace sandbox_tools::os
