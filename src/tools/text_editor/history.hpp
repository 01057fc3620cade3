// The edit history store: a short stack of earlier states per file, kept in one file on
// disk because every editor call runs in a process of its own. It never fails an edit: a
// store that cannot be read or written is discarded with a warning on stderr.
//
// Stored form: one JSON object mapping each resolved path to its list of entries, oldest
// first, each entry a string (the text before an edit) or -1 (the edit created the file).
// JSON, and nothing whose loading could run code, because any local user can plant a file
// at the shared path.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sandbox_tools::text_editor {

inline constexpr const char* DEFAULT_HISTORY_PATH = "/tmp/quoril_editor_history.pkl";
inline constexpr size_t MAX_HISTORY_ENTRIES_PER_FILE = 10;

// One earlier state: the text before an edit, or the marker that the edit created the file.
struct HistoryEntryType {
  bool created = false;  // stored as -1
  std::string text;

  static HistoryEntryType created_marker() { return {true, {}}; }
  static HistoryEntryType earlier_text(std::string text) { return {false, std::move(text)}; }
  bool operator==(const HistoryEntryType&) const = default;
};

using HistoryType = std::map<std::string, std::vector<HistoryEntryType>>;

class EditHistory {
 public:
  explicit EditHistory(std::filesystem::path file = DEFAULT_HISTORY_PATH) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // Load, append `entry` to the list of `path`, save.
  void _add_history_entry(const std::string& path, HistoryEntryType entry) const;

  // Removes the newest entry of `path` and saves the store; nullopt when there is none.
  std::optional<HistoryEntryType> pop_entry(const std::string& path) const;

  // The stored map, or an empty one (after a warning and a discard when the file is damaged).
  HistoryType _load_history() const;

  // Trims and writes atomically; on failure warns and discards the history file.
  void _save_history(HistoryType history) const;

  // Deletes the history file, ignoring every failure.
  void _discard_history() const;

 private:
  void warn_and_discard(const std::string& error) const;
  void write_atomically(const HistoryType& history) const;

  std::filesystem::path file_;
};

// Cuts every list to its newest MAX_HISTORY_ENTRIES_PER_FILE entries and drops empty lists.
void _trim_history(HistoryType& history);

// The stored form of a history map, and back; parse_history throws std::runtime_error
// describing the fault for anything that is not such a map.
std::string encode_history(const HistoryType& history);
HistoryType parse_history(std::string_view text);

}  // namespace sandbox_tools::text_editor
