/*
 * Checks that rpc::validate_params picks the TextEditorParams variant from the command field and
 * validates strictly. Wrong JSON types, missing required fields and unknown or absent commands are
 * refused, and a problem inside an array is reported with its index.
 */
#include "rpc/validated_method.hpp"
#include "tools/text_editor/tool_types.hpp"

#include <gtest/gtest.h>

namespace sandbox_tools::text_editor {
namespace {

// Returns the formatted validation message, or an empty string when the params pass.
std::string problems_of(const char* params) {
  try {
    rpc::validate_params<TextEditorParams>(rpc::parse_json(params));
  } catch (const rpc::ValidationError& error) {
    return rpc::pretty_validation_error(error);
  }
  return "";
}

TEST(TextEditorParams, SelectsTheVariantByCommand) {
  auto view = rpc::validate_params<TextEditorParams>(
      rpc::parse_json(R"({"command": "view", "path": "/x", "view_range": [1, -1], "_run_as_user": null})"));
  ASSERT_TRUE(std::holds_alternative<ViewParams>(view.value));
  EXPECT_EQ(std::get<ViewParams>(view.value).view_range, (std::vector<int64_t>{1, -1}));

  auto replace = rpc::validate_params<TextEditorParams>(
      rpc::parse_json(R"({"command": "str_replace", "path": "/x", "old_str": "a", "new_str": null})"));
  ASSERT_TRUE(std::holds_alternative<StrReplaceParams>(replace.value));
  EXPECT_EQ(std::get<StrReplaceParams>(replace.value).new_str, std::nullopt);
}

TEST(TextEditorParams, StrictValidation) {
  struct Case {
    const char* params;
    bool valid;
  } cases[] = {
      {R"({"command": "undo_edit", "path": "/x"})", true},
      {R"({"command": "insert", "path": "/x", "insert_line": 0, "new_str": ""})", true},
      {R"({"command": "insert", "path": "/x", "insert_line": "5", "new_str": ""})", false},
      {R"({"command": "insert", "path": "/x", "insert_line": true, "new_str": ""})", false},
      {R"({"command": "insert", "path": "/x", "insert_line": 1.0, "new_str": ""})", false},
      {R"({"command": "insert", "path": "/x", "insert_line": 1})", false},
      {R"({"command": "create", "path": "/x"})", false},
      {R"({"command": "view"})", false},
      {R"({"command": "delete", "path": "/x"})", false},
      {R"({"path": "/x"})", false},
  };
  // The integer field refuses a string, a boolean and 1.0, so no coercion happens. Insert without
  // new_str, create without its text and view without path all fail.
  for (const auto& c : cases) EXPECT_EQ(problems_of(c.params).empty(), c.valid) << c.params;
}

TEST(TextEditorParams, ProblemInsideViewRangeIsLocatedAtItsPosition) {
  std::string message = problems_of(R"({"command": "view", "path": "/x", "view_range": [1, "2"]})");
  // 'view_range.1' names the second element, the string "2".
  EXPECT_EQ(message.rfind("Invalid parameters: 'view_range.1' ", 0), 0u) << message;
}

}  // namespace
}  // namespace sandbox_tools::text_editor
