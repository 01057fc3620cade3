#include "rpc/quoted.hpp"

#include <gtest/gtest.h>

namespace sandbox_tools::rpc {
namespace {

TEST(Quoted, FollowsTheQuotingRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"bob", "'bob'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there", "'tab\\there'"},
      {"line\nfeed\rreturn", "'line\\nfeed\\rreturn'"},
      {std::string("nul\0", 4), "'nul\\x00'"},
      {"bell\a del\x7f", "'bell\\x07 del\\x7f'"},
      {"c1 \xc2\x85 nbsp \xc2\xa0", "'c1 \\x85 nbsp \\xa0'"},
      {"zero width \xe2\x80\x8b", "'zero width \\u200b'"},
      {"private \xf3\xb0\x80\x80", "'private \\U000f0000'"},
      {"printable é € \xf0\x9f\x98\x80", "'printable é € \xf0\x9f\x98\x80'"},
      {"bad \xff byte", "'bad \\xff byte'"},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::quoted(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace sandbox_tools::rpc
