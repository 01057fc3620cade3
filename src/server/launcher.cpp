#include "server/launcher.hpp"

#include "rpc/utf8.hpp"
#include "server/client.hpp"
#include "server/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

extern char** environ;

namespace sandbox_tools::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogExcerptChars = 2000;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Held while a front end probes, starts and waits for a server, so that front ends which
// find no server at the same moment share one instead of each starting its own (the later
// one would hide the earlier one's sessions and jobs). Front ends that cannot take the lock,
// such as those of another user, go ahead without it.
class StartLock {
 public:
  explicit StartLock(const fs::path& dir) : fd_(::open((dir / kStartLockName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.get() < 0) return;
    int rc;
    do rc = ::flock(fd_.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

std::string own_executable_path() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return "/proc/self/exe";
  return std::string(buffer, static_cast<std::size_t>(length));
}

void create_server_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw ServerUnavailable(fmt::format("Cannot create the directory {}: {}", dir.native(), std::strerror(errno)));
}

void remove_stale_socket(const fs::path& socket) {
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    throw ServerUnavailable(fmt::format("Cannot remove the stale socket {}: {}", socket.native(), std::strerror(errno)));
}

int open_log(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw ServerUnavailable(fmt::format("Cannot open the log file {}: {}", path.native(), std::strerror(errno)));
  return fd;
}

// Starts the server with its output going to the two logs. It stays in our process group
// and is never waited for unless it fails to come up; it inherits no descriptor but the
// three standard ones.
pid_t start_server(const LaunchPlan& plan) {
  UniqueFd out(open_log(plan.dir / kStdoutLogName));
  UniqueFd err(open_log(plan.dir / kStderrLogName));
  std::vector<std::string> args = plan.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw ServerUnavailable(fmt::format("Cannot start the tool server {}: {}", plan.executable, std::strerror(rc)));
  return pid;
}

// The exit code of the child if it has ended: its status, or minus the signal that ended it.
std::optional<int> exit_code_if_ended(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  return fmt::format("{:g}", static_cast<double>(duration.count()) / 1000.0);
}

void wait_for_server(const LaunchPlan& plan, pid_t pid, const fs::path& socket) {
  for (int attempt = 0; attempt < plan.max_attempts; ++attempt) {
    if (can_connect_to_socket(socket)) return;
    if (auto code = exit_code_if_ended(pid))
      throw ServerUnavailable(fmt::format("Server process exited immediately (exit code {}). Logs:\n{}", *code,
                                          read_server_logs(plan.dir)));
    std::this_thread::sleep_for(plan.poll_interval);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  throw ServerUnavailable(fmt::format("Server ({}) failed to start within {} seconds. Logs:\n{}", pid,
                                      seconds_text(plan.poll_interval * plan.max_attempts), read_server_logs(plan.dir)));
}

// The text of the last `count` characters of a regular file; nothing when the file is
// missing or is not a regular file (reading a FIFO or device could block or never end).
std::optional<std::string> read_tail(const fs::path& path, std::size_t count) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Every character takes at most four bytes, and a bad byte counts as one character.
  off_t start = std::max<off_t>(0, info.st_size - static_cast<off_t>(4 * count));
  std::string bytes;
  char buffer[8192];
  for (off_t at = start;;) {
    ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, at);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  std::size_t pos = 0;
  if (start > 0)
    while (pos < bytes.size() && pos < 3 && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80) ++pos;
  std::deque<char32_t> chars;
  while (pos < bytes.size()) {
    rpc::DecodedChar decoded = rpc::decode_utf8_at(bytes, pos);
    chars.push_back(decoded.code_point);
    if (chars.size() > count) chars.pop_front();
    pos += decoded.length;
  }
  std::string text;
  for (char32_t c : chars) rpc::append_utf8(text, c);
  return text;
}

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

LaunchPlan default_launch_plan() {
  LaunchPlan plan;
  plan.dir = server_dir();
  plan.executable = "/proc/self/exe";
  plan.argv = {own_executable_path(), "server"};
  return plan;
}

void ensure_server_is_running(const LaunchPlan& plan) {
  fs::path socket = socket_path(plan.dir);
  if (can_connect_to_socket(socket)) return;
  create_server_dir(plan.dir);
  StartLock lock(plan.dir);
  // Another front end may have started a server while we waited for the lock.
  if (lock.held() && can_connect_to_socket(socket)) return;
  remove_stale_socket(socket);
  pid_t pid = start_server(plan);
  wait_for_server(plan, pid, socket);
}

void ensure_server_is_running() { ensure_server_is_running(default_launch_plan()); }

std::string read_server_logs(const fs::path& dir) {
  std::string excerpt;
  const std::pair<const char*, const char*> logs[] = {{kStdoutLogName, "stdout"}, {kStderrLogName, "stderr"}};
  for (const auto& [name, label] : logs) {
    std::optional<std::string> tail = read_tail(dir / name, kLogExcerptChars);
    if (!tail || is_blank(*tail)) continue;
    if (!excerpt.empty()) excerpt += '\n';
    excerpt += fmt::format("  [{}] {}", label, *tail);
  }
  return excerpt.empty() ? "  (no log output)" : excerpt;
}

}  // namespace sandbox_tools::server
