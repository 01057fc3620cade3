// Jobs and the controller driven in-process on an event loop, with real /bin/sh children.
#include "rpc/errors.hpp"
#include "run_task.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tools/exec_remote/controller.hpp"
#include "tools/exec_remote/job.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace sandbox_tools::exec_remote {
namespace {

namespace asio = boost::asio;
using exec_remote_test::run_task;

const std::string kReplacement = "\xEF\xBF\xBD";
// Registering at static initialisation makes SIGPIPE ignored before any test writes to a child's
// stdin.
const auto* const kSigpipe = ::testing::AddGlobalTestEnvironment(new exec_remote_test::IgnoreSigpipe);

bool is_root() { return ::getuid() == 0; }

// True once the child has ended; it is left for the job to reap.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child reapable, so the job's own wait still gets its status. With WNOHANG,
  // si_pid stays zero while the child is still running.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class JobTest : public ::testing::Test {
 protected:
  // Job::create is a coroutine, so starting a job runs it on the test loop until it returns.
  std::shared_ptr<Job> start(JobOptions options) { return run_task(io_, Job::create(std::move(options))); }
  std::shared_ptr<Job> start(const std::string& command) { return start(JobOptions{.command = command}); }

  PollResult poll(Job& job, int64_t ack_seq) { return run_task(io_, job.poll(ack_seq)); }

  // Polls, acknowledging every answer, until the final state; gives the last answer with
  // all output joined. Each poll counts in `polls`.
  // Polls until the final state, starting after chunk `ack` (output after it is not yet
  // acknowledged, so it is handed out again).
  PollResult poll_to_end(Job& job, int* polls = nullptr, int64_t ack = 0) {
    PollResult all;
    for (int n = 1;; ++n) {
      if (polls) *polls = n;
      auto result = poll(job, ack);
      all.stdout_text += result.stdout_text;
      all.stderr_text += result.stderr_text;
      // Acknowledging the last seq makes the next poll return only new output.
      ack = result.seq;
      if (result.state != "running") {
        all.state = result.state;
        all.exit_code = result.exit_code;
        all.seq = result.seq;
        // Every job polled to its end is cleaned up here, so each test ends its job the same way.
        run_task(io_, job.cleanup());
        return all;
      }
      EXPECT_FALSE(result.exit_code.has_value());
      // The readers run on io_, so the loop must turn between polls for output to arrive. The
      // short sleep when nothing came keeps the loop from spinning.
      io_.restart();
      io_.poll();  // let the readers move
      if (result.stdout_text.empty() && result.stderr_text.empty()) ::usleep(2000);
    }
  }

  asio::io_context io_;
};

TEST_F(JobTest, LineThenCompletionWithExitCode) {
  auto job = start("echo hello; echo oops >&2; exit 3");
  EXPECT_TRUE(test_support::wait_until([&] { return has_exited(job->pid()); }));
  auto first = poll(*job, 0);  // the exit is seen here, but output is still to deliver
  EXPECT_EQ(first.state, "running");
  EXPECT_EQ(first.exit_code, std::nullopt);
  EXPECT_EQ(first.stdout_text, "hello\n");
  EXPECT_EQ(first.stderr_text, "oops\n");
  // Each answer takes the next sequence number, so this one is 1 and the final answer is 2.
  EXPECT_EQ(first.seq, 1);
  auto last = poll(*job, first.seq);
  EXPECT_EQ(last.state, "completed");
  EXPECT_EQ(last.exit_code, 3);
  EXPECT_EQ(last.seq, 2);
  EXPECT_EQ(last.stdout_text, "");
  EXPECT_EQ(last.stderr_text, "");
  run_task(io_, job->cleanup());
}

// A lost answer is simulated by polling again with the same ack. The unacknowledged output comes
// back under a new seq.
TEST_F(JobTest, RepeatedAckSeqGivesTheSameOutputAgainFollowedByNewOutput) {
  auto job = start(JobOptions{.command = "cat", .stdin_open = true});
  auto written = run_task(io_, job->write_stdin("one\n", 0));
  EXPECT_EQ(written.seq, 1);
  PollResult lost;  // an answer that never reached the poller
  ASSERT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    lost = poll(*job, written.seq);
    return lost.stdout_text == "one\n";
  }));
  auto again = run_task(io_, job->write_stdin("two\n", written.seq));
  // write_stdin answers like a poll, so it uses up a seq and returns the output not yet
  // acknowledged after written.seq.
  EXPECT_EQ(again.seq, lost.seq + 1);
  EXPECT_TRUE(again.stdout_text.starts_with("one\n")) << again.stdout_text;
  PollResult first;
  ASSERT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    first = poll(*job, written.seq);
    return first.stdout_text == "one\ntwo\n";
  }));
  auto second = poll(*job, written.seq);
  EXPECT_EQ(second.seq, first.seq + 1);
  EXPECT_EQ(second.stdout_text, "one\ntwo\n");
  run_task(io_, job->close_stdin(second.seq));
  EXPECT_EQ(poll_to_end(*job).exit_code, 0);
}

