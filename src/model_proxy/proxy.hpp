// The model proxy: its route table, the factory that builds the server with every route,
// the rule that an unexpected failure in a provider handler ends the process, and start-up.
#pragma once

#include "model_proxy/bridge.hpp"
#include "model_proxy/http_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace sandbox_tools::model_proxy {

inline constexpr int DEFAULT_PROXY_PORT = 13131;

// An endpoint's handler: the request and the bridge call it uses.
using EndpointHandler = boost::asio::awaitable<Answer> (*)(Request, BridgeCall);

// The server for 127.0.0.1:`port` with every route registered, not yet started. Without
// `bridge` the handlers use the file transport.
std::unique_ptr<AsyncHTTPServer> model_proxy_server(int port, BridgeCall bridge = {});

// Wraps a provider handler: any failure other than cancellation writes the error report
// and ends the process with status 1.
RequestHandler provider_route(EndpointHandler handler, BridgeCall bridge);

// A port number as the environment gives it: a decimal integer, white space around allowed.
std::optional<long long> parse_port(std::string_view text);

// Builds the server and serves until the process ends; a failure to start reaches the caller.
boost::asio::awaitable<void> run_model_proxy_server(long long port);

}  // namespace sandbox_tools::model_proxy
