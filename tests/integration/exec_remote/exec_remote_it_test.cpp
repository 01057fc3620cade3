// Background jobs as the host drives them: one `exec` process per call against a real
// tool server, isolated in a temporary directory of its own.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::ordered_json;
using test_support::RunOptions;

// The bytes that the UTF-8 test below expects in place of each invalid input byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// The whole suite shares one temporary directory, passed as TMPDIR to every `exec`. The static
// helpers wrap single calls, the ack/seq polling protocol and a zombie check through /proc.
class ExecRemote : public ::testing::Test {
 protected:
  // Created once before any test, so `call` can use `dir_` without checking it for null.
  static void SetUpTestSuite() { dir_ = std::make_unique<test_support::TempDir>(); }

  // The server was started by the first call; it is ended here, by its own pid.
  static void TearDownTestSuite() {
    // The server names its own pid in this answer, for example "Server: path (1234)".
    auto answer = call("remote_version", Json::object());
    std::string text = answer.value("result", "");
    // rfind takes the last pair of parentheses, so a path that contains brackets still works. For
    // "Server: a(b) (1234)", open and close enclose "1234".
    auto open = text.rfind('('), close = text.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      pid_t pid = std::stoi(text.substr(open + 1, close - open - 1));
      ::kill(pid, SIGKILL);
      // Waits up to ten seconds until a signal 0 to the pid fails, which means the process is
      // gone, before the directory is removed.
      test_support::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10));
    }
    // Removing the directory comes last, so TMPDIR still exists for the `remote_version` call
    // above.
    dir_.reset();
  }

  // The request goes as the argument of `exec`, or on its standard input when it is too
  // long for an argument.
  static Json call(const std::string& method, const Json& params, bool on_stdin = false) {
    // A fixed id of 1 is enough because each `exec` process carries exactly one request.
    Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    RunOptions options;
    // The same TMPDIR on every call; it is the only change this helper makes to the environment.
    options.env["TMPDIR"] = dir_->str();
    if (on_stdin) options.stdin_text = request.dump();
    auto result = test_support::run_tool(on_stdin ? std::vector<std::string>{"exec"}
                                                   : std::vector<std::string>{"exec", request.dump()},
                                         options);
    // On a non-zero exit the test fails and shows stderr. An empty object is then returned, so
    // callers find neither result nor error instead of hitting a parse exception.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (result.exit_code != 0) return Json::object();
    return Json::parse(result.out);
  }

  // The result of a call that must succeed.
  static Json ok(const std::string& method, const Json& params) {
    Json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // The EXPECT above has already recorded a missing result, so the empty object only lets the
    // caller carry on.
    return answer.value("result", Json::object());
  }

  static Json error_of(const std::string& method, const Json& params) {
    Json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", Json::object());
  }

  // -1 comes back when the result has no `pid`, for example after a failed start.
  static int64_t start(Json params) { return ok("exec_remote_start", params).value("pid", int64_t{-1}); }
  static int64_t start_shell(const std::string& command) { return start(Json{{"command", command}}); }

  // `ack` is the last seq the caller has received; the tests below show that repeating an ack
  // returns the unacknowledged output again.
  static Json poll(int64_t pid, int64_t ack) { return ok("exec_remote_poll", {{"pid", pid}, {"ack_seq", ack}}); }

  struct Collected {
    std::string out, err;
    Json last;        // the answer with the final state
    int running = 0;  // polls that reported "running" with some output
  };

  // Polls as the host does, acknowledging every answer, until the final state.
  static Collected poll_to_end(int64_t pid, int64_t ack = 0) {
    Collected all;
    // The 100000 bound stops the loop for a job that never finishes. An empty answer, meaning a
    // failed call, also ends it.
    for (int n = 0; n < 100000; ++n) {
      Json r = poll(pid, ack);
      if (r.empty()) break;
      // Acknowledging the seq just received makes the next poll return only newer output.
      ack = r["seq"].get<int64_t>();
      all.out += r["stdout"].get<std::string>();
      all.err += r["stderr"].get<std::string>();
      // Output in the final answer is appended before the loop ends, so none of it is dropped.
      if (r["state"] != "running") {
        all.last = r;
        break;
      }
      // While the job runs, `exit_code` must be present with a null value, not left out.
      EXPECT_TRUE(r.contains("exit_code") && r["exit_code"].is_null()) << r.dump();
      if (!r["stdout"].get<std::string>().empty() || !r["stderr"].get<std::string>().empty()) ++all.running;
    }
    return all;
  }

  // A child of the server that has ended but was not reaped yet.
  static bool is_zombie(int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // A stat line reads "pid (name) state …". The name may contain spaces or ')', so the state is
    // taken two characters after the last ')'. For "42 (sh) Z 1", paren is 6 and the state is at
    // 8. A file that cannot be read gives empty text and false.
    auto paren = text.rfind(')');
    return paren != std::string::npos && text.substr(paren + 2, 1) == "Z";
  }

  static std::unique_ptr<test_support::TempDir> dir_;
};

