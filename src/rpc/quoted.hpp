// The quoted form in which messages show names and failure texts: single quotes (double
// quotes when only single quotes occur inside), backslash escapes, printable non-ASCII kept.
#pragma once

#include <string>
#include <string_view>

namespace sandbox_tools::rpc {

std::string quoted(std::string_view text);

}  // namespace sandbox_tools::rpc
