/*
 * Keeps the editor's undo history in one JSON file that maps each path to a list of earlier texts,
 * where -1 stands for an entry whose created flag is set. Every change loads the whole file, edits
 * the map and writes it back. _load_history reads and parses it, and deletes the file with a
 * warning when it is unreadable or malformed. _save_history trims each list and replaces the file
 * through a temporary file and a rename. The parser and writer handle only this shape, copying
 * plain byte runs whole.
 */
#include "tools/text_editor/history.hpp"

#include "rpc/json.hpp"
#include "rpc/utf8.hpp"
#include "tools/text_editor/files.hpp"
#include "tools/text_editor/text.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sandbox_tools::text_editor {
namespace {

[[noreturn]] void throw_os_error(int error, const std::string& file) { throw std::runtime_error(os_error_text(error, file)); }

// Bytes that end a plain run inside a JSON string: the quote, the backslash and controls.
constexpr auto kSpecial = [] {
  // Bytes 0x00 to 0x1F, the quote and the backslash are special; bytes 0x80 and up stay plain, so
  // UTF-8 sequences are copied unchanged.
  std::array<bool, 256> special{};
  for (int c = 0; c < 0x20; ++c) special[c] = true;
  special['"'] = special['\\'] = true;
  return special;
}();

// A strict reader for exactly the stored form. It is written for this one shape, rather
// than going through a general JSON document, because the texts of a store can add up to
// hundreds of megabytes and are read on every edit.
class HistoryParser {
 public:
  explicit HistoryParser(std::string_view text) : text_(text) {}

  HistoryType parse() {
    HistoryType history;
    expect('{');
    // An empty map is accepted; a path given twice keeps the entries of its last occurrence.
    if (!consume('}')) {
      do {
        std::string path = parse_string();
        expect(':');
        history[std::move(path)] = parse_entries();
      } while (consume(','));
      expect('}');
    }
    skip_space();
    if (pos_ != text_.size()) fail("unexpected data after the history map");
    return history;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(fmt::format("malformed history data at byte {}: {}", pos_, what));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }

  bool consume(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }

  void expect(char c) {
    if (!consume(c)) fail(c == '{' ? "expected a map" : "unexpected character");
  }

  std::vector<HistoryEntryType> parse_entries() {
    std::vector<HistoryEntryType> entries;
    expect('[');
    if (consume(']')) return entries;
    do {
      skip_space();
      // -1 counts as the created marker only when no digit follows, so -10 goes to parse_string
      // and fails.
      if (text_.substr(pos_, 2) == "-1" && (pos_ + 2 == text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_ + 2])))) {
        pos_ += 2;
        entries.push_back(HistoryEntryType::created_marker());
      } else {
        entries.push_back(HistoryEntryType::earlier_text(parse_string()));
      }
    } while (consume(','));
    expect(']');
    return entries;
  }

  std::string parse_string() {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string or -1");
    ++pos_;
    std::string out;
    reserve_text(out, raw_length());
    while (true) {
      size_t start = pos_;
      while (pos_ < text_.size() && !kSpecial[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      out.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size()) fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') break;
      // A raw control byte inside a string is refused, as JSON requires.
      if (c != '\\') fail("control character in string");
      append_escape(out);
    }
    // Raw bytes are copied unchecked, so the decoded string is checked as a whole at the end.
    if (Utf8Scan scan = scan_utf8(out); scan.error) fail("string is not valid UTF-8");
    return out;
  }

  // Bytes up to the closing quote of the string that starts at pos_: an upper bound of
  // its decoded size, so the text is allocated once.
  size_t raw_length() const {
    size_t pos = pos_;
    while (true) {
      pos = text_.find('"', pos);
      // With no closing quote, the rest of the text bounds the size; the parse then fails as
      // unterminated.
      if (pos == std::string_view::npos) return text_.size() - pos_;
      size_t backslashes = 0;
      while (pos - backslashes > pos_ && text_[pos - backslashes - 1] == '\\') ++backslashes;
      // A quote after an even run of backslashes closes the string, since each pair is an escaped
      // backslash; after an odd run the quote is escaped and the search goes on.
      if (backslashes % 2 == 0) return pos - pos_;
      ++pos;
    }
  }

  void append_escape(std::string& out) {
    if (pos_ >= text_.size()) fail("unterminated escape");
    switch (char c = text_[pos_++]) {
      case '"': case '\\': case '/': out += c; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("invalid escape");
    }
    uint32_t code = parse_hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) fail("lone surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate");
      pos_ += 2;
      uint32_t low = parse_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, code);
  }

  uint32_t parse_hex4() {
    if (pos_ + 4 > text_.size()) fail("truncated \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("invalid \\u escape");
    }
    return value;
  }

  static void append_code_point(std::string& out, uint32_t c) { rpc::append_utf8(out, c); }

  std::string_view text_;
  size_t pos_ = 0;
};

