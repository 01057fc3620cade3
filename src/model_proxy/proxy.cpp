/*
 * Builds the proxy's HTTP server from the kRoutes table and starts it. Each row's handler is
 * wrapped according to its on_failure mode. A kEndProcess route runs inside run_provider_handler,
 * which passes cancellation on but turns any other exception into an error report and an immediate
 * exit with status 1. A kAnswer route is called directly with the bridge. parse_port and
 * run_model_proxy_server take a port from text to a listening server.
 */
#include "model_proxy/proxy.hpp"

#include "model_proxy/chat_completions.hpp"

#include <boost/asio/error.hpp>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;

// What a failing handler does: provider endpoints end the process (the host's supervisor
// then sees the failure); other endpoints answer the failure themselves.
enum class OnFailure { kEndProcess, kAnswer };

struct ProxyRoute {
  const char* method;
  const char* pattern;
  EndpointHandler handler;
  OnFailure on_failure;
};

// Every route of the proxy, in the order of registration. Each endpoint lives in a file of
// its own and adds its row here.
const ProxyRoute kRoutes[] = {
    {"POST", "/v1/chat/completions", &chat_completions, OnFailure::kEndProcess},
};

// Only an asio operation_aborted error counts as cancellation; every other exception, including
// other system errors, does not.
bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The failure is captured inside the catch and handled after it. Cancellation is rethrown so the
// server's connection task still sees the abort instead of the process ending.
asio::awaitable<Answer> run_provider_handler(EndpointHandler handler, BridgeCall bridge, Request request) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(std::move(request), std::move(bridge));
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  handle_model_proxy_error(failure);
  // std::_Exit runs neither atexit handlers nor stdio flushing, so buffered output from the report
  // would be lost without this flush.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

// The handler is a plain function pointer, and the bridge is copied into the closure, so the route
// keeps working after the caller's bridge is gone.
RequestHandler provider_route(EndpointHandler handler, BridgeCall bridge) {
  return [handler, bridge = std::move(bridge)](Request request) {
    return run_provider_handler(handler, bridge, std::move(request));
  };
}

std::unique_ptr<AsyncHTTPServer> model_proxy_server(int port, BridgeCall bridge) {
  // An empty bridge falls back to call_bridge_model_service.
  if (!bridge) bridge = call_bridge_model_service;
  // Listens on the loopback address only, so the proxy cannot be reached from other hosts.
  auto server = std::make_unique<AsyncHTTPServer>("127.0.0.1", port);
  for (const ProxyRoute& route : kRoutes) {
    BridgeCall call = bridge;
    RequestHandler handler =
        route.on_failure == OnFailure::kEndProcess
            ? provider_route(route.handler, call)
            : RequestHandler([h = route.handler, call](Request request) { return h(std::move(request), call); });
    server->add_route(route.pattern, std::move(handler), route.method);
  }
  return server;
}

// Accepts optional surrounding white space and one sign. The 12-digit limit keeps value * 10 far
// from overflowing a long long. For example, " +8080\n" gives 8080 and "-1" gives -1, which
// run_model_proxy_server then rejects, while "", "+" and "80 80" give nullopt.
std::optional<long long> parse_port(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

asio::awaitable<void> run_model_proxy_server(long long port) {
  // Port 0 passes the check.
  if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535, got " + std::to_string(port));
  auto server = model_proxy_server(static_cast<int>(port));
  co_await server->start();
}

}  // namespace sandbox_tools::model_proxy
