/*
 * Drives TextEditor end to end against real files in a temporary directory: viewing files and
 * directories, create, str_replace, insert and undo_edit. Each command returns a message string or
 * throws rpc::ToolException with a user-facing message. Edits store the earlier text in an
 * EditHistory file that undo_edit pops, and create stores a marker, so undoing a create deletes
 * the file. Helpers rebuild the expected numbered listings, and a derived fixture parses the
 * directory listing that find produces.
 */
#include "rpc/errors.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_editor/text.hpp"
#include "tools/text_editor/text_editor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace sandbox_tools::text_editor {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Mirrors the numbered output. It writes a header line, then each line with its number
// right-aligned in six columns and a tab, counting from first.
std::string cat_n(const std::string& descriptor, const std::vector<std::string>& lines, int first = 1) {
  std::string out = "Here's the result of running `cat -n` on " + descriptor + ":\n";
  for (size_t i = 0; i < lines.size(); ++i) out += fmt::format("{:>6}\t{}\n", first + static_cast<int>(i), lines[i]);
  return out;
}

// "row-1-end" ... "row-{n}-end", one per line, with a final LF.
std::string numbered_rows(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += fmt::format("row-{}-end\n", i);
  return text;
}

// Gives rows first to last inclusive, without LFs, in the form a snippet shows them.
std::vector<std::string> rows(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(fmt::format("row-{}-end", i));
  return out;
}

// SetUp rewrites f to "a\nb\n" and creates directory d before each test. editor_ keeps its history
// in history.pkl in the same temporary directory.
class TextEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(file_, "a\nb\n");
    std::filesystem::create_directory(dir_ / "d");
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs call and returns the ToolException message. A call that returns normally records a test
  // failure and yields an empty string.
  std::string tool_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const rpc::ToolException& error) {
      return error.message();
    }
    ADD_FAILURE() << "no ToolException";
    return "";
  }

  std::string edit_note(const std::string& p) { return "The file " + p + " has been edited. "; }
  // kReview is the closing note of str_replace answers; insert uses a longer note.
  static constexpr const char* kReview = "Review the changes and make sure they are as expected. Edit the file again if necessary.";

  TempDir dir_;
  std::filesystem::path history_file_ = dir_ / "history.pkl";
  // Declaration order matters here: dir_ must exist before history_file_ and editor_ are built
  // from it.
  TextEditor editor_{EditHistory(history_file_)};
  std::string file_ = path("f");  // "a\nb\n": three lines, the last one empty
};

