/*
 * Implements the five editor commands on top of the text helpers, the file helpers and the edit
 * history. Each command first resolves and checks its path with validate_path, which decides by
 * command whether the path must exist, must not exist or may be a directory. Editing commands read
 * the file with tabs expanded, build the new text in a single buffer and write it, then record the
 * text as it was before the edit in the history. undo_edit pops that entry and writes it back, or
 * deletes the file when the entry marks a create. Answers are `cat -n` style listings of the whole
 * file or of a snippet around the change.
 */
#include "tools/text_editor/text_editor.hpp"

#include "rpc/errors.hpp"
#include "rpc/quoted.hpp"
#include "tools/text_editor/command_runner.hpp"
#include "tools/text_editor/files.hpp"
#include "tools/text_editor/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sandbox_tools::text_editor {
namespace {

enum class Command { view, create, edit };

struct ValidPath {
  std::string path;  // resolved
  bool is_directory = false;
};

ValidPath validate_path(const std::string& given, Command command) {
  ValidPath valid{resolve_path(given)};
  const std::string& path = valid.path;
  struct stat st{};
  bool exists = true;
  // ENOENT and ENOTDIR count as "does not exist", which create requires and every other command
  // rejects; any other stat failure, e.g. EACCES, fails every command.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      throw rpc::ToolException("Invalid path " + rpc::quoted(given) + ": " + os_error_text(errno, path));
    exists = false;
  }
  if (!exists && command != Command::create)
    throw rpc::ToolException("The path " + path + " does not exist. Please provide a valid path.");
  if (exists && command == Command::create)
    throw rpc::ToolException("File already exists at: " + path + ". Cannot overwrite files using command `create`.");
  valid.is_directory = exists && S_ISDIR(st.st_mode);
  // Only `view` accepts a directory; create never gets here with one because an existing path has
  // already failed.
  if (valid.is_directory && command != Command::view)
    throw rpc::ToolException("The path " + path +
                             " is a directory and only the `view` command can be used on directories");
  return valid;
}

std::string bracketed(const std::vector<int64_t>& numbers) {
  // Formats e.g. {3, 1} as "[3, 1]" for error messages.
  return "[" + fmt::format("{}", fmt::join(numbers, ", ")) + "]";
}

// Quoting for the command line shown in a time-out message; the command itself never goes
// through a shell.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  // Each single quote closes the quoted run, emits a double-quoted quote and reopens it, e.g. it's
  // becomes 'it'"'"'s'.
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

std::string strip(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kSpace);
  // Empty or all-whitespace text yields an empty string.
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Offsets of the non-overlapping occurrences of `needle`, at most `limit` of them.
std::vector<size_t> find_occurrences(std::string_view text, std::string_view needle, size_t limit) {
  std::vector<size_t> found;
  size_t pos = 0;
  // Resuming after each hit keeps hits from overlapping, e.g. "aa" is found once in "aaa"; the
  // limit lets str_replace stop at the second hit.
  while (found.size() < limit && pos + needle.size() <= text.size()) {
    const void* hit = memmem(text.data() + pos, text.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    found.push_back(at);
    pos = at + needle.size();
  }
  return found;
}

// Numbers (from 1) of the lines that hold `needle` whole.
std::vector<int64_t> lines_containing(std::string_view text, std::string_view needle) {
  std::vector<int64_t> lines;
  int64_t number = 1;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only occurrences within one line are listed; one spanning an LF adds no number.
    if (line.find(needle) != std::string_view::npos) lines.push_back(number);
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++number;
  }
  return lines;
}

int64_t count_newlines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

std::string TextEditor::run(const TextEditorParams& params) const {
  // Any alternative other than the four named ones goes to undo_edit.
  return std::visit(
      [this](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ViewParams>) return view(p.path, p.view_range);
        else if constexpr (std::is_same_v<P, CreateParams>) return create(p.path, p.file_text);
        else if constexpr (std::is_same_v<P, StrReplaceParams>) return str_replace(p.path, p.old_str, p.new_str);
        else if constexpr (std::is_same_v<P, InsertParams>) return insert(p.path, p.insert_line, p.new_str);
        else return undo_edit(p.path);
      },
      params.value);
}

