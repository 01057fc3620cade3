// The spawn helper and the pre-exec hook, observed from the started child itself.
#include "os/child_watch.hpp"
#include "os/spawn.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sandbox_tools::os {
namespace {

// Owns both ends of a pipe created with close-on-exec, so a spawned child gets an end only when it
// is handed over through the request; the destructor closes whatever is still open.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
    read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() { close_read(), close_write(); }
  void close_read() { if (read_end >= 0) ::close(read_end), read_end = -1; }
  void close_write() { if (write_end >= 0) ::close(write_end), write_end = -1; }
  std::string read_all() {
    // The parent's write end is closed first; otherwise read would never see end of file, since
    // the parent itself would still hold a writer.
    close_write();
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reading stops at end of file or on any error except EINTR, which is retried.
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

struct ChildOutput {
  std::string out, err;
  int status = -1;  // exit code, or minus the signal
};

// Runs /bin/sh -c `script` through spawn_process and collects what it writes.
ChildOutput run_shell(const std::string& script, const Preexec* hook = nullptr, std::string cwd = {}) {
  Pipe out, err;
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.env = current_environment();
  request.cwd = std::move(cwd);
  request.stdout_fd = out.write_end;
  request.stderr_fd = err.write_end;
  request.preexec = hook;
  pid_t pid = spawn_process(request);
  ChildOutput result;
  result.out = out.read_all();
  result.err = err.read_all();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its code and death by a signal gives the negated signal number, so SIGKILL
  // gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

bool is_root() { return ::getuid() == 0; }

TEST(SpawnProcess, ChildStartsInANewSessionWithCleanSignalsAndOnlyStdio) {
  // Dispositions and a mask that the servers might hold, plus a leaked descriptor.
  struct sigaction ignore {}, old_pipe {}, old_usr2 {};
  // The test process ignores SIGPIPE and SIGUSR2, blocks SIGUSR1 and opens a descriptor without
  // close-on-exec; the child's output shows whether any of these reached it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec

  // The sixth field of /proc/PID/stat is the session id, which equals the shell's own pid only
  // when the shell leads its session; grep shows the ignored and blocked masks, and ls lists the
  // shell's open descriptors.
  auto child = run_shell(
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo leader;"
      "grep -E '^Sig(Ign|Blk):' /proc/$$/status; ls /proc/$$/fd");

  ::close(leaked);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);

  // Signal state and the descriptor are restored before these checks, so later tests run with the
  // process's original settings even when an expectation fails.
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_NE(child.out.find("leader\n"), std::string::npos) << child.out;
  // All-zero masks mean the child ignores and blocks nothing, so the parent's SIG_IGN dispositions
  // and blocked SIGUSR1 were reset.
  EXPECT_NE(child.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << child.out;
  // ls reads the directory through a descriptor of its own, not one of the shell's.
  EXPECT_TRUE(child.out.ends_with("\n0\n1\n2\n")) << child.out;
}

TEST(SpawnProcess, StdinGivenAsDescriptorAndDefaultInherited) {
  Pipe in;
  // The input is written and the write end closed before spawning, so cat reads "fed\n", then end
  // of file, and exits; a raw status of 0 means a normal exit with code 0.
  ASSERT_EQ(::write(in.write_end, "fed\n", 4), 4);
  in.close_write();
  Pipe out;
  SpawnRequest request;
  request.argv = {"/bin/cat"};
  request.stdin_fd = in.read_end;
  request.stdout_fd = out.write_end;
  pid_t pid = spawn_process(request);
  EXPECT_EQ(out.read_all(), "fed\n");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(SpawnProcess, EnvironmentIsExactlyTheGivenOne) {
  Pipe out;
  SpawnRequest request;
  request.argv = {"/usr/bin/env"};
  request.env = {"ONLY=this", "OTHER=that"};
  request.stdout_fd = out.write_end;
  pid_t pid = spawn_process(request);
  // env prints the variables one per line in the order given, so any variable from the test's own
  // environment would show up here.
  EXPECT_EQ(out.read_all(), "ONLY=this\nOTHER=that\n");
  ::waitpid(pid, nullptr, 0);
}

struct StartFailureCase {
  const char* name;
  std::string program;
  std::string cwd;
  int error;
};

class SpawnFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(SpawnFailure, ReportedToTheParentAndChildReaped) {
  const auto& param = GetParam();
  SpawnRequest request;
  request.argv = {param.program};
  request.cwd = param.cwd;
  try {
    spawn_process(request);
    FAIL() << "spawn_process should have thrown";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), param.error) << error.what();
  }
  // With WNOHANG, -1 and ECHILD mean the test process has no children at all, so the child that
  // failed to start was already reaped inside spawn_process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

// A missing program or directory gives ENOENT, a file without execute permission used as the
// program gives EACCES, and a regular file used as the working directory gives ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnFailure,
    ::testing::Values(StartFailureCase{"missing_program", "/no/such/program", "", ENOENT},
                      StartFailureCase{"not_executable", "/etc/passwd", "", EACCES},
                      StartFailureCase{"missing_directory", "/bin/true", "/no/such/directory", ENOENT},
                      StartFailureCase{"directory_is_a_file", "/bin/true", "/etc/passwd", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Preexec, WithoutUserOnlyRaisesTheOomScore) {
  Preexec hook = make_preexec(std::nullopt);
  auto child = run_shell("cat /proc/self/oom_score_adj; id -u; id -G", &hook);
  EXPECT_EQ(child.status, 0) << child.err;
  auto self = run_shell("id -G");
  // Only the OOM score changes: the child prints 1000, the test's own uid and the same group list
  // that a shell started without the hook prints.
  EXPECT_EQ(child.out, "1000\n" + std::to_string(::getuid()) + "\n" + self.out);
}

TEST(Preexec, MissingUserWritesOneMessageAndExitsOne) {
  // The user name holds a space and a single quote and appears unchanged in double quotes in the
  // message; the hook exits 1 before the script runs, so stdout stays empty.
  Preexec hook = make_preexec(std::string("no such 'user"));
  auto child = run_shell("echo should not run", &hook);
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "sandbox-tools: user \"no such 'user\" not found in /etc/passwd\n");
}

TEST(Preexec, SwitchesToNobodyAfterEnteringTheDirectoryWithServerRights) {
  if (!is_root()) GTEST_SKIP() << "switching users needs root";
  // Only root may enter the directory, so the child can only start there if it changes
  // directory before the switch.
  test_support::TempDir dir;
  auto private_dir = dir / "private";
  std::filesystem::create_directory(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  Preexec hook = make_preexec(std::string("nobody"));
  auto child = run_shell("pwd; id -u; id -g; id -G; cat /proc/self/oom_score_adj", &hook, private_dir.string());
  EXPECT_EQ(child.status, 0) << child.err;
  // id -G listing only 65534 shows that the supplementary groups were replaced, and the OOM score
  // of 1000 is still set after the switch.
  EXPECT_EQ(child.out, private_dir.string() + "\n65534\n65534\n65534\n1000\n");
}

// Without the right to change identity, the hook reports the permission failure.
TEST(Preexec, UnprivilegedSwitchWritesThePermissionMessage) {
  if (!is_root()) GTEST_SKIP() << "needs root to drop to an unprivileged user first";
  Pipe err;
  pid_t helper = ::fork();
  if (helper == 0) {
    // The helper first drops to 65534 with no supplementary groups, so the hook it runs cannot
    // become root; exit code 90 reports that the drop itself failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(90);
    Preexec hook = make_preexec(std::string("root"));
    SpawnRequest request;
    request.argv = {"/bin/true"};
    request.stderr_fd = err.write_end;
    request.preexec = &hook;
    pid_t pid = spawn_process(request);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // _exit keeps the forked copy from running the test framework's exit handling; the helper
    // passes on the child's exit code, or 91 if the child died of a signal.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 91);
  }
  // read_all closes the parent's write end, so end of file arrives once the helper and its child
  // have closed their copies.
  std::string text = err.read_all();
  int status = 0;
  ::waitpid(helper, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "sandbox-tools: permission denied switching to user 'root' (server may lack CAP_SETUID/CAP_SETGID)\n");
}

// ---- ChildWatch -------------------------------------------------------------------------

int watch_exit_of(const std::string& script) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  pid_t pid = spawn_process(request);
  boost::asio::io_context io;
  ChildWatch watch(io.get_executor(), pid);
  int first = 0, second = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Waiting twice checks that a second wait after the child has ended gives the same status,
        // and poll afterwards must agree with both.
        first = co_await watch.wait();
        second = co_await watch.wait();
      },
      boost::asio::detached);
  // run returns once the coroutine has finished and no other work is queued.
  io.run();
  EXPECT_EQ(first, second);
  EXPECT_EQ(watch.poll(), first);
  return first;
}

TEST(ChildWatch, ExitCodeOrMinusSignal) {
  EXPECT_EQ(watch_exit_of("exit 0"), 0);
  EXPECT_EQ(watch_exit_of("exit 3"), 3);
  EXPECT_EQ(watch_exit_of("exit 255"), 255);
  // kill -9 $$ kills the shell itself, so the status is the negated signal number.
  EXPECT_EQ(watch_exit_of("kill -9 $$"), -9);
  EXPECT_EQ(watch_exit_of("kill -TERM $$"), -15);
}

TEST(ChildWatch, PollDoesNotWaitForARunningChild) {
  Pipe in;
  SpawnRequest request;
  request.argv = {"/bin/cat"};
  request.stdin_fd = in.read_end;
  pid_t pid = spawn_process(request);
  boost::asio::io_context io;
  ChildWatch watch(io.get_executor(), pid);
  // cat is still blocked reading the open pipe, so poll must return at once with no value.
  EXPECT_EQ(watch.poll(), std::nullopt);
  in.close_write();  // cat ends at the end of its input
  // cat exits some time after its input closes, so poll is retried through wait_until instead of
  // being checked once.
  EXPECT_TRUE(test_support::wait_until([&] { return watch.poll().has_value(); }));
  EXPECT_EQ(watch.poll(), 0);
}

}  // namespace
}  // namespace sandbox_tools::os