TEST_F(TextEditorTest, FailureMessages) {
  std::string f = file_, d = path("d"), missing = path("missing");
  // "ok" followed by byte 0xff puts the invalid byte at position 2, which is the position the read
  // failure quotes.
  write_file(path("bad"), "ok\xff");
  write_file(path("twice"), "x = 1\nx = 1 x = 1\nx\n");
  // The messages pin several rules. view_range needs exactly two numbers, the first within [1,
  // line count] and the second -1 or at least the first. insert_line must lie within [0, line
  // count]. Tabs in old_str appear expanded in the message. A path too long to resolve fails with
  // the absolute path in the errno text.
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { editor_.view(missing, {}); }, "The path " + missing + " does not exist. Please provide a valid path."},
      {[&] { editor_.undo_edit(missing); }, "The path " + missing + " does not exist. Please provide a valid path."},
      {[&] { editor_.create(f, "x"); }, "File already exists at: " + f + ". Cannot overwrite files using command `create`."},
      {[&] { editor_.create(d, "x"); }, "File already exists at: " + d + ". Cannot overwrite files using command `create`."},
      {[&] { editor_.str_replace(d, "a", "b"); },
       "The path " + d + " is a directory and only the `view` command can be used on directories"},
      {[&] { editor_.insert(d, 0, "x"); },
       "The path " + d + " is a directory and only the `view` command can be used on directories"},
      {[&] { editor_.undo_edit(d); },
       "The path " + d + " is a directory and only the `view` command can be used on directories"},
      {[&] { editor_.str_replace(missing, "", "x"); },
       "str_replace: The `old_str` parameter cannot be empty. Consider using the `insert` command instead."},
      {[&] { editor_.undo_edit(f); },
       "No edit history found for " + f + ". The text editor only retains the last 10 edits per file."},
      {[&] { editor_.view(f, std::vector<int64_t>{1}); }, "Invalid `view_range`. It should be a list of two integers."},
      {[&] { editor_.view(f, std::vector<int64_t>{1, 2, 3}); }, "Invalid `view_range`. It should be a list of two integers."},
      {[&] { editor_.view(f, std::vector<int64_t>{0, 1}); },
       "Invalid `view_range`: [0, 1]. Its first element `0` should be within the range of lines of the file: [1, 3]"},
      {[&] { editor_.view(f, std::vector<int64_t>{4, 5}); },
       "Invalid `view_range`: [4, 5]. Its first element `4` should be within the range of lines of the file: [1, 3]"},
      {[&] { editor_.view(f, std::vector<int64_t>{2, 1}); },
       "Invalid `view_range`: [2, 1]. Its second element `1` should be larger or equal than its first `2`"},
      {[&] { editor_.view(f, std::vector<int64_t>{1, 0}); },
       "Invalid `view_range`: [1, 0]. Its second element `0` should be larger or equal than its first `1`"},
      {[&] { editor_.view(f, std::vector<int64_t>{1, -2}); },
       "Invalid `view_range`: [1, -2]. Its second element `-2` should be larger or equal than its first `1`"},
      {[&] { editor_.insert(f, -1, "x"); },
       "Invalid `insert_line` parameter: -1. It should be within the range of lines of the file: [0, 3]"},
      {[&] { editor_.insert(f, 4, "x"); },
       "Invalid `insert_line` parameter: 4. It should be within the range of lines of the file: [0, 3]"},
      {[&] { editor_.str_replace(f, "zz\t", "y"); },
       "No replacement was performed, old_str `zz      ` did not appear verbatim in " + f + "."},
      {[&] { editor_.str_replace(path("twice"), "x = 1", "y"); },
       "No replacement was performed. Multiple occurrences of old_str `x = 1` in lines [1, 2]. Please ensure it is unique"},
      {[&] { editor_.str_replace(path("twice"), "1\nx", "y"); },
       "No replacement was performed. Multiple occurrences of old_str `1\nx` in lines []. Please ensure it is unique"},
      {[&] { editor_.view(path("bad"), {}); },
       "Ran into invalid UTF-8: byte 0xff in position 2 (invalid start byte) while trying to read " + path("bad")},
      {[&] { editor_.create(path("no/such/file"), "x"); },
       "Ran into No such file or directory (errno 2): '" + path("no/such/file") + "' while trying to write to " +
           path("no/such/file")},
      {[&] { editor_.view(std::string(300, 'n'), {}); },
       "Invalid path '" + std::string(300, 'n') + "': File name too long (errno 36): '" +
           (std::filesystem::current_path() / std::string(300, 'n')).string() + "'"},
  };
  // The index is streamed so a failing case can be found in the table.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(tool_error(cases[i].call), cases[i].message) << "case " << i;
  EXPECT_FALSE(std::filesystem::exists(history_file_)) << "failed commands record nothing";
}

TEST_F(TextEditorTest, OldStrOccurringTwiceOnOneLineListsItOnce) {
  write_file(path("g"), "first\nab ab\n");
  EXPECT_EQ(tool_error([&] { editor_.str_replace(path("g"), "ab", "x"); }),
            "No replacement was performed. Multiple occurrences of old_str `ab` in lines [2]. Please ensure it is unique");
}

