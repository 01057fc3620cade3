// Entry of the `model_proxy` command.
#pragma once

namespace sandbox_tools::model_proxy {

// Runs the proxy until it is killed or ends on an unexpected failure; the exit status.
int run_model_proxy_command();

}  // namespace sandbox_tools::model_proxy
