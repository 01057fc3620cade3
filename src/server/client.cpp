/*
 * Sends one JSON-RPC request to the tool server as an HTTP/1.1 POST over a Unix socket and returns
 * the response body. It also probes whether anything accepts connections on a socket.
 * json_rpc_unix_call runs post_request as a coroutine on a private single-threaded io_context and
 * blocks until it ends, then turns Boost system errors into ServerUnavailable.
 * can_connect_to_socket uses plain POSIX calls instead, bounded by kProbeTimeout.
 */
#include "server/client.hpp"

#include "server/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace sandbox_tools::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;

asio::awaitable<std::string> post_request(Stream& stream, Local::endpoint endpoint, const std::string& text) {
  // One absolute deadline, set again before each step, so that kCallTimeLimit bounds connect,
  // write and read together rather than each step.
  auto deadline = std::chrono::steady_clock::now() + kCallTimeLimit;
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoint, asio::use_awaitable);

  // 11 selects HTTP/1.1.
  http::request<http::string_body> request{http::verb::post, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  request.body() = text;
  request.prepare_payload();
  stream.expires_at(deadline);
  co_await http::async_write(stream, request, asio::use_awaitable);

  // The answer comes from our own server, so its size is bounded by what a tool hands out.
  // Room for 64 KiB reads: a poll answer can hold megabytes, and small reads cost a system
  // call and a timer reset each.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::string_body> parser;
  // Removes the parser's default body size limit, so large answers are read in full.
  parser.body_limit(boost::none);
  stream.expires_at(deadline);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  // The status is not checked; the body is returned for any status.
  co_return std::move(parser.get().body());
}

}  // namespace

bool can_connect_to_socket(const std::filesystem::path& socket) {
  if (!std::filesystem::exists(socket)) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero. The address was zero-filled, so copying the
  // path without its zero still terminates it.
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A blocking connect on a Unix socket waits for room in the listen queue for at most the
  // send time-out, which makes it the probe's time-out.
  timeval timeout{kProbeTimeout.count() / 1000, (kProbeTimeout.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Refusal, a time-out or any other error gives false; a failed setsockopt is not checked.
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string json_rpc_unix_call(const std::filesystem::path& socket, const std::string& request) {
  if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
    throw ServerUnavailable(fmt::format("Cannot reach the tool server: the socket path {} is too long", socket.native()));
  // A concurrency hint of 1, since only this thread runs the context.
  asio::io_context io(1);
  Stream stream(io);
  std::optional<std::string> body;
  std::exception_ptr failure;
  asio::co_spawn(io, post_request(stream, Local::endpoint(socket.native()), request),
                 [&](std::exception_ptr error, std::string answer) {
                   failure = error;
                   body = std::move(answer);
                 });
  // Returns once the coroutine and its completion handler have run, because nothing else was
  // queued.
  io.run();
  if (!failure) return std::move(*body);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    // The stream reports its deadline as beast's timeout error.
    if (error.code() == beast::error::timeout)
      throw ServerUnavailable(fmt::format("The tool server at {} did not answer within {} seconds", socket.native(),
                                          kCallTimeLimit.count()));
    throw ServerUnavailable(fmt::format("The call to the tool server at {} failed: {}", socket.native(),
                                        error.code().message()));
  }
}

// Uses the default socket location given by socket_path().
std::string json_rpc_unix_call(const std::string& request) { return json_rpc_unix_call(socket_path(), request); }

}  // namespace sandbox_tools::server