TEST_F(JobTest, LargeOutputTakesSeveralPollsOfAtMostOneMebibyte) {
  // 3145728 bytes is three mebibytes, so with each answer capped at MAX_POLL_OUTPUT_BYTES, at
  // least three running answers must carry output.
  auto job = start("head -c 3145728 /dev/zero | tr '\\0' x");
  int64_t ack = 0;
  size_t total = 0;
  int running_with_output = 0;
  for (;;) {
    auto result = poll(*job, ack);
    ack = result.seq;
    EXPECT_LE(result.stdout_text.size(), MAX_POLL_OUTPUT_BYTES);
    total += result.stdout_text.size();
    if (result.state != "running") break;
    if (!result.stdout_text.empty()) ++running_with_output;
    io_.restart();
    io_.poll();
    if (result.stdout_text.empty()) ::usleep(2000);
  }
  EXPECT_EQ(total, 3145728u);
  EXPECT_GE(running_with_output, 3);
  run_task(io_, job->cleanup());
}

// The shell ends while its reader is held back at the cap with a piece in hand and more in
// the pipe; all of it must still be delivered.
TEST_F(JobTest, OutputInFlightWhenTheExitIsNoticedIsNotLost) {
  // A 16384-byte cap against 81920 bytes of output keeps the reader held back when the shell ends.
  JobOptions options{.command = "head -c 81920 /dev/zero | tr '\\0' y", .buffer_cap = 16384};
  auto job = start(options);
  ASSERT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    return has_exited(job->pid());
  }));
  auto all = poll_to_end(*job);
  EXPECT_EQ(all.stdout_text, std::string(81920, 'y'));
  EXPECT_EQ(all.exit_code, 0);
}

TEST_F(JobTest, SplitCharacterAcrossAPollBoundaryArrivesWhole) {
  // The euro sign's three bytes straddle the 1 MiB limit of the first poll.
  auto job = start("head -c 1048575 /dev/zero | tr '\\0' a; printf '\\342\\202\\254\\377end'");
  auto all = poll_to_end(*job);
  // The expected length is the filler, the three-byte euro sign, the printed byte before "end"
  // coming back as the three bytes of kReplacement, and "end".
  EXPECT_EQ(all.stdout_text.size(), 1048575u + 3 + 3 + 3);
  EXPECT_EQ(all.stdout_text.substr(1048575), "\xE2\x82\xAC" + kReplacement + "end");
}

TEST_F(JobTest, DanglingLeadByteAtTheEndBecomesOneReplacement) {
  // The output ends partway through a character, and the held bytes come out as one replacement
  // once the job ends.
  auto all = poll_to_end(*start("printf 'ok\\342\\202'"));
  EXPECT_EQ(all.stdout_text, "ok" + kReplacement);
}

TEST_F(JobTest, EmptyInputGivesAClosedEmptyStdin) {
  // Output "0" shows that the shell read an empty stdin and reached its end.
  auto job = start(JobOptions{.command = "wc -c", .input = ""});
  auto all = poll_to_end(*job);
  EXPECT_EQ(all.stdout_text, "0\n");
  EXPECT_EQ(all.exit_code, 0);
}

TEST_F(JobTest, InputIsWrittenAndClosed) {
  auto job = start(JobOptions{.command = "tr a-z A-Z", .input = "shout\n"});
  EXPECT_EQ(poll_to_end(*job).stdout_text, "SHOUT\n");
}

