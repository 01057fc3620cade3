// Runs a program to completion for black-box tests: stdin text in, stdout, stderr and
// exit status out, with a bounded wait so a hung child fails the test instead of CI.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct RunResult {
  int exit_code = -1;      // exit status, or -signal when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::optional<std::string> stdin_text;             // nullopt: stdin is /dev/null
  std::map<std::string, std::string> env;            // added to / overriding the environment
  std::vector<std::string> unset_env;
  std::chrono::milliseconds timeout{120000};
  std::string cwd;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the built executable under test (SANDBOX_TOOLS_BIN, set by CTest).
std::string binary_path();

// Runs the executable under test with the given arguments.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// Polls `condition` every 10 ms until it holds or `limit` passes; returns whether it held.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace test_support

#include "support/wait_until.inl"
