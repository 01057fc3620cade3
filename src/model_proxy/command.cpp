#include "model_proxy/command.hpp"

#include <cstdio>

namespace sandbox_tools::model_proxy {

int run_model_proxy_command() {
  std::fputs("sandbox-tools: the model proxy is not available in this build\n", stderr);
  return 1;
}

}  // namespace sandbox_tools::model_proxy
