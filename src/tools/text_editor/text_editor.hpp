// The editor's five commands. Answers are texts for the agent; every problem it should
// read is a ToolException with the exact message. Undo information goes to `history`.
#pragma once

#include "tools/text_editor/history.hpp"
#include "tools/text_editor/tool_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox_tools::text_editor {

class TextEditor {
 public:
  explicit TextEditor(EditHistory history = EditHistory()) : history_(std::move(history)) {}

  // Runs the command of the selected variant.
  std::string run(const TextEditorParams& params) const;

  std::string view(const std::string& path, const std::optional<std::vector<int64_t>>& view_range) const;
  std::string create(const std::string& path, const std::string& file_text) const;
  std::string str_replace(const std::string& path, const std::string& old_str,
                          const std::optional<std::string>& new_str) const;
  std::string insert(const std::string& path, int64_t insert_line, const std::string& new_str) const;
  std::string undo_edit(const std::string& path) const;

 private:
  std::string view_directory(const std::string& path) const;
  std::string view_file(const std::string& path, const std::optional<std::vector<int64_t>>& view_range) const;

  EditHistory history_;
};

}  // namespace sandbox_tools::text_editor
