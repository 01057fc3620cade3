// The long-lived tool server: serves POST "/" on the Unix socket and dispatches every body.
#pragma once

#include <string>

namespace sandbox_tools::server {

// Runs the tool server in this process until it is killed. `program` is argv[0].
int run_tool_server(const std::string& program);

}  // namespace sandbox_tools::server
