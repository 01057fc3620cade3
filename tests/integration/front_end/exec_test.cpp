// The front end as the host sees it: exit statuses, where the request comes from, and the
// exact text on standard output.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using test_support::RunOptions;
using test_support::RunResult;
using test_support::run_tool;

// The request and its answer are matched byte for byte, including the spaces after colons and the
// answer's trailing newline.
const std::string kVersionRequest = R"({"jsonrpc": "2.0", "method": "version", "id": 1})";
// SANDBOX_TOOLS_VERSION is joined to the raw strings by literal concatenation, so the macro must
// expand to a string literal.
const std::string kVersionAnswer = R"({"jsonrpc": "2.0", "result": ")" SANDBOX_TOOLS_VERSION R"(", "id": 1})"
                                   "\n";

// Runs the tool with `text` on standard input; the arguments default to just `exec`.
RunResult exec_stdin(const std::string& text, std::vector<std::string> args = {"exec"}) {
  RunOptions options;
  options.stdin_text = text;
  return run_tool(args, options);
}

TEST(FrontEnd, VersionAnswerIsExact) {
  RunResult r = run_tool({"exec", kVersionRequest});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kVersionAnswer);
  EXPECT_EQ(r.err, "");
}

TEST(FrontEnd, RequestFromArgumentOrStandardInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
  };
  // An empty argument counts as absent, so stdin is read. A non-empty argument is used even when
  // stdin holds invalid text, and white space around a request on stdin is accepted.
  const Case cases[] = {
      {"argument", {"exec", kVersionRequest}, std::nullopt},
      {"stdin", {"exec"}, kVersionRequest},
      {"stdin with surrounding white space", {"exec"}, "\n\t  " + kVersionRequest + "  \n\n"},
      {"empty argument reads stdin", {"exec", ""}, kVersionRequest},
      {"argument wins over stdin", {"exec", kVersionRequest}, "not json"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.stdin_text = c.stdin_text;
    RunResult r = run_tool(c.args, options);
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, kVersionAnswer) << c.name;
  }
}

TEST(FrontEnd, EnvelopeFailuresExitOneWithNothingOnStdout) {
  // Empty or blank input, invalid JSON, a non-object, a batch, a wrong jsonrpc version, a missing
  // or non-text method, and params given as a string.
  const std::string cases[] = {
      "",
      "   \n\t ",
      "not json",
      "42",
      R"([{"jsonrpc": "2.0", "method": "version", "id": 1}])",
      R"({"jsonrpc": "1.0", "method": "version", "id": 1})",
      R"({"jsonrpc": "2.0", "id": 1})",
      R"({"jsonrpc": "2.0", "method": ["version"], "id": 1})",
      R"({"jsonrpc": "2.0", "method": "version", "params": "x", "id": 1})",
  };
  for (const auto& text : cases) {
    RunResult r = exec_stdin(text);
    // Such failures exit 1 and leave only a message on stderr.
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_NE(r.err, "") << text;
  }
}

TEST(FrontEnd, UsageErrorsExitTwo) {
  // No command, an unknown command, extra arguments and an unknown option each exit 2.
  const std::vector<std::string> cases[] = {
      {}, {"bogus"}, {"exec", kVersionRequest, "extra"}, {"healthcheck", "extra"}, {"--bogus-option"},
  };
  for (const auto& args : cases) {
    RunResult r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(no arguments)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// Only the phrase about the command to execute and the program's title are checked; the rest of
// the help text is not.
TEST(FrontEnd, HelpListsTheCommands) {
  RunResult r = run_tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Quoril Tool Support CLI"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Command to execute"), std::string::npos) << r.out;
}

TEST(FrontEnd, DispatcherAnswersAreExitZero) {
  struct Case {
    std::string request;
    std::string expected_out;
  };
  // An empty positional array is accepted like absent params, while a non-empty one is refused
  // with -32602.
  const Case cases[] = {
      // A notification prints exactly one empty line.
      {R"({"jsonrpc": "2.0", "method": "version"})", "\n"},
      // Undeclared named parameters are ignored by `version`.
      {R"({"jsonrpc": "2.0", "method": "version", "params": {"x": 1}, "id": 1})", kVersionAnswer},
      {R"({"jsonrpc": "2.0", "method": "version", "params": [], "id": 1})", kVersionAnswer},
      {R"({"jsonrpc": "2.0", "method": "version", "params": ["x"], "id": 2})",
       R"({"jsonrpc": "2.0", "error": {"code": -32602, "message": "Invalid params", "data": "positional parameters are not supported; pass parameters by name"}, "id": 2})"
       "\n"},
      // An object id passes the envelope check; the dispatcher refuses it.
      {R"({"jsonrpc": "2.0", "method": "version", "id": {"a": 1}})",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request", "data": "The request failed schema validation"}, "id": null})"
       "\n"},
      // A null _run_as_user stays in the parameters and is ignored.
      {R"({"jsonrpc": "2.0", "method": "version", "params": {"_run_as_user": null}, "id": 1})", kVersionAnswer},
  };
  // Error answers from the dispatcher still exit 0; only envelope failures exit 1.
  for (const auto& c : cases) {
    RunResult r = run_tool({"exec", c.request});
    EXPECT_EQ(r.exit_code, 0) << c.request << ": " << r.err;
    EXPECT_EQ(r.out, c.expected_out) << c.request;
  }
}

TEST(FrontEnd, RunAsUserMustBeAString) {
  struct Case {
    const char* value;
    const char* kind;
  };
  // Each non-string JSON kind must be named in the message, and an integer is told apart from a
  // real number.
  const Case cases[] = {{"5", "integer"}, {"1.5", "number"}, {"true", "boolean"}, {"[]", "array"}, {"{}", "object"}};
  for (const auto& c : cases) {
    RunResult r = run_tool({"exec", std::string(R"({"jsonrpc": "2.0", "method": "version", "params": {"_run_as_user": )") +
                                        c.value + R"(}, "id": 1})"});
    // A non-string `_run_as_user` is an envelope failure: exit 1, with nothing on stdout.
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("_run_as_user must be a string, got ") + c.kind), std::string::npos) << r.err;
  }
}

// The shipped executable is static: it must run where there is no C library at all.
TEST(ReleaseBuild, RunsInAnEmptyRootWithoutLibraries) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  const char* release = SANDBOX_TOOLS_RELEASE_BIN;
  ASSERT_TRUE(std::filesystem::exists(release)) << release << " is missing; `make release` builds it";

  // The new root holds only passwd, group, a tmp directory and the binary, so any dependence on a
  // shared library makes the run fail.
  test_support::TempDir root;
  std::filesystem::create_directories(root / "etc");
  std::filesystem::create_directories(root / "tmp");
  test_support::write_file(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  test_support::write_file(root / "etc/group", "root:x:0:\n");
  std::filesystem::copy_file(release, root / "sandbox-tools");
  std::filesystem::permissions(root / "sandbox-tools", std::filesystem::perms::owner_all);

  // chroot runs the copied binary as /sandbox-tools inside the new root.
  RunResult r = test_support::run({"/usr/sbin/chroot", root.str(), "/sandbox-tools", "exec", kVersionRequest});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kVersionAnswer);
}

}  // namespace
