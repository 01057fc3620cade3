// Starting a tool server on demand: the probe-start-wait sequence of the front end, the
// excerpt of the server's logs shown when a start fails, and the lock that lets front ends
// which find no server at the same moment share the one that the first of them starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sandbox_tools::server {

// What to run as the server and how long to wait for it.
struct LaunchPlan {
  std::filesystem::path dir;          // SERVER_DIR
  std::string executable;             // the file to execute
  std::vector<std::string> argv;      // argv[0] is the program path that the server reports
  int max_attempts = 1200;
  std::chrono::milliseconds poll_interval{100};
};

// The plan for this executable: /proc/self/exe run as "{own path} server".
LaunchPlan default_launch_plan();

// Returns once a server accepts connections on the plan's socket, starting one if needed.
// Throws ServerUnavailable with the user-facing start-up failure messages.
void ensure_server_is_running(const LaunchPlan& plan);

// The last 2000 characters of each non-blank log, "  [stdout] ..." first, then
// "  [stderr] ..."; "  (no log output)" when neither has anything to show.
std::string read_server_logs(const std::filesystem::path& dir);

}  // namespace sandbox_tools::server