TEST_F(TextEditorTest, ViewRanges) {
  struct Case {
    std::optional<std::vector<int64_t>> range;
    std::vector<std::string> lines;
    int first;
  } cases[] = {
      {std::nullopt, {"a", "b", ""}, 1},
      {std::vector<int64_t>{}, {"a", "b", ""}, 1},
      {std::vector<int64_t>{1, 3}, {"a", "b", ""}, 1},
      {std::vector<int64_t>{1, 4}, {"a", "b", ""}, 1},
      {std::vector<int64_t>{2, -1}, {"b", ""}, 2},
      {std::vector<int64_t>{2, 2}, {"b"}, 2},
      {std::vector<int64_t>{3, 3}, {""}, 3},
  };
  // An absent or empty range shows the whole file. An end past the last line, such as 4, or -1
  // shows up to the end.
  for (const auto& c : cases) EXPECT_EQ(editor_.view(file_, c.range), cat_n(file_, c.lines, c.first));
}

TEST_F(TextEditorTest, LongViewIsClippedWithTheNoteOnTheLastShownLine) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "0123456789\n";  // 22000 characters
  write_file(file_, content);
  std::string out = editor_.view(file_, {});
  // 16000 characters are 1454 full lines of 11 and 6 characters of the next line.
  std::vector<std::string> lines(1454, "0123456789");
  lines.push_back("012345" + std::string(TRUNCATED_MESSAGE));
  EXPECT_EQ(out, cat_n(file_, lines));
}

TEST_F(TextEditorTest, TabsAndCarriageReturns) {
  std::string original = "a\tb\r\nc\rd\te";
  write_file(file_, original);
  // Viewing turns CRLF and lone CR into line ends and expands tabs to eight-column stops: after
  // "a", a tab becomes seven spaces.
  EXPECT_EQ(editor_.view(file_, {}), cat_n(file_, {"a       b", "c", "d       e"}));
  EXPECT_EQ(read_file(file_), original) << "viewing changes nothing";

  // A tab in old_str expands from column 0, so "\tb" (8 spaces and b) does not match the
  // tab at column 1 of the file.
  EXPECT_NE(tool_error([&] { editor_.str_replace(file_, "\tb", "x"); }), "");
  // A successful replace writes back the whole normalised, tab-expanded text, so CR and tab bytes
  // disappear even outside the replaced part.
  editor_.str_replace(file_, "c", "C");
  EXPECT_EQ(read_file(file_), "a       b\nC\nd       e") << "every tab and line end is rewritten";
  // The undo message lists the restored text in full, headed by the path.
  EXPECT_EQ(editor_.undo_edit(file_),
            "Last edit to " + file_ + " undone successfully. " + cat_n(file_, {"a       b", "c", "d       e"}));
  EXPECT_EQ(read_file(file_), "a       b\nc\nd       e") << "undo restores the expanded, LF-only text";
}

TEST_F(TextEditorTest, StrReplaceSnippets) {
  struct Case {
    std::string old_str;
    std::optional<std::string> new_str;
    std::vector<std::string> snippet;
    int first;
  } cases[] = {
      // Replaced on line 10 (index 9): lines 6 to 14, one more for the LF in new_str.
      {"row-10-end", "X\nY", [] {
         auto v = rows(6, 9);
         v.insert(v.end(), {"X", "Y"});
         auto after = rows(11, 14);
         v.insert(v.end(), after.begin(), after.end());
         return v;
       }(), 6},
      // Near the start the snippet begins at line 1; near the end it is cut at the text's end.
      {"row-2-end", "two", [] {
         auto v = rows(1, 1);
         v.push_back("two");
         auto after = rows(3, 6);
         v.insert(v.end(), after.begin(), after.end());
         return v;
       }(), 1},
      {"row-20-end\n", std::nullopt, [] {
         auto v = rows(16, 19);
         v.push_back("");
         return v;
       }(), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_str);
    write_file(file_, numbered_rows(20));
    EXPECT_EQ(editor_.str_replace(file_, c.old_str, c.new_str),
              edit_note(file_) + cat_n("a snippet of " + file_, c.snippet, c.first) + kReview);
  }
  EXPECT_EQ(read_file(file_), numbered_rows(19)) << "a null new_str deletes the occurrence";
}

