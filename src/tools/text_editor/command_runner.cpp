/*
 * Runs a command without a shell and captures stdout and stderr through two pipes. run_command
 * spawns the child on the pipes' write ends and closes its own copies. drain then polls both read
 * ends into one StreamCapture each until both close, and wait_until_exit reaps the child, all
 * under one deadline. On timeout or any exception the child is killed and reaped. Each capture
 * keeps only a prefix but checks all output as UTF-8.
 */
#include "tools/text_editor/command_runner.hpp"

#include "os/spawn.hpp"
#include "rpc/errors.hpp"
#include "tools/text_editor/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

extern char** environ;

namespace sandbox_tools::text_editor {
namespace {

// Bytes of a stream kept for the answer: enough for MAX_RESPONSE_LEN complete characters
// and one more, so clipping the kept part gives the same text as clipping the whole.
constexpr size_t kKeptBytes = 4 * (MAX_RESPONSE_LEN + 2);

// One captured stream: the first kKeptBytes, with the rest only checked as UTF-8.
class StreamCapture {
 public:
  void feed(std::string_view chunk) {
    // Only the first kKeptBytes are kept, but every chunk also goes to pending_, so the whole
    // stream is checked.
    if (kept_.size() < kKeptBytes) kept_.append(chunk.substr(0, kKeptBytes - kept_.size()));
    pending_.append(chunk);
    // Bytes up to valid_length are dropped and counted in offset_, so error positions stay
    // relative to the whole stream.
    Utf8Scan scan = scan_utf8(pending_, false);
    check(scan);
    offset_ += scan.valid_length;
    pending_.erase(0, scan.valid_length);
  }

  std::string finish() {
    check(scan_utf8(pending_, true));
    return maybe_truncate(kept_);
  }

 private:
  void check(const Utf8Scan& scan) const {
    if (!scan.error) return;
    Utf8Error error = *scan.error;
    // Example: after 8192 checked bytes, an error at position 3 of pending_ is reported at byte
    // 8195.
    error.position += offset_;
    throw rpc::GeneralError("UnicodeDecodeError", error.describe());
  }

  std::string kept_;
  std::string pending_;  // an incomplete character carried to the next chunk
  size_t offset_ = 0;
};

std::string find_program(const std::string& name) {
  // A name with a slash is used as given; otherwise the PATH directories are tried in order, with
  // an empty entry meaning the current directory, and the first executable candidate wins.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // pos goes one past the last colon, so a trailing empty entry, as in "/bin:", is tried too.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return name;
}

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
};

int exit_status(pid_t pid, int flags, bool& reaped) {
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
  }
  reaped = rc != 0;
  if (rc <= 0) return 0;
  // A normal exit gives its code, and death by a signal gives the negated signal number, e.g. -9
  // after SIGKILL.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

int wait_for_exit(pid_t pid) {
  bool reaped;
  return exit_status(pid, 0, reaped);
}

// Waits until the child has ended or `deadline` passes; a child may close its output and
// still run, so the wait for its end is bounded too.
std::optional<int> wait_until_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // A pidfd becomes readable when the child exits, so poll can wait on it with a timeout; without
  // one this falls back to a blocking wait with no deadline.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return wait_for_exit(pid);
  while (true) {
    bool reaped;
    int status = exit_status(pid, WNOHANG, reaped);
    if (reaped) {
      ::close(pidfd);
      return status;
    }
    // poll gets at most 60 s, and one millisecond more than is left, since duration_cast truncates
    // and would otherwise wake just before the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(pidfd);
      return std::nullopt;
    }
    pollfd fd{pidfd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
  }
}

// Reads both pipes until they close; false when `deadline` passes first.
bool drain(Pipe& out, Pipe& err, StreamCapture& out_capture, StreamCapture& err_capture,
           std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  StreamCapture* captures[2] = {&out_capture, &err_capture};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (rc < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    // rc is the count of ready descriptors; after EINTR or a timeout it is not positive, so no
    // read is tried.
    for (int i = 0; i < 2 && rc > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        captures[i]->feed(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::string& display,
                          std::chrono::milliseconds limit) {
  Pipe out, err;
  os::SpawnRequest request;
  request.argv = argv;
  // argv must not be empty; only the copy sent to spawn gets the looked-up program path.
  request.argv[0] = find_program(argv[0]);
  for (char** e = environ; *e != nullptr; ++e) request.env.emplace_back(*e);
  request.stdout_fd = out.write_end;
  request.stderr_fd = err.write_end;
  // The deadline starts before the spawn, so the time taken to spawn counts against the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t pid = os::spawn_process(request);
  // The parent's write ends must be closed, or the pipes never reach end of file and drain runs
  // until the deadline.
  out.close_write();
  err.close_write();

  StreamCapture out_capture, err_capture;
  std::optional<int> status;
  try {
    // Exit is awaited only once both pipes have closed; a drain that times out leaves status
    // empty, which is handled as a timeout.
    if (drain(out, err, out_capture, err_capture, deadline)) status = wait_until_exit(pid, deadline);
  } catch (...) {
    // The child is killed and reaped before rethrowing, so no running child or zombie is left
    // behind.
    kill(pid, SIGKILL);
    wait_for_exit(pid);
    throw;
  }
  if (!status) {
    kill(pid, SIGKILL);
    wait_for_exit(pid);
    double seconds = std::chrono::duration<double>(limit).count();
    throw rpc::GeneralError("TimeoutError", fmt::format("Command '{}' timed out after {:.1f} seconds", display, seconds));
  }
  CommandResult result;
  result.exit_status = *status;
  result.out = out_capture.finish();
  result.err = err_capture.finish();
  return result;
}

}  // namespace sandbox_tools::text_editor
