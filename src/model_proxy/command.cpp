#include "model_proxy/command.hpp"

#include "model_proxy/proxy.hpp"
#include "rpc/errors.hpp"
#include "rpc/quoted.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sandbox_tools::model_proxy {
namespace {

// A proxy that cannot serve ends at once, so that whatever supervises it sees the failure.
[[noreturn]] void report_start_failure(std::exception_ptr error) {
  std::string message = rpc::failure_text(error);
  std::string report = "Unexpected error running model proxy: " + message + "\n" +
                       rpc::failure_trace(error, "model proxy start-up");
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int run_model_proxy_command() {
  // Clients that go away mid-answer must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  const char* raw_port = std::getenv("BRIDGE_MODEL_SERVICE_PORT");
  std::string port_text = raw_port ? raw_port : std::to_string(DEFAULT_PROXY_PORT);
  std::optional<long long> port = parse_port(port_text);
  if (!port) {
    std::fputs(("sandbox-tools: BRIDGE_MODEL_SERVICE_PORT must be a decimal integer, got " +
                rpc::quoted(port_text) + "\n").c_str(), stderr);
    return 1;
  }

  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_model_proxy_server(*port), [](std::exception_ptr error) {
    if (error) report_start_failure(error);
  });
  io.run();
  return 0;
}

}  // namespace sandbox_tools::model_proxy