std::unique_ptr<test_support::TempDir> ExecRemote::dir_;

TEST_F(ExecRemote, LineIsDeliveredRunningThenCompletedWithExitCode) {
  int64_t pid = start_shell("echo hello; exit 7");
  auto all = poll_to_end(pid);
  EXPECT_EQ(all.out, "hello\n");
  EXPECT_EQ(all.running, 1);  // the poll that delivered the line said "running"
  EXPECT_EQ(all.last["state"], "completed");
  EXPECT_EQ(all.last["exit_code"], 7);
  EXPECT_EQ(all.last["stdout"], "");
  // The final answer has exactly these five keys, in this order, with empty output, because the
  // line already went out in an earlier poll.
  EXPECT_EQ(all.last.dump(), Json({{"state", "completed"}, {"exit_code", 7}, {"seq", all.last["seq"]},
                                   {"stdout", ""}, {"stderr", ""}})
                                 .dump());
  // Once its final state has been delivered the job is removed, so polling it again is an error.
  Json gone = error_of("exec_remote_poll", {{"pid", pid}, {"ack_seq", all.last["seq"]}});
  EXPECT_EQ(gone["code"], -32099);
  EXPECT_EQ(gone["message"], "No job found with pid " + std::to_string(pid));
}

TEST_F(ExecRemote, RepeatedAckSeqGivesTheOutputAgainWithTheNextSeq) {
  int64_t pid = start(Json{{"command", "cat"}, {"stdin_open", true}});
  Json written = ok("exec_remote_write_stdin", {{"pid", pid}, {"data", "one\n"}, {"ack_seq", 0}});
  // The write's own answer carries a seq, which serves as the ack for the polls that follow.
  int64_t ack = written["seq"];
  Json first;
  // Retries until a poll shows the echoed line.
  ASSERT_TRUE(test_support::wait_until([&] {
    first = poll(pid, ack);
    return first["stdout"] == "one\n";
  }));
  Json second = poll(pid, ack);  // as if `first` had been lost
  // Unacknowledged output is repeated, yet the seq still moves on by one.
  EXPECT_EQ(second["seq"], first["seq"].get<int64_t>() + 1);
  EXPECT_EQ(second["stdout"], "one\n");
  Json more = ok("exec_remote_write_stdin", {{"pid", pid}, {"data", "two\n"}, {"ack_seq", ack}});
  EXPECT_EQ(more.size(), 3u);  // seq, stdout and stderr only
  EXPECT_EQ(more["seq"], second["seq"].get<int64_t>() + 1);
  // With the old ack still in use, a poll returns both lines, because neither has been
  // acknowledged.
  ASSERT_TRUE(test_support::wait_until([&] { return poll(pid, ack)["stdout"] == "one\ntwo\n"; }));
  Json closed = ok("exec_remote_close_stdin", {{"pid", pid}, {"ack_seq", ack}});
  // Polling resumes from the close answer's seq; once its stdin is closed, cat ends with exit 0.
  auto rest = poll_to_end(pid, closed["seq"]);
  EXPECT_EQ(rest.last["exit_code"], 0);
}

