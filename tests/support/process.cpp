/*
 * Starts a program with fork and execve, wires its stdin, stdout and stderr to pipes, and collects
 * output until both output pipes close or the timeout passes, then reaps the child and records how
 * it ended. The child's environment is this process's own, minus unset_env, plus env. run_tool
 * puts the executable named by SANDBOX_TOOLS_BIN in front of the given arguments and hands the
 * result to run.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Removal comes before overriding, so a name listed in both unset_env and env ends up set to the
// env value. Entries without '=' are dropped, and the map hands the variables to the child sorted
// by name.
std::vector<std::string> build_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings = build_environment(options);
  std::vector<char*> env_ptrs, arg_ptrs;
  // The pointer arrays point into env_strings and args, so both must stay alive and unchanged
  // until execve; they are built before fork so the child does no allocation.
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.stdin_text) {
      dup2(in_pipe[0], 0);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Exit status 127 from the child marks a failed chdir or execve, since the child cannot report
    // errors any other way.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed stdin from this side while reading, so large inputs and outputs cannot deadlock.
  std::string to_write = options.stdin_text.value_or("");
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no stdin text, or empty text, the write end is closed at once so the child reads end of
  // file instead of waiting.
  if (!options.stdin_text || to_write.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    set_nonblocking(in_fd);
  }
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = 2;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (open_outputs > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and reading stops; waitpid below still reaps it, so exit_code
    // becomes -9 alongside timed_out.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Poll waits at most one second at a time so the deadline is checked again even when nothing
    // arrives.
    int rc = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(fd, to_write.data() + written, to_write.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A write error other than EAGAIN, such as the child having closed its stdin, ends the
        // feeding by counting the rest as written.
        if (w < 0 && errno != EAGAIN) written = to_write.size();
        if (written == to_write.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = ::read(fd, buffer, sizeof buffer);
      if (r > 0) {
        (fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
        if (fd == out_fd) out_fd = -1; else err_fd = -1;
        --open_outputs;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its status; a death by signal gives the negated signal number, e.g. -9 for
  // SIGKILL.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
  return result;
}

std::string binary_path() {
  const char* path = std::getenv("SANDBOX_TOOLS_BIN");
  if (path == nullptr || *path == '\0') throw std::runtime_error("SANDBOX_TOOLS_BIN is not set");
  return path;
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{binary_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

}  // namespace test_support
