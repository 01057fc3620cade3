/*
 * Exercises run_command, which runs an argument vector and returns the exit status with captured
 * stdout and stderr. Long output is clipped, output that is not UTF-8 raises rpc::GeneralError of
 * kind UnicodeDecodeError, and passing the time limit raises kind TimeoutError. The second
 * argument is the command text that the timeout message quotes.
 */
#include "rpc/errors.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_editor/command_runner.hpp"
#include "tools/text_editor/text.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace sandbox_tools::text_editor {
namespace {

TEST(CommandRunner, CapturesBothStreamsAndTheStatus) {
  CommandResult result = run_command({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"}, "sh");
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err");
}

TEST(CommandRunner, LongOutputIsClippedAndKeptSmall) {
  // 50 MB of output: the answer holds the first 16000 characters and the note.
  CommandResult result = run_command({"sh", "-c", "head -c 50000000 /dev/zero | tr '\\0' 'y'"}, "sh");
  EXPECT_EQ(result.out, std::string(MAX_RESPONSE_LEN, 'y') + std::string(TRUNCATED_MESSAGE));
}

TEST(CommandRunner, OutputThatIsNotUtf8IsAGeneralFailure) {
  try {
    // The bad byte comes after 100000 valid bytes, so the reported position counts bytes of the
    // whole stream, not of the clipped answer.
    run_command({"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' 'y'; printf '\\377'"}, "sh");
    FAIL() << "no failure";
  } catch (const rpc::GeneralError& error) {
    EXPECT_EQ(error.kind(), "UnicodeDecodeError");
    EXPECT_STREQ(error.what(), "invalid UTF-8: byte 0xff in position 100000 (invalid start byte)");
  }
}

TEST(CommandRunner, TimeLimitKillsTheCommand) {
  test_support::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  try {
    // The shell writes its own pid and then execs sleep, so the recorded pid is the very process
    // the time limit has to kill.
    run_command({"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 30"}, "sleep 30", std::chrono::milliseconds(5000));
    FAIL() << "no failure";
  } catch (const rpc::GeneralError& error) {
    EXPECT_EQ(error.kind(), "TimeoutError");
    // The 5000 ms limit is reported in seconds with one decimal, which gives 5.0.
    EXPECT_STREQ(error.what(), "Command 'sleep 30' timed out after 5.0 seconds");
  }
  // The command was killed and reaped, so its process id no longer names a process.
  std::string pid_text = test_support::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  // Signal 0 sends nothing and only checks the pid, so a nonzero result is the evidence the
  // process is gone.
  EXPECT_NE(kill(std::stoi(pid_text), 0), 0);
}

TEST(CommandRunner, ChildThatKeepsRunningAfterClosingItsOutputStillTimesOut) {
  // Both streams close at once, so end of output comes long before exit; the limit must also bound
  // the wait for the child, not just the reads.
  EXPECT_THROW(run_command({"sh", "-c", "exec >&- 2>&-; sleep 30"}, "sh", std::chrono::milliseconds(200)),
               rpc::GeneralError);
}

}  // namespace
}  // namespace sandbox_tools::text_editor
