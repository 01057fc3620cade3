#include "server/tool_server.hpp"

#include "server/http_server.hpp"
#include "server/paths.hpp"
#include "tools/load_tools.hpp"
#include "tools/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sandbox_tools::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Root keeps its server to itself; any other user's server is open to every local user.
void prepare_server_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("Cannot create the directory {}: {}", dir.native(), std::strerror(errno)));
  mode_t mode = ::getuid() == 0 ? 0700 : 0777;
  if (::chmod(dir.c_str(), mode) != 0)
    throw std::runtime_error(
        fmt::format("Cannot set the permissions of {} to {:o}: {}", dir.native(), mode, std::strerror(errno)));
}

void remove_socket_file(const fs::path& socket) {
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(fmt::format("Cannot remove the old socket {}: {}", socket.native(), std::strerror(errno)));
}

// Runs until the process is killed; throws when the server cannot be set up.
void serve_until_killed(const std::string& program) {
  tools::set_program_path(program);
  // A caller that hangs up before its answer must cost us a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  tools::load_tools(tools::kRemoteTools);
  rpc::Dispatcher& dispatcher = tools::tool_dispatcher();

  fs::path dir = server_dir();
  prepare_server_dir(dir);
  fs::path socket = socket_path(dir);
  remove_socket_file(socket);

  asio::io_context io(1);
  auto acceptor = bind_unix_socket(io, socket);
  RequestHandler dispatch = [&dispatcher](std::string body) { return dispatcher.dispatch(std::move(body)); };
  asio::co_spawn(io, serve_http(std::move(acceptor), std::move(dispatch)), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
}

}  // namespace

int run_tool_server(const std::string& program) {
  // The front end that started us shows the end of our standard error when we exit.
  try {
    serve_until_killed(program);
  } catch (const std::exception& error) {
    fmt::print(stderr, "The tool server cannot run: {}\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace sandbox_tools::server
