/*
 * Maps the two group keys to their tool names, and builds the shared dispatcher on the first call
 * to tool_dispatcher, registering the version, text editor and background job methods; that
 * dispatcher is heap-allocated and never freed.
 */
#include "tools/load_tools.hpp"

#include "tools/exec_remote/methods.hpp"
#include "tools/text_editor/methods.hpp"
#include "tools/version.hpp"

namespace sandbox_tools::tools {

std::set<std::string> load_tools(std::string_view group) {
  if (group == kInProcessTools) return {"text_editor", "version"};
  if (group == kRemoteTools) return {"bash_session", "exec_remote", "mcp", "remote_version"};
  return {};
}

rpc::Dispatcher& tool_dispatcher() {
  static rpc::Dispatcher* dispatcher = [] {
    auto* d = new rpc::Dispatcher;
    register_version_methods(*d);
    text_editor::register_methods(*d);
    exec_remote::register_methods(*d);
    return d;
  }();
  return *dispatcher;
}

}  // namespace sandbox_tools::tools