std::string read_history_file(const std::string& file, bool& missing) {
  // Non-blocking open: a FIFO planted at the shared path must not hang every editor call.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error; missing is set and the caller takes it as an empty history.
    if (errno == ENOENT) return missing = true, std::string();
    throw_os_error(errno, file);
  }
  struct stat st{};
  // Anything but a regular file, such as a directory or a FIFO, is refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: " + file);
  }
  std::string data;
  // The string is reserved at the size plus 64 KiB and grows by 64 KiB whenever it fills, so a
  // file that grew after fstat is still read whole.
  reserve_text(data, static_cast<size_t>(st.st_size) + 65536);
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (true) {
    if (done == data.size()) data.resize(data.size() + 65536);
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw_os_error(error, file);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Trimmed to the bytes actually read, in case the file shrank after fstat.
  data.resize(done);
  return data;
}

// Eight random bytes give a suffix of 16 hex digits, so separate writers pick distinct temporary
// names.
std::string random_suffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    throw std::runtime_error("cannot read random bytes for a temporary file name");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void write_all(int fd, std::string_view data, const std::string& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, file);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends `text` (valid UTF-8) as a JSON string with UTF-8 kept as it is. Plain runs are
// copied whole: the stored texts are whole files, written again on every edit, so this
// is the hot path of every edit.
void append_stored_string(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    while (pos < text.size() && !kSpecial[static_cast<unsigned char>(text[pos])]) ++pos;
    out.append(text, start, pos - start);
    if (pos == text.size()) break;
    switch (char c = text[pos]) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    }
    ++pos;
  }
  out += '"';
}

// Appends the stored form of one map member. Paths go through the program's JSON writer,
// which also copes with names that are not UTF-8; texts are always valid UTF-8.
void append_member(std::string& out, const std::string& path, const std::vector<HistoryEntryType>& entries) {
  rpc::append_json_string(out, path, false);
  out += ": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    // An entry with the created flag is written as the bare number -1, which the parser reads back
    // as the marker.
    if (entries[i].created) out += "-1";
    else append_stored_string(out, entries[i].text);
  }
  out += ']';
}

}  // namespace

void _trim_history(HistoryType& history) {
  for (auto it = history.begin(); it != history.end();) {
    auto& entries = it->second;
    // Only the newest MAX_HISTORY_ENTRIES_PER_FILE entries of a path are kept, dropped from the
    // front; a path left with no entries is removed.
    if (entries.size() > MAX_HISTORY_ENTRIES_PER_FILE)
      entries.erase(entries.begin(), entries.end() - MAX_HISTORY_ENTRIES_PER_FILE);
    it = entries.empty() ? history.erase(it) : std::next(it);
  }
}

std::string encode_history(const HistoryType& history) {
  std::string out = "{";
  bool first = true;
  // Gives the same text that write_atomically writes, but as one string.
  for (const auto& [path, entries] : history) {
    if (!first) out += ", ";
    first = false;
    append_member(out, path, entries);
  }
  out += '}';
  return out;
}

