// Starting child processes: one helper for every child of the program. Everything that is
// not async-signal-safe (user lookup, group list, argv and environment arrays) is prepared
// before fork; the child only duplicates descriptors, changes directory, starts a session,
// runs the pre-exec hook, closes other descriptors, resets signals and calls execve.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox_tools::os {

// The pre-exec hook, prepared in the parent. In the child it raises the out-of-memory
// score and, when a user was named, switches to that user or writes the failure message
// to descriptor 2 and exits with status 1.
struct Preexec {
  bool switch_user = false;
  bool user_found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string missing_user_message;  // written when the user is not in the database
  std::string permission_message;    // written when a switch step fails

  // Async-signal-safe; never returns on failure.
  void run_in_child() const noexcept;
};

// Looks the user and its group list up now, for a hook that later runs in a child.
Preexec make_preexec(const std::optional<std::string>& username);

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::string cwd;                // empty: keep the parent's directory
  int stdin_fd = -1;              // -1: inherit the parent's descriptor
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = true;
  const Preexec* preexec = nullptr;
};

// Forks and executes. Throws std::system_error when the fork fails, or when the child
// could not change directory or execute (the child reports errno over a close-on-exec pipe).
// The child is not reaped here unless it failed to start; watch it with ChildWatch.
pid_t spawn_process(const SpawnRequest& request);

// The current environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace sandbox_tools::os