TEST_F(JobTest, StdinMessages) {
  struct Case {
    const char* name;
    JobOptions options;
    bool close_first;
    std::string message;
  };
  // Each way stdin can be missing has its own message: no pipe at all, the pipe closed after
  // writing input, and the pipe closed by close_stdin.
  const Case cases[] = {
      {"no pipe", {.command = "sleep 30"}, false, "stdin is not available (process started without stdin_open=True)"},
      {"input only", {.command = "sleep 30", .input = "x"}, false, "stdin is already closed"},
      {"closed", {.command = "sleep 30", .stdin_open = true}, true, "stdin is already closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(c.options);
    if (c.close_first) run_task(io_, job->close_stdin(0));
    try {
      run_task(io_, job->write_stdin("data", 0));
      ADD_FAILURE() << "write_stdin should have failed";
    } catch (const rpc::ToolException& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    // Each sleeping job is killed with a 5 second grace and cleaned up before the next case
    // starts.
    run_task(io_, job->kill(0, std::chrono::seconds(5)));
    run_task(io_, job->cleanup());
  }
}

TEST_F(JobTest, CloseStdinWithoutPipeFailsAndTwiceOnlyDeliversOutput) {
  auto no_pipe = start("true");
  // close_stdin fails without a pipe, yet the job is still polled to its end and cleaned up.
  EXPECT_THROW(run_task(io_, no_pipe->close_stdin(0)), rpc::ToolException);
  poll_to_end(*no_pipe);

  auto job = start(JobOptions{.command = "cat; echo done", .stdin_open = true});
  run_task(io_, job->write_stdin("abc", 0));
  auto first = run_task(io_, job->close_stdin(0));
  auto second = run_task(io_, job->close_stdin(first.seq));
  // A second close_stdin does not fail; it answers like a poll with the next seq.
  EXPECT_EQ(second.seq, first.seq + 1);
  auto all = poll_to_end(*job, nullptr, second.seq);
  EXPECT_EQ(first.stdout_text + second.stdout_text + all.stdout_text, "abcdone\n");
}

TEST_F(JobTest, WriteToAFinishedJobNamesItsState) {
  auto job = start(JobOptions{.command = "exit 0", .stdin_open = true});
  ASSERT_TRUE(test_support::wait_until([&] { return has_exited(job->pid()); }));
  // This poll sees the exit, so the job is already completed when the write is tried.
  EXPECT_EQ(poll(*job, 0).state, "completed");
  try {
    run_task(io_, job->write_stdin("late", 0));
    ADD_FAILURE() << "write_stdin should have failed";
  } catch (const rpc::ToolException& error) {
    EXPECT_EQ(error.message(), "Cannot write to stdin: process is completed");
  }
  run_task(io_, job->cleanup());
}

TEST_F(JobTest, EnvironmentRules) {
  ::setenv("JOB_TEST_INHERITED", "from server", 1);
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "from server|\n"},
      {"empty map", std::map<std::string, std::string>{}, "from server|\n"},
      {"added and replaced", std::map<std::string, std::string>{{"JOB_TEST_INHERITED", "x"}, {"JOB_TEST_NEW", "y"}},
       "x|y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(JobOptions{.command = "echo \"$JOB_TEST_INHERITED|$JOB_TEST_NEW\"", .env = c.env});
    EXPECT_EQ(poll_to_end(*job).stdout_text, c.expected);
  }
  ::unsetenv("JOB_TEST_INHERITED");
}

TEST_F(JobTest, SwitchedUserGetsItsHomeAndStartsInCwdEnteredWithServerRights) {
  if (!is_root()) GTEST_SKIP() << "switching users needs root";
  test_support::TempDir dir;  // mode 0700, owned by root
  auto job = start(JobOptions{.command = "echo \"$HOME\"; id -un; pwd",
                              .env = std::map<std::string, std::string>{{"HOME", "/root"}},
                              .cwd = dir.str(),
                              .user = "nobody",
                              .can_switch_user = true});
  auto all = poll_to_end(*job);
  // HOME comes from the switched user rather than from env, and pwd shows that the 0700 root-owned
  // cwd was entered before the switch.
  EXPECT_EQ(all.stdout_text, "/nonexistent\nnobody\n" + dir.str() + "\n") << all.stderr_text;
}

TEST_F(JobTest, MissingUserShowsInStderrAndExitCodeOne) {
  if (!is_root()) GTEST_SKIP() << "a root server is needed to try the switch";
  auto job = start(JobOptions{.command = "echo never", .user = "no-such-user", .can_switch_user = true});
  auto all = poll_to_end(*job);
  EXPECT_EQ(all.state, "completed");
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.stdout_text, "");
  // A user missing from the password file is reported by the child rather than by start, so the
  // job completes with exit code 1.
  EXPECT_EQ(all.stderr_text, "sandbox-tools: user 'no-such-user' not found in /etc/passwd\n");
}

TEST_F(JobTest, UserSwitchRefusedWhenTheServerMayNotSwitch) {
  try {
    start(JobOptions{.command = "true", .user = "no-such-user", .can_switch_user = false});
    FAIL() << "the job should not start";
  } catch (const rpc::ToolException& error) {
    // When switching is not allowed, the start itself throws and no job exists.
    EXPECT_EQ(error.message(), "Cannot switch to user 'no-such-user': server is not running as root");
  }
}

TEST_F(JobTest, StartFailureForAMissingDirectory) {
  // A missing cwd makes the start throw a system_error instead of returning a job.
  EXPECT_THROW(start(JobOptions{.command = "true", .cwd = "/no/such/dir"}), std::system_error);
}

TEST_F(JobTest, ShellKilledBySignalReportsMinusTheSignal) {
  // The shell kills itself with signal 9, so the expected code is -9.
  EXPECT_EQ(poll_to_end(*start("kill -9 $$")).exit_code, -9);
}

