/*
 * Resolves paths against the working directory and through symbolic links, even when part of the
 * path does not exist, and reads and writes whole text files with the editor's messages.
 * resolve_path keeps a stack of components still to visit and replaces each link by its target's
 * components, so a relative target resolves against the link's directory and an absolute one
 * restarts at the root. Reads check UTF-8 and normalise newlines; writes loop until every byte is
 * out.
 */
#include "tools/text_editor/files.hpp"

#include "rpc/errors.hpp"
#include "rpc/quoted.hpp"
#include "tools/text_editor/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace sandbox_tools::text_editor {
namespace {

// Symbolic links followed before resolution gives up and leaves the rest as written; the
// existence check then reports the loop.
constexpr int kMaxLinkFollows = 40;

std::string current_directory() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096 until
  // the path fits.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // Empty components from repeated, leading or trailing slashes are skipped: "/a//b/" gives a and
  // b.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return parts;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // The root, and a path without a slash, both give the root, so ".." never climbs above it; the
  // parent of "/a" is "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Sets `out` to the target of `link` when it is a symbolic link.
bool read_link(const std::string& link, std::string& out) {
  struct stat st{};
  if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::vector<char> buffer(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return false;
  out.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string os_error_text(int error_number, std::string_view file) {
  return std::string(std::strerror(error_number)) + " (errno " + std::to_string(error_number) + "): " + rpc::quoted(file);
}

std::string resolve_path(std::string_view given) {
  // A relative or empty path is joined to the working directory.
  std::string start = given.empty() || given.front() != '/' ? current_directory() + "/" + std::string(given) : std::string(given);
  // Components still to visit, last one on top.
  std::vector<std::string> pending = split_components(start);
  std::reverse(pending.begin(), pending.end());
  std::string resolved = "/";
  int follows = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    // ".." drops the last resolved component as text, after any links before it have already been
    // replaced.
    if (part == ".") continue;
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string candidate = join(resolved, part);
    std::string target;
    // A component that is not a link, does not exist, or comes after 40 follows is appended as
    // written.
    if (follows >= kMaxLinkFollows || !read_link(candidate, target)) {
      resolved = std::move(candidate);
      continue;
    }
    ++follows;
    // Example: for /x/l with l pointing to ../y, resolved is /x, then ".." and y are pushed, and
    // the result is /y.
    if (!target.empty() && target.front() == '/') resolved = "/";
    auto parts = split_components(target);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  }
  return resolved;
}

std::string read_text_file(const std::string& path) {
  auto fail = [&](const std::string& error) -> rpc::ToolException {
    return rpc::ToolException("Ran into " + error + " while trying to read " + path);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(os_error_text(errno, path));
  std::string text;
  struct stat st{};
  // For a regular file, its size plus one is reserved, so most of the file can be read straight
  // into the string.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) reserve_text(text, static_cast<size_t>(st.st_size) + 1);
  char buffer[1 << 16];
  while (true) {
    // Read straight into the string when its capacity allows, to avoid a second copy.
    size_t room = text.capacity() - text.size();
    ssize_t n;
    // Example: with capacity 100000 and size 0, room is 100000 and the read goes into the string;
    // once room drops below 65536, the stack buffer is used.
    if (room >= sizeof buffer) {
      size_t old = text.size();
      text.resize(text.capacity());
      n = ::read(fd, text.data() + old, room);
      // The string is shrunk back to the bytes actually read, also when the read fails.
      text.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    } else {
      n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw fail(os_error_text(error, path));
    }
  }
  ::close(fd);
  // UTF-8 is checked before newline normalisation, so a reported error refers to the bytes as
  // read.
  if (Utf8Scan scan = scan_utf8(text); scan.error) throw fail(scan.error->describe());
  normalise_newlines(text);
  return text;
}

void write_text_file(const std::string& path, std::string_view content) {
  auto fail = [&](int error) {
    return rpc::ToolException("Ran into " + os_error_text(error, path) + " while trying to write to " + path);
  };
  // O_TRUNC keeps an existing file's inode, owner and permissions; 0666, reduced by the umask,
  // applies only to a new file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw fail(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO, so the loop cannot spin.
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw fail(error);
    }
    done += static_cast<size_t>(n);
  }
  // An EINTR from close is not treated as a failure.
  if (::close(fd) != 0 && errno != EINTR) throw fail(errno);
}

}  // namespace sandbox_tools::text_editor
