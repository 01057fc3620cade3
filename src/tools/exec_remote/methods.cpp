#include "tools/exec_remote/methods.hpp"

namespace sandbox_tools::exec_remote {

void register_methods(rpc::Dispatcher&) {}

}  // namespace sandbox_tools::exec_remote
