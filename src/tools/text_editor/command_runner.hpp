// Runs the listing command of directory views: no shell in between, output captured with
// bounded memory, and a hard time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sandbox_tools::text_editor {

inline constexpr std::chrono::seconds SHELL_TIMEOUT{120};

struct CommandResult {
  int exit_status = 0;  // 0 when no status is available
  std::string out;      // decoded and clipped with maybe_truncate
  std::string err;
};

// Runs `argv` (argv[0] looked up in PATH when it has no slash) with stdout and stderr
// captured and stdin inherited. Output that is not UTF-8 fails with a general error of kind
// "UnicodeDecodeError"; running longer than `limit` kills the process and fails with
// "Command '{display}' timed out after {seconds} seconds".
CommandResult run_command(const std::vector<std::string>& argv, const std::string& display,
                          std::chrono::milliseconds limit = SHELL_TIMEOUT);

}  // namespace sandbox_tools::text_editor
