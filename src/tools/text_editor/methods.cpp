#include "tools/text_editor/methods.hpp"

namespace sandbox_tools::text_editor {

void register_methods(rpc::Dispatcher&) {}

}  // namespace sandbox_tools::text_editor