TEST_F(ExecRemote, ThreeMebibytesTakeAtLeastThreePolls) {
  // 3145728 bytes is three times the 1048576-byte limit per poll checked below, so at least three
  // running polls must carry data.
  int64_t pid = start_shell("head -c 3145728 /dev/zero | tr '\\0' x");
  int64_t ack = 0;
  size_t total = 0;
  int running = 0;
  for (;;) {
    Json r = poll(pid, ack);
    ASSERT_FALSE(r.empty());
    ack = r["seq"];
    size_t size = r["stdout"].get<std::string>().size();
    EXPECT_LE(size, 1048576u);
    total += size;
    // The final answer's output counts toward the total but not toward `running`.
    if (r["state"] != "running") break;
    if (size > 0) ++running;
  }
  EXPECT_EQ(total, 3145728u);
  EXPECT_GE(running, 3);
}

TEST_F(ExecRemote, EmptyInputIsAnEmptyClosedStdin) {
  // An empty `input` gives the command a stdin that is already closed, so wc counts 0 bytes.
  auto all = poll_to_end(start(Json{{"command", "wc -c"}, {"input", ""}}));
  EXPECT_EQ(all.out, "0\n");
}

TEST_F(ExecRemote, StdinMessages) {
  // Each stdin method, called with ack 0, must fail with -32099; only the message tells the cases
  // apart.
  auto message_of = [](int64_t pid, const std::string& method) {
    Json params = {{"pid", pid}, {"ack_seq", 0}};
    if (method == "exec_remote_write_stdin") params["data"] = "x";
    Json error = error_of(method, params);
    EXPECT_EQ(error["code"], -32099);
    return error.value("message", "");
  };
  const std::string not_available = "stdin is not available (process started without stdin_open=True)";

  // Started with neither `stdin_open` nor `input`, so the job has no stdin pipe at all.
  int64_t no_pipe = start_shell("sleep 30");
  EXPECT_EQ(message_of(no_pipe, "exec_remote_write_stdin"), not_available);
  EXPECT_EQ(message_of(no_pipe, "exec_remote_close_stdin"), not_available);
  // Killed here so the sleep does not outlive the test.
  ok("exec_remote_kill", {{"pid", no_pipe}, {"ack_seq", 0}});

  // `input` without `stdin_open` gives a pipe that is closed after the text is written.
  int64_t input_only = start(Json{{"command", "sleep 30"}, {"input", "x"}});
  EXPECT_EQ(message_of(input_only, "exec_remote_write_stdin"), "stdin is already closed");
  ok("exec_remote_kill", {{"pid", input_only}, {"ack_seq", 0}});

  int64_t open = start(Json{{"command", "cat; echo end"}, {"stdin_open", true}});
  ok("exec_remote_write_stdin", {{"pid", open}, {"data", "data\n"}, {"ack_seq", 0}});
  Json closed = ok("exec_remote_close_stdin", {{"pid", open}, {"ack_seq", 0}});
  Json again = ok("exec_remote_close_stdin", {{"pid", open}, {"ack_seq", 0}});  // only output
  // A second close is not an error; it still advances the seq by one.
  EXPECT_EQ(again["seq"], closed["seq"].get<int64_t>() + 1);
  EXPECT_EQ(message_of(open, "exec_remote_write_stdin"), "stdin is already closed");
  EXPECT_EQ(poll_to_end(open).out, "data\nend\n");

  // Still registered after the exit was seen, because output is left to deliver.
  int64_t done = start(Json{{"command", "head -c 2000000 /dev/zero | tr '\\0' z; exec 0<&-"}, {"stdin_open", true}});
  // The shell closes its stdin and exits after two million bytes of output. Waiting for the zombie
  // state shows it has exited while that output is still undelivered.
  ASSERT_TRUE(test_support::wait_until([&] { return is_zombie(done); }));
  // The state stays "running" while output remains, even though the process has already exited.
  EXPECT_EQ(poll(done, 0)["state"], "running");
  EXPECT_EQ(message_of(done, "exec_remote_write_stdin"), "Cannot write to stdin: process is completed");
  // Drains the output so the job is removed.
  poll_to_end(done);
}

