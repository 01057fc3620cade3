// Placeholder until user switching lands.
#include "os/user_switch.hpp"

#include <stdexcept>

namespace sandbox_tools::os {

bool is_current_user(const std::string&) { return false; }
std::string get_home_dir(const std::string&) { throw std::runtime_error("user switching is not available yet"); }
void switch_user(const std::string&) { throw std::runtime_error("user switching is not available yet"); }

}  // namespace sandbox_tools::os
