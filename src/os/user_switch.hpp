// Running work as another user: the whole process (front end) or a child between fork
// and exec (tool server).
#pragma once

#include <string>

namespace sandbox_tools::os {

bool is_current_user(const std::string& username);

// Home directory of `username` from the user database; throws when the user is missing.
std::string get_home_dir(const std::string& username);

// Switches the whole process to `username` (initgroups, setgid, setuid); throws
// std::runtime_error with the user-facing message on failure.
void switch_user(const std::string& username);

}  // namespace sandbox_tools::os
