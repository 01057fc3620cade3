/*
 * Checks that write_json renders each kind of value in one exact wire form. The forms covered are
 * object and list separators, string escapes in ASCII-only and UTF-8 modes, U+FFFD for bytes that
 * are not valid UTF-8, and the shortest round-trip form for floats. Two further tests feed the
 * output back through parse_json. One checks that floats come back unchanged, and one checks that
 * a string holding every byte value still yields parseable text.
 */
#include "rpc/json.hpp"

#include <gtest/gtest.h>

namespace sandbox_tools::rpc {
namespace {

// One table row: name labels a failing row, ascii_only is passed as write_json's second argument,
// and expected is the exact output text.
struct WriterCase {
  const char* name;
  Json value;
  bool ascii_only;
  std::string expected;
};

TEST(JsonWriter, WritesEachValueInWireForm) {
  const WriterCase cases[] = {
      {"separators and order", Json{{"b", 1}, {"a", Json::array({1, 2})}}, true, R"({"b": 1, "a": [1, 2]})"},
      {"empty containers", Json{{"o", Json::object()}, {"l", Json::array()}}, true, R"({"o": {}, "l": []})"},
      {"standard escapes", Json("q\" b\\ n\n r\r t\t b\b f\f"), true, R"("q\" b\\ n\n r\r t\t b\b f\f")"},
      {"other control characters", Json(std::string("\x01\x1f\x7f", 3)), true, "\"\\u0001\\u001f\x7f\""},
      {"nul inside a string", Json(std::string("a\0b", 3)), true, R"("a\u0000b")"},
      {"non-ASCII escaped", Json("é€"), true, R"("\u00e9\u20ac")"},
      {"surrogate pair above U+FFFF", Json("\U0001F600"), true, R"("\ud83d\ude00")"},
      {"non-ASCII kept as UTF-8", Json("é\U0001F600"), false, "\"é\U0001F600\""},
      {"invalid UTF-8 in ASCII mode", Json(std::string("a\xff" "b")), true, R"("a\ufffdb")"},
      {"invalid UTF-8 kept mode", Json(std::string("a\xc3")), false, "\"a\xef\xbf\xbd\""},
      {"truncated sequence then ASCII", Json(std::string("\xe2\x82" "x")), true, R"("\ufffdx")"},
      {"integral float", Json(5.0), true, "5.0"},
      {"negative zero", Json(-0.0), true, "-0.0"},
      {"shortest round trip", Json(0.1), true, "0.1"},
      {"third", Json(1.0 / 3.0), true, "0.3333333333333333"},
      {"large float", Json(1e16), true, "1e+16"},
      {"just below exponent form", Json(123456789012345.0), true, "123456789012345.0"},
      {"small float", Json(1e-5), true, "1e-05"},
      {"negative integer", Json(-42), true, "-42"},
      {"unsigned", Json(uint64_t{18446744073709551615u}), true, "18446744073709551615"},
      {"literals", Json::array({true, false, nullptr}), true, "[true, false, null]"},
      {"non-ASCII key", Json{{"ключ", 1}}, true, R"({"\u043a\u043b\u044e\u0447": 1})"},
  };
  // The row name is streamed into the failure message so that a failing row can be told apart from
  // the others.
  for (const auto& c : cases) EXPECT_EQ(write_json(c.value, c.ascii_only), c.expected) << c.name;
}

TEST(JsonWriter, FloatsReadBackExactly) {
  // The values include a tiny double, the largest finite double and an odd integer just above 2^52
  // that needs every mantissa bit, so any rounding in write or parse shows up.
  for (double value : {0.1, 2.5e-300, 1.7976931348623157e308, 123.456, -9.87654321e-7, 4503599627370497.0}) {
    // write_json gets one argument here, so this checks its default mode.
    EXPECT_EQ(parse_json(write_json(Json(value))).get<double>(), value) << write_json(Json(value));
  }
}

TEST(JsonWriter, EveryByteSequenceWritesValidJson) {
  // Whatever bytes a string holds, the output must parse (the reader rejects bad UTF-8).
  std::string all_bytes;
  // Each byte value from 0 to 255 appears once, in order, so NUL, lone continuation bytes and lead
  // bytes without followers are all present.
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  for (bool ascii : {true, false}) {
    std::string text = write_json(Json(all_bytes), ascii);
    EXPECT_NO_THROW(parse_json(text)) << ascii;
  }
}

}  // namespace
}  // namespace sandbox_tools::rpc
