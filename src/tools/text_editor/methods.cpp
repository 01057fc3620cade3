/*
 * Registers the "text_editor" JSON-RPC method: parameters validated as TextEditorParams run
 * through a fresh TextEditor using the default history file.
 */
#include "tools/text_editor/methods.hpp"

#include "rpc/validated_method.hpp"
#include "tools/text_editor/text_editor.hpp"
#include "tools/text_editor/tool_types.hpp"

namespace sandbox_tools::text_editor {

void register_methods(rpc::Dispatcher& dispatcher) {
  rpc::validated_json_rpc_method<TextEditorParams>(
      dispatcher, "text_editor", [](TextEditorParams params) -> boost::asio::awaitable<std::string> {
        co_return TextEditor().run(params);
      });
}

}  // namespace sandbox_tools::text_editor