std::string TextEditor::view(const std::string& given, const std::optional<std::vector<int64_t>>& view_range) const {
  ValidPath valid = validate_path(given, Command::view);
  return valid.is_directory ? view_directory(valid.path) : view_file(valid.path, view_range);
}

std::string TextEditor::view_directory(const std::string& path) const {
  // The directory is one argv element that ends in "/": find takes it as a starting point
  // whatever characters it holds, and no shell ever sees it.
  std::string start = path + "/";
  std::vector<std::string> argv{"find", start, "-maxdepth", "2", "-not", "-path", "*/.*"};
  std::string display = "find " + shell_quote(start) + " -maxdepth 2 -not -path '*/.*'";
  CommandResult result = run_command(argv, display);
  // Any text on stderr fails the view, even when find also printed entries.
  if (!result.err.empty())
    throw rpc::ToolException("Encountered error attempting to view " + path + ": '" + result.err + "'");
  std::string listing;
  // Each output line goes through normalise_path, which drops the trailing slash of the starting
  // point and any doubled slashes.
  std::string output = strip(result.out);
  size_t pos = 0;
  while (true) {
    size_t end = output.find('\n', pos);
    if (pos > 0) listing += '\n';
    listing += normalise_path(std::string_view(output).substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "Here are the files and directories up to 2 levels deep in " + path + ", excluding hidden items:\n" + listing +
         "\n";
}

std::string TextEditor::view_file(const std::string& path, const std::optional<std::vector<int64_t>>& view_range) const {
  std::string text = read_text_file(path);
  // An absent or empty view_range shows the whole file, numbered from 1.
  if (!view_range || view_range->empty()) return numbered_output(text, path, 1);
  if (view_range->size() != 2) throw rpc::ToolException("Invalid `view_range`. It should be a list of two integers.");
  auto n = static_cast<int64_t>(count_lines(text));
  int64_t init_line = (*view_range)[0], final_line = (*view_range)[1];
  if (init_line < 1 || init_line > n)
    throw rpc::ToolException(fmt::format(
        "Invalid `view_range`: {}. Its first element `{}` should be within the range of lines of the file: [1, {}]",
        bracketed(*view_range), init_line, n));
  if (final_line > n) final_line = -1;
  if (final_line != -1 && final_line < init_line)
    throw rpc::ToolException(
        fmt::format("Invalid `view_range`: {}. Its second element `{}` should be larger or equal than its first `{}`",
                    bracketed(*view_range), final_line, init_line));
  // Converts to 0-based inclusive indices for line_range; the numbering still starts at init_line.
  size_t last = final_line == -1 ? static_cast<size_t>(n - 1) : static_cast<size_t>(final_line - 1);
  return numbered_output(line_range(text, static_cast<size_t>(init_line - 1), last), path, init_line);
}

std::string TextEditor::create(const std::string& given, const std::string& file_text) const {
  std::string path = validate_path(given, Command::create).path;
  write_text_file(path, file_text);
  // The created marker makes undo_edit delete the file instead of restoring text.
  history_._add_history_entry(path, HistoryEntryType::created_marker());
  return "File created successfully at: " + path;
}

std::string TextEditor::str_replace(const std::string& given, const std::string& old_str,
                                    const std::optional<std::string>& new_str) const {
  if (old_str.empty())
    throw rpc::ToolException(
        "str_replace: The `old_str` parameter cannot be empty. Consider using the `insert` command instead.");
  std::string path = validate_path(given, Command::edit).path;
  // The file, old_str and new_str are all tab-expanded before matching, so the written file and
  // its history entry hold spaces where the file had tabs.
  std::string text = expand_tabs(read_text_file(path));
  std::string old_text = expand_tabs(old_str);
  std::string new_text = expand_tabs(new_str.value_or(""));

  // Two hits are enough to tell none, one and several apart.
  std::vector<size_t> found = find_occurrences(text, old_text, 2);
  if (found.empty())
    throw rpc::ToolException("No replacement was performed, old_str `" + old_text + "` did not appear verbatim in " +
                             path + ".");
  if (found.size() > 1)
    throw rpc::ToolException("No replacement was performed. Multiple occurrences of old_str `" + old_text +
                             "` in lines " + bracketed(lines_containing(text, old_text)) + ". Please ensure it is unique");

  size_t at = found.front();
  std::string edited;
  // Cannot underflow: old_text was found inside text.
  reserve_text(edited, text.size() - old_text.size() + new_text.size());
  edited.append(text, 0, at).append(new_text).append(text, at + old_text.size());
  write_text_file(path, edited);

  int64_t replaced_line = count_newlines(std::string_view(text).substr(0, at));
  int64_t start = std::max<int64_t>(0, replaced_line - SNIPPET_LINES);
  int64_t end = replaced_line + SNIPPET_LINES + count_newlines(new_text);
  std::string snippet(line_range(edited, static_cast<size_t>(start), static_cast<size_t>(end)));
  // text is moved only here, after its last read when the line number was computed.
  history_._add_history_entry(path, HistoryEntryType::earlier_text(std::move(text)));
  return "The file " + path + " has been edited. " + numbered_output(snippet, "a snippet of " + path, start + 1) +
         "Review the changes and make sure they are as expected. Edit the file again if necessary.";
}

std::string TextEditor::insert(const std::string& given, int64_t insert_line, const std::string& new_str) const {
  std::string path = validate_path(given, Command::edit).path;
  std::string text = expand_tabs(read_text_file(path));
  std::string inserted = expand_tabs(new_str);
  auto n = static_cast<int64_t>(count_lines(text));
  // insert_line 0 puts the new lines before the first line, n after the last.
  if (insert_line < 0 || insert_line > n)
    throw rpc::ToolException(fmt::format(
        "Invalid `insert_line` parameter: {}. It should be within the range of lines of the file: [0, {}]",
        insert_line, n));

  // Old lines [0, k) end with an LF at `split`; the new lines go between them and the rest.
  auto k = static_cast<size_t>(insert_line);
  std::string edited;
  reserve_text(edited, text.size() + inserted.size() + 1);
  if (insert_line == n) {
    // At the end, an LF is added to close the current last line first, e.g. "a\nb" with new text
    // "X" becomes "a\nb\nX".
    edited.append(text).append("\n").append(inserted);
  } else {
    // line_offset(k) is just past the LF of line k - 1; e.g. "a\nb" with k = 1 gives 2, and edited
    // becomes "a\nX\nb".
    size_t split = line_offset(text, k);
    edited.append(text, 0, split).append(inserted).append("\n").append(text, split);
  }

  size_t before_first = k >= static_cast<size_t>(SNIPPET_LINES) ? k - SNIPPET_LINES : 0;
  std::string snippet;
  if (k > before_first) snippet.append(line_range(text, before_first, k - 1)).append("\n");
  snippet += inserted;
  // When inserting after the last line, no old lines follow.
  if (insert_line < n) snippet.append("\n").append(line_range(text, k, k + SNIPPET_LINES - 1));

  write_text_file(path, edited);
  history_._add_history_entry(path, HistoryEntryType::earlier_text(std::move(text)));
  // Numbering starts at the first old line shown; e.g. insert_line 10 gives 7, which is the
  // 1-based number of before_first 6.
  return "The file " + path + " has been edited. " +
         numbered_output(snippet, "a snippet of the edited file", std::max<int64_t>(1, insert_line - SNIPPET_LINES + 1)) +
         "Review the changes and make sure they are as expected (correct indentation, no duplicate lines, etc). Edit "
         "the file again if necessary.";
}

std::string TextEditor::undo_edit(const std::string& given) const {
  std::string path = validate_path(given, Command::edit).path;
  // The entry is taken off the history before the file is touched.
  std::optional<HistoryEntryType> entry = history_.pop_entry(path);
  if (!entry)
    throw rpc::ToolException("No edit history found for " + path +
                             ". The text editor only retains the last 10 edits per file.");
  // A created marker undoes a create by deleting the file; a failed unlink surfaces as
  // std::system_error rather than ToolException.
  if (entry->created) {
    if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
    return "File deleted at: " + path;
  }
  // Restores the earlier (tab-expanded) text and shows it whole.
  write_text_file(path, entry->text);
  return "Last edit to " + path + " undone successfully. " + numbered_output(entry->text, path, 1);
}

}  // namespace sandbox_tools::text_editor