TEST_F(TextEditorTest, InsertTextAndSnippets) {
  // Insert answers end with this longer review note instead of kReview.
  const std::string review =
      "Review the changes and make sure they are as expected (correct indentation, no duplicate lines, etc). Edit the "
      "file again if necessary.";
  write_file(file_, "a\n");
  EXPECT_EQ(editor_.insert(file_, 2, "new"), edit_note(file_) + cat_n("a snippet of the edited file", {"a", "", "new"}) + review);
  EXPECT_EQ(read_file(file_), "a\n\nnew");

  write_file(file_, "a\n");
  editor_.insert(file_, 0, "top\n");
  EXPECT_EQ(read_file(file_), "top\n\na\n");

  write_file(file_, numbered_rows(20));
  std::vector<std::string> snippet = rows(7, 10);
  snippet.insert(snippet.end(), {"N1", "N2"});
  auto after = rows(11, 14);
  snippet.insert(snippet.end(), after.begin(), after.end());
  EXPECT_EQ(editor_.insert(file_, 10, "N1\n\tN2"), edit_note(file_) + cat_n("a snippet of the edited file", [&] {
              auto s = snippet;
              s[5] = "        N2";
              return s;
            }(), 7) + review);
  std::string text = read_file(file_);
  // The file itself also receives the expanded tab.
  EXPECT_NE(text.find("row-10-end\nN1\n        N2\nrow-11-end\n"), std::string::npos);
}

TEST_F(TextEditorTest, ElevenEditsThenTenUndos) {
  write_file(file_, "v0");
  // Eleven edits store eleven earlier texts, v0 to v10. Only the newest ten, v1 to v10, survive,
  // so the ten undos return v10 down to v1.
  for (int i = 1; i <= 11; ++i) editor_.str_replace(file_, fmt::format("v{}", i - 1), fmt::format("v{}", i));
  for (int i = 10; i >= 1; --i) {
    EXPECT_EQ(editor_.undo_edit(file_), "Last edit to " + file_ + " undone successfully. " + cat_n(file_, {fmt::format("v{}", i)}));
  }
  EXPECT_EQ(tool_error([&] { editor_.undo_edit(file_); }),
            "No edit history found for " + file_ + ". The text editor only retains the last 10 edits per file.");
  EXPECT_EQ(read_file(file_), "v1") << "the first edit's earlier state is gone";
}

TEST_F(TextEditorTest, UndoAfterCreateDeletesTheFile) {
  std::string p = path("new.txt");
  // create writes its text as given, tabs and CR included, unlike the edit commands.
  EXPECT_EQ(editor_.create(p, "x\ty\r\n"), "File created successfully at: " + p);
  EXPECT_EQ(read_file(p), "x\ty\r\n") << "create writes the text unchanged";
  editor_.str_replace(p, "x", "z");
  // The first undo restores "x". The second pops the created marker, which deletes the file.
  editor_.undo_edit(p);
  EXPECT_EQ(editor_.undo_edit(p), "File deleted at: " + p);
  EXPECT_FALSE(std::filesystem::exists(p));
  // With the file gone, the missing-path check fires before any history lookup.
  EXPECT_EQ(tool_error([&] { editor_.undo_edit(p); }), "The path " + p + " does not exist. Please provide a valid path.");
}

TEST_F(TextEditorTest, SymlinkAndTargetShareOneHistory) {
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "linkdir");
  // The path goes through a symlinked directory and a "." component. The editor resolves it to
  // file_, so the undo by the real path finds the same history entry.
  std::string via_link = path("linkdir") + "/./f";
  EXPECT_EQ(editor_.str_replace(via_link, "b", "B").rfind(edit_note(file_), 0), 0u) << "messages show the resolved path";
  EXPECT_EQ(read_file(file_), "a\nB\n");
  editor_.undo_edit(file_);
  EXPECT_EQ(read_file(file_), "a\nb\n");
}

