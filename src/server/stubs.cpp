// Placeholder until the tool server lands: remote calls fail with a clear message.
#include "server/client.hpp"
#include "server/tool_server.hpp"

namespace sandbox_tools::server {

int run_tool_server(const std::string&) { throw ServerUnavailable("the tool server is not available in this build"); }
void ensure_server_is_running() { throw ServerUnavailable("the tool server is not available in this build"); }
std::string json_rpc_unix_call(const std::string&) {
  throw ServerUnavailable("the tool server is not available in this build");
}

}  // namespace sandbox_tools::server