TEST_F(JobTest, KillOfAJobIgnoringSigtermDeliversAllOutput) {
  auto job = start("trap '' TERM; echo started; while :; do sleep 0.05; done");
  ASSERT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    return poll(*job, 0).stdout_text == "started\n";
  }));
  // The shell ignores SIGTERM, so the kill has to go past its 1 second grace. The answer still
  // carries the unacknowledged output, and the job ends killed with no exit code.
  auto killed = run_task(io_, job->kill(0, std::chrono::seconds(1)));
  EXPECT_EQ(killed.stdout_text, "started\n");
  EXPECT_EQ(poll(*job, killed.seq).state, "killed");
  EXPECT_EQ(poll(*job, killed.seq).exit_code, std::nullopt);
  run_task(io_, job->cleanup());
  // After cleanup the pid must name either no process or one that has already exited, never a live
  // one.
  EXPECT_FALSE(::kill(job->pid(), 0) == 0 && !has_exited(job->pid()));
}

TEST_F(JobTest, KillAfterTheExitWasSeenSendsNoSignalAndHandsOverTheRest) {
  auto job = start("head -c 1500000 /dev/zero | tr '\\0' k");
  ASSERT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    return has_exited(job->pid());
  }));
  auto first = poll(*job, 0);  // sees the exit, reports running with the first mebibyte
  ASSERT_EQ(first.state, "running");
  // Acknowledging first.seq makes kill return only the rest, so together the two answers hold all
  // 1500000 bytes.
  auto killed = run_task(io_, job->kill(first.seq, std::chrono::seconds(5)));
  EXPECT_EQ(first.stdout_text.size() + killed.stdout_text.size(), 1500000u);
  run_task(io_, job->cleanup());
}

// The shell's exit completes the job; the readers are cancelled after their grace period,
// so the background process's later line is never delivered.
TEST_F(JobTest, BackgroundProcessHoldingThePipesDoesNotHoldTheJob) {
  auto job = start("(sleep 20; echo late) & echo early");
  // The job completes on the shell's exit even though the background child still holds the pipes.
  auto all = poll_to_end(*job);
  EXPECT_EQ(all.state, "completed");
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.stdout_text, "early\n");
  ::kill(-job->pid(), SIGKILL);  // the background process is still in the job's group
}

// ---- controller ------------------------------------------------------------------------

class ControllerTest : public JobTest {
 protected:
  // The controller keeps jobs by pid between calls and uses io_ through run_task, as the job tests
  // do.
  Controller controller_;
};

TEST_F(ControllerTest, JobLeavesAfterTheFinalPollAndUnknownPidsAreNamed) {
  int64_t pid = run_task(io_, controller_.submit(JobOptions{.command = "echo hi"}));
  EXPECT_EQ(controller_.job_count(), 1u);
  int64_t ack = 0;
  PollResult result;
  do {
    result = run_task(io_, controller_.poll(pid, ack));
    ack = result.seq;
    io_.restart();
    io_.poll();
  } while (result.state == "running");
  // The controller forgets a job after the answer that reports its final state, so every later
  // call for that pid throws.
  EXPECT_EQ(controller_.job_count(), 0u);
  try {
    run_task(io_, controller_.poll(pid, ack));
    FAIL() << "the job should be gone";
  } catch (const rpc::ToolException& error) {
    EXPECT_EQ(error.message(), "No job found with pid " + std::to_string(pid));
  }
  EXPECT_THROW(run_task(io_, controller_.write_stdin(pid, "x", 0)), rpc::ToolException);
  EXPECT_THROW(run_task(io_, controller_.close_stdin(pid, 0)), rpc::ToolException);
  EXPECT_THROW(run_task(io_, controller_.kill(pid, 0)), rpc::ToolException);
}

TEST_F(ControllerTest, KillRemovesTheJobAndARacingPollFindsItGone) {
  int64_t pid = run_task(io_, controller_.submit(JobOptions{.command = "sleep 30"}));
  // A poll and a kill in flight at once: only one of them removes and cleans up the job.
  std::optional<PollResult> polled;
  bool poll_failed = false;
  // The spawned poll runs only when the loop turns inside run_task, so the poll and the kill
  // overlap on the same job.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        try {
          polled = co_await controller_.poll(pid, 0);
        } catch (const rpc::ToolException&) {
          poll_failed = true;
        }
      },
      asio::detached);
  auto killed = run_task(io_, controller_.kill(pid, 0));
  EXPECT_TRUE(test_support::wait_until([&] {
    io_.restart();
    io_.poll();
    return polled.has_value() || poll_failed;
  }));
  EXPECT_EQ(controller_.job_count(), 0u);
  // kill answers like a poll, so it takes a seq of at least 1.
  EXPECT_GE(killed.seq, 1);
  EXPECT_THROW(run_task(io_, controller_.poll(pid, 0)), rpc::ToolException);
}

}  // namespace
}  // namespace sandbox_tools::exec_remote
