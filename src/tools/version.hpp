// `version` (answered by the front end) and `remote_version` (answered by the tool server,
// naming its program and process id, so a caller can tell one server from the next).
#pragma once

#include "rpc/dispatcher.hpp"

#include <string>

namespace sandbox_tools::tools {

std::string version_text();

// Sets the program path that `remote_version` reports (the process's first argument).
void set_program_path(std::string path);

void register_version_methods(rpc::Dispatcher& dispatcher);

}  // namespace sandbox_tools::tools
