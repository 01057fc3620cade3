// JSON-RPC methods of the background job tool.
#pragma once

#include "rpc/dispatcher.hpp"

namespace sandbox_tools::exec_remote {

void register_methods(rpc::Dispatcher& dispatcher);

}  // namespace sandbox_tools::exec_remote
