// Start-up failures of the launcher, with stand-in programs for the server, and the log
// excerpt shown in their messages.
#include "server/client.hpp"
#include "server/launcher.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <string>

namespace {

using sandbox_tools::server::ensure_server_is_running;
using sandbox_tools::server::LaunchPlan;
using sandbox_tools::server::read_server_logs;
using sandbox_tools::server::ServerUnavailable;
using test_support::TempDir;
using test_support::write_file;

// Runs an inline /bin/sh script in place of the server, with dir as its server directory.
LaunchPlan shell_plan(const std::filesystem::path& dir, const std::string& script) {
  LaunchPlan plan;
  plan.dir = dir;
  plan.executable = "/bin/sh";
  plan.argv = {"sh", "-c", script};
  return plan;
}

// Returns ServerUnavailable's message, or "(no failure)" if ensure_server_is_running returns; any
// other exception fails the test.
std::string start_failure(const LaunchPlan& plan) {
  try {
    ensure_server_is_running(plan);
  } catch (const ServerUnavailable& error) {
    return error.what();
  }
  return "(no failure)";
}

struct ExitCase {
  const char* name;
  const char* script;
  const char* expected;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ServerExitsAtOnce : public testing::TestWithParam<ExitCase> {};

TEST_P(ServerExitsAtOnce, ReportsExitCodeAndLogs) {
  TempDir tmp;
  // Each script ends without ever listening, so the launcher must notice the exit rather than time
  // out.
  EXPECT_EQ(start_failure(shell_plan(tmp / "srv", GetParam().script)), GetParam().expected);
}

// A death by signal shows as the negated signal number (-9), logs holding only white space count
// as empty, and each non-empty log is labelled, stdout first.
INSTANTIATE_TEST_SUITE_P(
    Launcher, ServerExitsAtOnce,
    testing::Values(
        ExitCase{"Silent", "exit 3", "Server process exited immediately (exit code 3). Logs:\n  (no log output)"},
        ExitCase{"BlankLogs", "printf ' \\n\\t'; printf '\\n' >&2; exit 1",
                 "Server process exited immediately (exit code 1). Logs:\n  (no log output)"},
        ExitCase{"BothLogs", "echo out; echo err >&2; exit 4",
                 "Server process exited immediately (exit code 4). Logs:\n  [stdout] out\n\n  [stderr] err\n"},
        ExitCase{"StderrOnly", "echo 'cannot bind' >&2; exit 1",
                 "Server process exited immediately (exit code 1). Logs:\n  [stderr] cannot bind\n"},
        ExitCase{"KilledBySignal", "kill -9 $$", "Server process exited immediately (exit code -9). Logs:\n  (no log output)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, CreatesServerDirAndAppendsToExistingLogs) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "srv");
  write_file(tmp / "srv" / "server-stdout.log", "earlier run\n");
  // The existing stdout log is appended to, not truncated, so both runs appear in the excerpt.
  EXPECT_EQ(start_failure(shell_plan(tmp / "srv", "echo this run; exit 1")),
            "Server process exited immediately (exit code 1). Logs:\n  [stdout] earlier run\nthis run\n");
}

TEST(Launcher, RemovesStaleSocketFileBeforeStarting) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "srv");
  write_file(tmp / "srv" / "sandbox-tools.sock", "");
  // The plain file at the socket path must be gone even though the script exits at once.
  start_failure(shell_plan(tmp / "srv", "exit 1"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "srv" / "sandbox-tools.sock"));
}

TEST(Launcher, KillsServerThatNeverAnswers) {
  TempDir tmp;
  // exec makes sleep take over the shell's process, so the id the launcher holds is the sleeping
  // one.
  LaunchPlan plan = shell_plan(tmp / "srv", "echo starting; exec sleep 60");
  plan.max_attempts = 3;
  // Three attempts 10 ms apart give the 0.03 seconds the message must show.
  plan.poll_interval = std::chrono::milliseconds(10);
  std::string message = start_failure(plan);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match,
                               std::regex(R"(Server \((\d+)\) failed to start within 0\.03 seconds\. Logs:\n  \[stdout\] starting\n)")))
      << message;
  // Killed and reaped: the process id no longer names a process of ours.
  EXPECT_NE(::kill(std::stoi(match[1]), 0), 0);
}

TEST(Launcher, MissingExecutableIsReported) {
  TempDir tmp;
  LaunchPlan plan = shell_plan(tmp / "srv", "");
  plan.executable = (tmp / "no-such-program").string();
  // Only the prefix is checked, since the rest of the message carries the system's error text.
  EXPECT_EQ(start_failure(plan).rfind("Cannot start the tool server ", 0), 0u);
}

struct LogCase {
  const char* name;
  std::string out;  // "-" means that the file does not exist
  std::string err;
  std::string expected;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogExcerpt : public testing::TestWithParam<LogCase> {};

TEST_P(LogExcerpt, ShowsTailsOfNonBlankLogs) {
  TempDir tmp;
  if (GetParam().out != "-") write_file(tmp / "server-stdout.log", GetParam().out);
  if (GetParam().err != "-") write_file(tmp / "server-stderr.log", GetParam().err);
  EXPECT_EQ(read_server_logs(tmp.path()), GetParam().expected);
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Tails keep the last 2000 characters, so "head" plus 2000 x loses "head", and 2500 two-byte
// characters keep 2000 characters, that is 4000 bytes. A byte that is not UTF-8 becomes U+FFFD,
// and a missing file reads the same as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Launcher, LogExcerpt,
    testing::Values(LogCase{"NoFiles", "-", "-", "  (no log output)"},
                    LogCase{"Empty", "", "", "  (no log output)"},
                    LogCase{"WhiteSpaceOnly", " \n", "\t\r\n", "  (no log output)"},
                    LogCase{"StdoutFirst", "a\nb", "c", "  [stdout] a\nb\n  [stderr] c"},
                    LogCase{"LongLogKeepsLast2000", "head" + repeat("x", 2000), "-", "  [stdout] " + repeat("x", 2000)},
                    LogCase{"CountsCharactersNotBytes", repeat("\xc3\xa9", 2500), "-",
                            "  [stdout] " + repeat("\xc3\xa9", 2000)},
                    LogCase{"BadBytesBecomeReplacementCharacters", "ok \xff", "-", "  [stdout] ok \xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, LogThatIsNotARegularFileIsSkipped) {
  TempDir tmp;
  // Opening a FIFO for reading would block until a writer appears, so this passing shows the file
  // type is checked before any read; only the stderr log is shown.
  ASSERT_EQ(::mkfifo((tmp / "server-stdout.log").c_str(), 0600), 0);
  write_file(tmp / "server-stderr.log", "err");
  EXPECT_EQ(read_server_logs(tmp.path()), "  [stderr] err");
}

}  // namespace
