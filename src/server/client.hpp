// The front end's side of the tool server: start it on demand and post a request to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sandbox_tools::server {

// Raised when the server cannot be started or reached; the text is shown on stderr.
class ServerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a probe waits for the server to accept a connection.
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};
// A whole call may take this long: the transport never cuts off a long tool call.
inline constexpr std::chrono::seconds kCallTimeLimit{360000};

// Makes sure a tool server answers on the socket, starting one if none does.
void ensure_server_is_running();

// Posts `request` to the server and gives back the answer's body, whatever its status.
std::string json_rpc_unix_call(const std::string& request);
std::string json_rpc_unix_call(const std::filesystem::path& socket, const std::string& request);

// The probe: true when something accepts a connection on `socket` within kProbeTimeout.
// A missing socket file is false without a connection attempt; a failure to look for the
// file at all (a directory we may not search) is thrown.
bool can_connect_to_socket(const std::filesystem::path& socket);

}  // namespace sandbox_tools::server
