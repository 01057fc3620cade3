// The front end's side of the tool server: start it on demand and post a request to it.
#pragma once

#include <stdexcept>
#include <string>

namespace sandbox_tools::server {

// Raised when the server cannot be started or reached; the text is shown on stderr.
class ServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure a tool server answers on the socket, starting one if none does.
void ensure_server_is_running();

// Posts `request` to the server and gives back the answer's body, whatever its status.
std::string json_rpc_unix_call(const std::string& request);

}  // namespace sandbox_tools::server
