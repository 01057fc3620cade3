// The registry of the two tool groups. The in-process group runs in the front end; the
// remote group runs in the tool server. Every process registers the methods of both.
#pragma once

#include "rpc/dispatcher.hpp"

#include <set>
#include <string>
#include <string_view>

namespace sandbox_tools::tools {

inline constexpr std::string_view kInProcessTools = "_in_process_tools";
inline constexpr std::string_view kRemoteTools = "_remote_tools";

// Tool names of a group; any other key gives the empty set.
std::set<std::string> load_tools(std::string_view group);

// The dispatcher holding every method of both groups, registered on first use.
rpc::Dispatcher& tool_dispatcher();

}  // namespace sandbox_tools::tools
