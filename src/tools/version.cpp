/*
 * Registers two JSON-RPC methods that take no parameters. `version` returns the compiled-in
 * version text. `remote_version` reports the stored program path together with the process id. The
 * path lives in a function-local static that holds "sandbox-tools" until `set_program_path`
 * replaces it.
 */
#include "tools/version.hpp"

#include "rpc/validated_method.hpp"

#include <unistd.h>

namespace sandbox_tools::tools {
namespace {

std::string& program_path() {
  static std::string path = "sandbox-tools";
  return path;
}

}  // namespace

std::string version_text() { return SANDBOX_TOOLS_VERSION; }

void set_program_path(std::string path) { program_path() = std::move(path); }

void register_version_methods(rpc::Dispatcher& dispatcher) {
  rpc::validated_json_rpc_method<rpc::NoParams>(dispatcher, "version",
                                                [](rpc::NoParams) -> boost::asio::awaitable<std::string> {
                                                  co_return version_text();
                                                });
  rpc::validated_json_rpc_method<rpc::NoParams>(
      dispatcher, "remote_version", [](rpc::NoParams) -> boost::asio::awaitable<std::string> {
        // For example, with path "/usr/bin/x" and pid 42 the answer is "Server: /usr/bin/x (42)".
        co_return "Server: " + program_path() + " (" + std::to_string(getpid()) + ")";
      });
}

}  // namespace sandbox_tools::tools