TEST_F(ExecRemote, EmptyEnvBehavesAsAbsent) {
  std::string command = "env | sort";
  auto absent = poll_to_end(start_shell(command)).out;
  // An empty `env` object adds nothing to the inherited environment, so both sorted listings
  // match.
  auto empty = poll_to_end(start(Json{{"command", command}, {"env", Json::object()}})).out;
  EXPECT_EQ(empty, absent);
  // Variables given in `env` are added on top of that environment.
  auto set = poll_to_end(start(Json{{"command", "echo \"$JOB_VAR\""}, {"env", {{"JOB_VAR", "given"}}}})).out;
  EXPECT_EQ(set, "given\n");
}

TEST_F(ExecRemote, UserSwitchOnARootServer) {
  if (::getuid() != 0) GTEST_SKIP() << "the server switches users only when it runs as root";
  auto nobody = poll_to_end(
      start(Json{{"command", "echo \"$HOME\"; id -un"}, {"user", "nobody"}, {"env", {{"HOME", "/root"}}}}));
  // HOME comes from the target user's passwd entry and overrides the HOME passed in `env`.
  EXPECT_EQ(nobody.out, "/nonexistent\nnobody\n") << nobody.err;

  // An unknown user shows up on the job's stderr with exit 1, not as an error answer to the call.
  auto missing = poll_to_end(start(Json{{"command", "echo never"}, {"user", "no-such-user"}}));
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "sandbox-tools: user 'no-such-user' not found in /etc/passwd\n");
  EXPECT_EQ(missing.last["exit_code"], 1);
}

TEST_F(ExecRemote, ShellKilledBySignalNine) {
  // A shell killed by signal 9 is reported with the negative exit code -9.
  EXPECT_EQ(poll_to_end(start_shell("kill -9 $$")).last["exit_code"], -9);
}

TEST_F(ExecRemote, KillOfAJobIgnoringSigtermDeliversAllOutput) {
  // The shell ignores SIGTERM, yet once `exec_remote_kill` returns, the process must be gone or a
  // zombie.
  int64_t pid = start_shell("trap '' TERM; echo first; while :; do sleep 0.05; done");
  ASSERT_TRUE(test_support::wait_until([&] { return poll(pid, 0)["stdout"] == "first\n"; }));
  Json killed = ok("exec_remote_kill", {{"pid", pid}, {"ack_seq", 0}});
  // The kill answer has only seq, stdout and stderr, and it carries the output not yet
  // acknowledged.
  EXPECT_EQ(killed.size(), 3u);
  EXPECT_EQ(killed["stdout"], "first\n");
  // Passes when the pid no longer exists or is only a zombie.
  EXPECT_FALSE(::kill(static_cast<pid_t>(pid), 0) == 0 && !is_zombie(pid));
  // The kill itself removes the job, so a later poll finds no job.
  EXPECT_EQ(error_of("exec_remote_poll", {{"pid", pid}, {"ack_seq", 0}})["message"],
            "No job found with pid " + std::to_string(pid));
}

TEST_F(ExecRemote, InvalidUtf8BecomesReplacementAndSplitCharactersArriveWhole) {
  // \377 is one invalid byte and gives one replacement; the three bytes after "b" give three
  // replacements.
  auto invalid = poll_to_end(start_shell("printf 'a\\377b\\355\\240\\200c'"));
  EXPECT_EQ(invalid.out, "a" + kReplacement + "b" + kReplacement + kReplacement + kReplacement + "c");

  // 1048575 filler bytes put the three-byte character across the 1048576-byte mark. The output
  // must still hold it whole rather than as replacements.
  auto split = poll_to_end(start_shell("head -c 1048575 /dev/zero | tr '\\0' a; printf '\\342\\202\\254!'"));
  ASSERT_EQ(split.out.size(), 1048575u + 4);
  EXPECT_EQ(split.out.substr(1048575), "\xE2\x82\xAC!");
}

