// Running work as another user: the front end switches its whole process before an
// in-process call that names a user; the tool server asks who it already runs as.
#pragma once

#include <string>

namespace sandbox_tools::os {

// Whether `username` names the process's real user; false for a name the user database
// does not know. Never throws.
bool is_current_user(const std::string& username);

// Home directory of `username` from the user database, or "/" when there is no entry.
std::string get_home_dir(const std::string& username);

// Switches the whole process to `username`, for good: supplementary groups, then the group
// id, then the user id. Throws std::runtime_error with the user-facing message on failure;
// steps already done stay done.
void switch_user(const std::string& username);

// Makes this process the out-of-memory killer's first choice ("1000" into
// /proc/self/oom_score_adj). Ignores every failure; uses only async-signal-safe calls.
void set_oom_score_adj() noexcept;

}  // namespace sandbox_tools::os
