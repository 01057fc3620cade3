// JSON-RPC method of the text editor tool.
#pragma once

#include "rpc/dispatcher.hpp"

namespace sandbox_tools::text_editor {

void register_methods(rpc::Dispatcher& dispatcher);

}  // namespace sandbox_tools::text_editor
