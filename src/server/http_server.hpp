// The HTTP/1.1 side of the tool server: accepts connections on its Unix socket and answers
// POST "/" with whatever the request handler makes of the body. Every connection is a
// coroutine of its own, so a slow tool call never holds up another caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace sandbox_tools::server {

// Turns a request body into the answer's body; the empty text for a notification.
using RequestHandler = std::function<boost::asio::awaitable<std::string>(std::string body)>;

// Largest request body accepted; a bigger one is answered with 413 and the connection closed.
inline constexpr std::size_t kMaxRequestBodyBytes = 256u << 20;

// Creates a listening socket at `path` with the process umask set to 0111 meanwhile, so
// that every local user may connect (file mode 0666). The umask is restored on failure too.
boost::asio::local::stream_protocol::acceptor bind_unix_socket(boost::asio::io_context& io,
                                                               const std::filesystem::path& path);

// Accepts connections forever and serves each in its own coroutine.
boost::asio::awaitable<void> serve_http(boost::asio::local::stream_protocol::acceptor acceptor,
                                        RequestHandler handler);

}  // namespace sandbox_tools::server
