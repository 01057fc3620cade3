// Parameter records of the `text_editor` method: five variants chosen by `command`.
#pragma once

#include "rpc/validation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox_tools::text_editor {

// `command` and `path` are required and `view_range` may be absent; `tag` holds the same text as
// the literal that `command` accepts.
struct ViewParams {
  static constexpr std::string_view tag = "view";
  rpc::Literal<"view"> command;
  std::string path;
  // Only the element type is fixed here; the record checks neither how many values there are nor
  // their order.
  std::optional<std::vector<int64_t>> view_range;
  static auto fields() {
    return std::tuple{rpc::required("command", &ViewParams::command), rpc::required("path", &ViewParams::path),
                      rpc::optional("view_range", &ViewParams::view_range)};
  }
};

// All three fields are required, so an empty file still needs `file_text` present, as an empty
// string.
struct CreateParams {
  static constexpr std::string_view tag = "create";
  rpc::Literal<"create"> command;
  std::string path;
  std::string file_text;
  static auto fields() {
    return std::tuple{rpc::required("command", &CreateParams::command), rpc::required("path", &CreateParams::path),
                      rpc::required("file_text", &CreateParams::file_text)};
  }
};

struct StrReplaceParams {
  static constexpr std::string_view tag = "str_replace";
  rpc::Literal<"str_replace"> command;
  std::string path;
  std::string old_str;
  // This is the only optional text field in these records, so an absent `new_str` and an empty one
  // stay distinguishable through the std::optional.
  std::optional<std::string> new_str;
  static auto fields() {
    return std::tuple{rpc::required("command", &StrReplaceParams::command),
                      rpc::required("path", &StrReplaceParams::path),
                      rpc::required("old_str", &StrReplaceParams::old_str),
                      rpc::optional("new_str", &StrReplaceParams::new_str)};
  }
};

struct InsertParams {
  static constexpr std::string_view tag = "insert";
  rpc::Literal<"insert"> command;
  std::string path;
  // The 0 only gives a default-constructed record a defined value; the field itself is listed as
  // required in `fields()`.
  int64_t insert_line = 0;
  std::string new_str;
  static auto fields() {
    return std::tuple{rpc::required("command", &InsertParams::command), rpc::required("path", &InsertParams::path),
                      rpc::required("insert_line", &InsertParams::insert_line),
                      rpc::required("new_str", &InsertParams::new_str)};
  }
};

// The smallest variant: the command literal and a path, with no other fields.
struct UndoEditParams {
  static constexpr std::string_view tag = "undo_edit";
  rpc::Literal<"undo_edit"> command;
  std::string path;
  static auto fields() {
    return std::tuple{rpc::required("command", &UndoEditParams::command), rpc::required("path", &UndoEditParams::path)};
  }
};

using TextEditorParams = rpc::Tagged<"command", ViewParams, CreateParams, StrReplaceParams, InsertParams, UndoEditParams>;

}  // namespace sandbox_tools::text_editor
