/*
 * Tests EditHistory, a per-file undo store saved as a JSON-style map from path to a list of
 * entries, each either earlier file text or a created marker written as -1. encode_history and
 * parse_history convert that map to and from text. _trim_history caps each list and drops empty
 * ones. An EditHistory bound to one file loads, adds, pops and saves it. Damaged, unreadable or
 * non-regular files and failed saves print one warning line on stderr and the stored data is
 * discarded.
 */
#include "support/temp_dir.hpp"
#include "tools/text_editor/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sandbox_tools::text_editor {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The fixture gets a fresh temporary directory per test. Declaration order makes dir_ exist before
// file_ and history_ are built from it.
class HistoryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "history.pkl";
  EditHistory history_{file_};

  // Builds the exact stderr line expected when the store is discarded, trailing newline included.
  std::string warning_for(const std::string& error) {
    return "Discarding text_editor history at " + file_.string() + " due to: " + error + "\n";
  }
};

TEST(HistoryEncoding, RoundTripsTextsAndMarkers) {
  HistoryType history{
      {"/a \"quoted\"\\path", {HistoryEntryType::created_marker(), HistoryEntryType::earlier_text("line\n\ttab \x01 é 😀")}},
      {"/b", {HistoryEntryType::earlier_text("")}},
  };
  std::string encoded = encode_history(history);
  // The created marker is written as -1 directly after the first ': [', with no space between
  // them.
  EXPECT_EQ(encoded.find("-1"), encoded.find(": [") + 3);
  EXPECT_EQ(parse_history(encoded), history);
  EXPECT_EQ(parse_history(" { \"/x\" : [ -1 , \"\\u00e9\\ud83d\\ude00\\/\" ] } "),
            (HistoryType{{"/x", {HistoryEntryType::created_marker(), HistoryEntryType::earlier_text("é😀/")}}}));
}

TEST(HistoryEncoding, RefusesAnythingElse) {
  // Every input here must be refused: empty text, a non-map, non-list values, negative numbers
  // other than -1, trailing text, unterminated input, a lone surrogate escape, raw invalid UTF-8,
  // an unknown escape, a raw control character, null and unrelated binary bytes.
  const char* damaged[] = {
      "",          "[]",          "{\"a\": 1}",        "{\"a\": [-2]}",     "{\"a\": [-10]}", "{\"a\": [\"x\"]} x",
      "{\"a\": [\"x\"", "{\"a\": \"x\"}", "{\"a\": [\"\\ud800\"]}", "{\"a\": [\"\xff\"]}", "{\"a\": [\"\\q\"]}",
      "{\"a\": [\"\n\"]}", "\x80\x04\x95",  "{\"a\": [null]}",
  };
  for (const char* text : damaged) EXPECT_THROW(parse_history(text), std::runtime_error) << text;
}

TEST(HistoryTrim, KeepsTheTenNewestAndDropsEmptyLists) {
  HistoryType history;
  // There are twelve entries, 0 to 11. Trimming keeps the newest ten at the back, so 2 to 11
  // remain.
  for (int i = 0; i < 12; ++i) history["/f"].push_back(HistoryEntryType::earlier_text(std::to_string(i)));
  // operator[] creates an empty list, and trimming has to remove it.
  history["/empty"];
  _trim_history(history);
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history["/f"].size(), MAX_HISTORY_ENTRIES_PER_FILE);
  EXPECT_EQ(history["/f"].front().text, "2");
  EXPECT_EQ(history["/f"].back().text, "11");
}

TEST_F(HistoryTest, MissingFileIsAnEmptyStoreWithoutWarning) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(history_._load_history().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(HistoryTest, SavedFileIsPrivateAndLeavesNoTemporaryFiles) {
  // Under umask 0 a default creation mode would keep group and other bits, so seeing 0600 shows
  // the mode is set explicitly. The umask goes back to 022 right afterwards.
  umask(0);
  history_._add_history_entry("/f", HistoryEntryType::earlier_text("old"));
  umask(022);
  struct stat st{};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The history file is the only entry in the directory, so the save leaves nothing beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  EXPECT_EQ(history_._load_history(), (HistoryType{{"/f", {HistoryEntryType::earlier_text("old")}}}));
}

TEST_F(HistoryTest, PopTakesTheNewestEntryAndSaves) {
  history_._add_history_entry("/f", HistoryEntryType::created_marker());
  history_._add_history_entry("/f", HistoryEntryType::earlier_text("second"));
  EXPECT_EQ(history_.pop_entry("/f"), HistoryEntryType::earlier_text("second"));
  EXPECT_EQ(history_.pop_entry("/f"), HistoryEntryType::created_marker());
  EXPECT_EQ(history_.pop_entry("/f"), std::nullopt);
  // Popping the last entry leaves an empty list, which is dropped, so the saved store is an empty
  // map.
  EXPECT_EQ(read_file(file_), "{}");
}

TEST_F(HistoryTest, DamagedFileIsDiscardedAndReplacedByTheNewEntry) {
  write_file(file_, "\x80\x04\x95 not a history");
  testing::internal::CaptureStderr();
  history_._add_history_entry("/f", HistoryEntryType::created_marker());
  // The load done inside the add fails at byte 0 and warns once. The add then goes on from an
  // empty store.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning_for("malformed history data at byte 0: expected a map"));
  EXPECT_EQ(history_._load_history(), (HistoryType{{"/f", {HistoryEntryType::created_marker()}}}));
}

TEST_F(HistoryTest, UnreadableFileIsDiscarded) {
  // A directory at the path is not a regular file, so loading refuses it by type before trying to
  // read it.
  std::filesystem::create_directory(file_);  // reading a directory fails
  write_file(file_ / "inside", "x");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(history_._load_history().empty());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, warning_for("not a regular file: " + file_.string()));
}

TEST_F(HistoryTest, FailedSaveWarnsAndDiscards) {
  EditHistory history(dir_ / "missing" / "history.pkl");
  testing::internal::CaptureStderr();
  history._add_history_entry("/f", HistoryEntryType::created_marker());
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 checks only the prefix, so the text after the errno part is left
  // unpinned.
  EXPECT_EQ(err.rfind("Discarding text_editor history at " + (dir_ / "missing" / "history.pkl").string() +
                          " due to: No such file or directory (errno 2): ",
                      0),
            0u)
      << err;
}

TEST_F(HistoryTest, FifoAtThePathDoesNotHang) {
  // Opening a FIFO for reading would block until a writer appears, so the load must check the file
  // type first.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(history_._load_history().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning_for("not a regular file: " + file_.string()));
  // The discarded FIFO is also removed from the path.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace sandbox_tools::text_editor
