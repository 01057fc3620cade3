// The file transport to the host-side bridge model service: one request file per call in
// requests/, and a response file with the same id polled for in responses/.
#pragma once

#include "rpc/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace sandbox_tools::model_proxy {

using rpc::Json;

inline constexpr const char* BRIDGE_MODEL_SERVICE_DIR = "/var/tmp/sandbox-services/bridge_model_service";
inline constexpr std::chrono::milliseconds BRIDGE_POLL_INTERVAL{100};

// A call to the bridge: method name and named parameters (a JSON map, in order) in, the
// response's `result` out. Handlers take it as a parameter so that tests can pass a fake.
using BridgeCall = std::function<boost::asio::awaitable<Json>(std::string method, Json params)>;

// A call that the bridge answered with an error, or with neither error nor result.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "requests" or "responses" below the service directory, which BRIDGE_MODEL_SERVICE_INSTANCE
// (read at every call) may extend by one component.
std::filesystem::path bridge_service_dir(const std::string& subdir);

// Writes requests/{id}.json as one ASCII JSON line and returns the new id.
std::string write_bridge_request(const std::string& method, const Json& params);

// Looks once for responses/{id}.json: nullopt while it is missing or not yet complete JSON,
// else the result (the file is then deleted). Throws BridgeError for an error response.
std::optional<Json> read_bridge_response(const std::string& id, const std::string& method);

// Writes the request and polls every 0.1 s, without a time limit, until the response comes.
boost::asio::awaitable<Json> call_bridge_model_service(std::string method, Json params);

// Writes "Unexpected error during model proxy call: {error}" and the trace to stderr.
void handle_model_proxy_error(std::exception_ptr error);

}  // namespace sandbox_tools::model_proxy