TEST_F(TextEditorTest, DamagedHistoryDoesNotChangeTheEdit) {
  // The leading 0xff bytes make the load fail at byte 0. The edit still succeeds, and the new
  // history holds only this edit's entry.
  write_file(history_file_, std::string("\xff\xfe garbage"));
  testing::internal::CaptureStderr();
  std::string answer = editor_.str_replace(file_, "a", "A");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, edit_note(file_) + cat_n("a snippet of " + file_, {"A", "b", ""}) + kReview);
  EXPECT_EQ(err, "Discarding text_editor history at " + history_file_.string() +
                     " due to: malformed history data at byte 0: expected a map\n");
  // A fresh EditHistory on the same file reads back what was saved to disk.
  EXPECT_EQ(EditHistory(history_file_)._load_history(),
            (HistoryType{{file_, {HistoryEntryType::earlier_text("a\nb\n")}}}));
}

class DirectoryViewTest : public TextEditorTest {
 protected:
  // The listing after its first line (the directory itself), sorted: find's order is not.
  static std::vector<std::string> entries(const std::string& answer, const std::string& dir) {
    std::string header = "Here are the files and directories up to 2 levels deep in " + dir + ", excluding hidden items:\n";
    // rfind with position 0 checks that the answer starts with the header.
    EXPECT_EQ(answer.rfind(header, 0), 0u) << answer;
    std::vector<std::string> lines;
    size_t pos = header.size();
    while (pos < answer.size()) {
      size_t end = answer.find('\n', pos);
      lines.push_back(answer.substr(pos, end - pos));
      pos = end + 1;
    }
    // An answer with only a header leaves no lines, and then there is no first entry to compare.
    if (lines.empty()) {
      ADD_FAILURE() << "empty listing";
      return {};
    }
    EXPECT_EQ(lines.front(), dir);
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    std::sort(rest.begin(), rest.end());
    return rest;
  }
};

TEST_F(DirectoryViewTest, ListsTwoLevelsWithoutHiddenEntries) {
  std::filesystem::path top = dir_ / "top";
  std::filesystem::create_directories(top / "sub" / "deeper");
  std::filesystem::create_directories(top / ".hidden" / "inner");
  write_file(top / "file", "");
  write_file(top / ".dotfile", "");
  write_file(top / "sub" / "deeper" / "too-deep", "");
  // The trailing "//" is normalised away in both the header and the first listed line. Dot entries
  // and everything under them are skipped, and listing stops at two levels, so too-deep is absent.
  EXPECT_EQ(entries(editor_.view(top.string() + "//", {}), top.string()),
            (std::vector<std::string>{top / "file", top / "sub", top / "sub" / "deeper"}));
  // A starting point inside a hidden directory excludes everything.
  EXPECT_EQ(editor_.view((top / ".hidden").string(), {}),
            "Here are the files and directories up to 2 levels deep in " + (top / ".hidden").string() +
                ", excluding hidden items:\n.\n");
}

TEST_F(DirectoryViewTest, ShellMetacharactersInThePathAreLiteral) {
  // The name mixes shell syntax, quotes, globs and a find option. The expected listing and the
  // absent PWNED files show that it reaches find as one literal path.
  std::string name = "-name x -o $(touch PWNED) `touch PWNED` ; touch PWNED | 'q' \"dq\" * ? \\ & ";
  std::filesystem::path top = dir_ / name;
  std::filesystem::create_directory(top);
  write_file(top / "inside", "");
  EXPECT_EQ(entries(editor_.view(top.string(), {}), top.string()), (std::vector<std::string>{top / "inside"}));

  // The same directory given relative to the working directory, with its leading dash.
  auto old_cwd = std::filesystem::current_path();
  // Given relative to dir_, the name starts with '-', yet the header shows the absolute path, so
  // the editor resolves the path before listing.
  std::filesystem::current_path(dir_.path());
  std::string answer = editor_.view(name, {});
  // The working directory is restored before any check runs.
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(entries(answer, top.string()), (std::vector<std::string>{top / "inside"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "PWNED"));
  EXPECT_FALSE(std::filesystem::exists(old_cwd / "PWNED"));
}

}  // namespace
}  // namespace sandbox_tools::text_editor
