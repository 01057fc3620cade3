#include "os/spawn.hpp"

#include "os/user_switch.hpp"
#include "rpc/quoted.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace sandbox_tools::os {
namespace {

// What the child reports over the status pipe when it cannot get to its program.
struct StartFailure {
  int stage;  // kStageChdir or kStageExec
  int error;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void fail_start(int status_fd, int stage) noexcept {
  StartFailure failure{stage, errno};
  write_all(status_fd, reinterpret_cast<const char*>(&failure), sizeof failure);
  _exit(127);
}

// Moves a descriptor that would be overwritten by another dup2 out of the 0..2 range.
int lift_above_stdio(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD, 3);
}

void setup_stdio(const SpawnRequest& request) noexcept {
  std::array<int, 3> fds{lift_above_stdio(request.stdin_fd), lift_above_stdio(request.stdout_fd),
                         lift_above_stdio(request.stderr_fd)};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) ::dup2(fds[target], target);
  }
}

// Closes everything but 0..2 and the status pipe, which closes itself at exec.
void close_other_descriptors(int keep) noexcept {
  bool below = keep == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  if (below && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// A child starts like a child of an ordinary shell: ignored signals (the servers ignore
// SIGPIPE) would otherwise survive exec. The raw system calls reach every signal, including
// the two real-time signals that the C library keeps for itself and refuses to touch, which
// an ancestor may still have left ignored.
void reset_signals() noexcept {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  };
  KernelSigaction action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(uint64_t));
  }
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
}

[[noreturn]] void run_child(const SpawnRequest& request, char* const* argv, char* const* envp,
                            int status_fd) noexcept {
  setup_stdio(request);
  if (!request.cwd.empty() && ::chdir(request.cwd.c_str()) != 0) fail_start(status_fd, kStageChdir);
  if (request.new_session) ::setsid();
  if (request.preexec != nullptr) request.preexec->run_in_child();
  close_other_descriptors(status_fd);
  reset_signals();
  ::execve(argv[0], argv, envp);
  fail_start(status_fd, kStageExec);
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for the child's report: nothing (the pipe closed at exec) or a StartFailure.
void check_start(pid_t pid, int status_fd, const SpawnRequest& request) {
  StartFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(status_fd, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(status_fd);
  if (got < sizeof failure) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string what = failure.stage == kStageChdir ? "cannot change directory to " + rpc::quoted(request.cwd)
                                                   : "cannot execute " + rpc::quoted(request.argv.at(0));
  throw std::system_error(failure.error, std::system_category(), what);
}

}  // namespace

void Preexec::run_in_child() const noexcept {
  set_oom_score_adj();
  if (!switch_user) return;
  if (!user_found) {
    [[maybe_unused]] ssize_t ignored = ::write(2, missing_user_message.data(), missing_user_message.size());
    _exit(1);
  }
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    [[maybe_unused]] ssize_t ignored = ::write(2, permission_message.data(), permission_message.size());
    _exit(1);
  }
}

Preexec make_preexec(const std::optional<std::string>& username) {
  Preexec hook;
  if (!username) return hook;
  hook.switch_user = true;
  std::string name = rpc::quoted(*username);
  hook.missing_user_message = "sandbox-tools: user " + name + " not found in /etc/passwd\n";
  hook.permission_message =
      "sandbox-tools: permission denied switching to user " + name + " (server may lack CAP_SETUID/CAP_SETGID)\n";

  std::vector<char> scratch(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(username->c_str(), &entry, scratch.data(), scratch.size(), &found) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (found == nullptr) return hook;
  hook.user_found = true;
  hook.uid = entry.pw_uid;
  hook.gid = entry.pw_gid;
  // The same list initgroups would set: every group naming the user, plus its primary group.
  int count = 64;
  hook.groups.resize(count);
  while (::getgrouplist(username->c_str(), entry.pw_gid, hook.groups.data(), &count) < 0) {
    hook.groups.resize(static_cast<size_t>(count) > hook.groups.size() ? count : hook.groups.size() * 2);
    count = static_cast<int>(hook.groups.size());
  }
  hook.groups.resize(count);
  return hook;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

pid_t spawn_process(const SpawnRequest& request) {
  if (request.argv.empty()) throw std::invalid_argument("spawn_process needs a program");
  auto argv = pointers_to(request.argv);
  auto envp = pointers_to(request.env);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");

  // Blocked signals keep a handler of ours from running in the child before the reset.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(status_pipe[0]);
    run_child(request, argv.data(), envp.data(), status_pipe[1]);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(status_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    throw std::system_error(fork_error, std::system_category(), "fork");
  }
  check_start(pid, status_pipe[0], request);
  return pid;
}

}  // namespace sandbox_tools::os