HistoryType parse_history(std::string_view text) { return HistoryParser(text).parse(); }

// Each call loads the whole store, appends to the path's list and saves it, so the newest entry is
// always last.
void EditHistory::_add_history_entry(const std::string& path, HistoryEntryType entry) const {
  HistoryType history = _load_history();
  history[path].push_back(std::move(entry));
  _save_history(std::move(history));
}

// Takes the newest entry of a path and saves the shortened store; a missing or empty path gives
// nullopt and leaves the file unwritten.
std::optional<HistoryEntryType> EditHistory::pop_entry(const std::string& path) const {
  HistoryType history = _load_history();
  auto it = history.find(path);
  if (it == history.end() || it->second.empty()) return std::nullopt;
  HistoryEntryType entry = std::move(it->second.back());
  it->second.pop_back();
  _save_history(std::move(history));
  return entry;
}

HistoryType EditHistory::_load_history() const {
  try {
    bool missing = false;
    std::string data = read_history_file(file_.string(), missing);
    if (missing) return {};
    // A parse error throws into the catch below, which deletes the store and starts from an empty
    // history.
    return parse_history(data);
  } catch (const std::exception& error) {
    warn_and_discard(error.what());
    return {};
  }
}

void EditHistory::_save_history(HistoryType history) const {
  try {
    // Every save trims first, so a saved store stays within the per-path limit; a failure is only
    // warned about, and the store is then deleted.
    _trim_history(history);
    write_atomically(history);
  } catch (const std::exception& error) {
    warn_and_discard(error.what());
  }
}

void EditHistory::_discard_history() const { ::unlink(file_.c_str()); }

void EditHistory::warn_and_discard(const std::string& error) const {
  std::string line = "Discarding text_editor history at " + file_.string() + " due to: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _discard_history();
}

void EditHistory::write_atomically(const HistoryType& history) const {
  // The temporary file sits beside the store, so the rename stays on one filesystem and replaces
  // the store in one step.
  std::filesystem::path temp = file_.parent_path() / ("." + file_.filename().string() + "." + random_suffix());
  std::string temp_name = temp.string();
  // O_EXCL refuses an existing name, so nothing already at the temporary path is ever reused.
  int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, temp_name);
  try {
    // The mode given to open is subject to the umask; the file must end up exactly 0600.
    if (fchmod(fd, 0600) != 0) throw_os_error(errno, temp_name);
    // Written one member at a time, so the encoded copy never holds the whole store.
    std::string chunk = "{";
    bool first = true;
    for (const auto& [path, entries] : history) {
      // The reservation counts each text plus a sixteenth for escapes and 8 bytes for quotes and
      // separators; a 1600-byte text reserves 1708 bytes.
      size_t size = path.size() + 16;
      for (const auto& entry : entries) size += entry.text.size() + entry.text.size() / 16 + 8;
      reserve_text(chunk, size);
      if (!first) chunk += ", ";
      first = false;
      append_member(chunk, path, entries);
      write_all(fd, chunk, temp_name);
      chunk.clear();
    }
    chunk += '}';
    write_all(fd, chunk, temp_name);
    // fsync before the rename makes the new contents durable before they replace the old store.
    if (fsync(fd) != 0) throw_os_error(errno, temp_name);
    int rc = ::close(fd);
    // fd is cleared before close's result is checked, so the catch block never closes it twice.
    fd = -1;
    if (rc != 0) throw_os_error(errno, temp_name);
    if (::rename(temp_name.c_str(), file_.c_str()) != 0) throw_os_error(errno, file_.string());
  } catch (...) {
    // On any failure the temporary file is removed and the old store is left as it was.
    if (fd >= 0) ::close(fd);
    ::unlink(temp_name.c_str());
    throw;
  }
}

}  // namespace sandbox_tools::text_editor