TEST_F(ExecRemote, ParametersAreValidatedStrictly) {
  struct Case {
    const char* name;
    const char* method;
    Json params;
  };
  // Each case breaks one rule: an unlisted field, a wrong JSON type (1 for a boolean, 5.0 for an
  // integer, "1" for a pid, 1 for an env value) or a missing required field.
  const Case cases[] = {
      {"unlisted field", "exec_remote_start", {{"command", "true"}, {"shell", "bash"}}},
      {"stdin_open as 1", "exec_remote_start", {{"command", "true"}, {"stdin_open", 1}}},
      {"env value not a text", "exec_remote_start", {{"command", "true"}, {"env", {{"A", 1}}}}},
      {"command missing", "exec_remote_start", Json::object()},
      {"pid as text", "exec_remote_poll", {{"pid", "1"}, {"ack_seq", 0}}},
      {"ack_seq as real", "exec_remote_poll", {{"pid", 1}, {"ack_seq", 5.0}}},
      {"unlisted field in kill", "exec_remote_kill", {{"pid", 1}, {"ack_seq", 0}, {"signal", 9}}},
      {"data missing", "exec_remote_write_stdin", {{"pid", 1}, {"ack_seq", 0}}},
      {"unlisted field in close", "exec_remote_close_stdin", {{"pid", 1}, {"ack_seq", 0}, {"x", 0}}},
  };
  for (const auto& c : cases) {
    // -32602 is the JSON-RPC code for invalid params.
    EXPECT_EQ(error_of(c.method, c.params)["code"], -32602) << c.name;
  }
}

// A call that waits (here a write to a child that never reads) holds up no other call.
TEST_F(ExecRemote, AWaitingCallDoesNotBlockOtherCalls) {
  // `sleep` never reads its stdin, so the mebibyte written below fills the pipe and the write
  // blocks.
  int64_t stuck = start(Json{{"command", "sleep 60"}, {"stdin_open", true}});
  std::atomic<bool> returned = false;
  Json write_answer;
  std::thread writer([&] {
    // 1 << 20 is 1048576 bytes, too long for an argument, so this request goes on stdin.
    Json params = {{"pid", stuck}, {"data", std::string(1 << 20, 'w')}, {"ack_seq", 0}};
    write_answer = call("exec_remote_write_stdin", params, true);
    returned = true;
  });
  // Bytes waiting in the child's input pipe show that the write is under way.
  auto queued = [&] {
    // Opening the child's stdin through /proc and asking FIONREAD gives the bytes waiting in the
    // pipe. The result is 0 when the file cannot be opened.
    int fd = ::open(("/proc/" + std::to_string(stuck) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int n = 0;
    if (fd >= 0) ::ioctl(fd, FIONREAD, &n), ::close(fd);
    return n;
  };
  ASSERT_TRUE(test_support::wait_until([&] { return queued() > 0; }));
  // A whole job runs from start to finish while the write is still blocked.
  auto other = poll_to_end(start_shell("echo meanwhile"));
  EXPECT_EQ(other.out, "meanwhile\n");
  EXPECT_FALSE(returned);  // the pipe cannot take a mebibyte that nobody reads
  // Killing the child that should read breaks the pipe, which ends the blocked write with an error
  // answer.
  ok("exec_remote_kill", {{"pid", stuck}, {"ack_seq", 0}});
  // Joined before `write_answer` is read, because the thread writes it.
  writer.join();
  ASSERT_TRUE(write_answer.contains("error")) << write_answer.dump();
  EXPECT_EQ(write_answer["error"]["code"], -32098);  // the pipe broke under the write
}

TEST_F(ExecRemote, UnknownPidAndStartFailure) {
  // A pid that belongs to no job gets -32099, and the message names the pid.
  Json error = error_of("exec_remote_poll", {{"pid", 999999999}, {"ack_seq", 0}});
  EXPECT_EQ(error["code"], -32099);
  EXPECT_EQ(error["message"], "No job found with pid 999999999");
  // The parameters are valid but the start cannot run in a missing cwd, so the code is -32098, not
  // -32602.
  EXPECT_EQ(error_of("exec_remote_start", {{"command", "true"}, {"cwd", "/no/such/dir"}})["code"], -32098);
}

}  // namespace
