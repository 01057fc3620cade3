/*
 * Serves HTTP/1.1 on a Unix socket. serve_http accepts in a loop and spawns serve_connection per
 * connection, which reads requests one at a time, passes each to answer and writes the response
 * while keep-alive holds. answer checks the target, the method and the charset, converting Latin-1
 * to UTF-8, before awaiting the handler; a handler exception becomes a logged 500. A request that
 * fails to parse goes to refuse, which sends 400 or 413 unless the peer has left. bind_unix_socket
 * creates the listening socket under a temporary umask.
 */
#include "server/http_server.hpp"

#include "rpc/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace sandbox_tools::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Completion token that returns errors as values instead of throwing, so every await below checks
// its error code itself.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Sets the process umask for its scope and restores the old one on destruction, exceptions
// included. The umask is process-wide, so other threads creating files meanwhile get the same
// mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t previous_;
};

void log_failure(std::exception_ptr failure, const std::string& context) {
  fmt::print(stderr, "{}", rpc::failure_trace(failure, context));
  std::fflush(stderr);
}

// Builds a complete plain-text response, with Content-Length set by prepare_payload.
Response text_answer(http::status status, unsigned version, bool keep_alive, std::string text) {
  Response response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(keep_alive);
  response.body() = std::move(text);
  response.prepare_payload();
  return response;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::string value = lower(content_type);
  auto at = value.find("charset=");
  if (at == std::string::npos) return "";
  // The 8 skips "charset=". For `application/json; Charset="UTF-8" ; x=y` this leaves `"utf-8" ;
  // x=y`, which the next lines cut at ';' and trim to utf-8.
  std::string charset = value.substr(at + 8);
  charset = charset.substr(0, charset.find(';'));
  // Double quotes are trimmed together with spaces, so quoted and unquoted charsets compare alike.
  auto not_space = [](unsigned char c) { return !std::isspace(c) && c != '"'; };
  charset.erase(charset.begin(), std::find_if(charset.begin(), charset.end(), not_space));
  charset.erase(std::find_if(charset.rbegin(), charset.rend(), not_space).base(), charset.end());
  return charset;
}

// The body as UTF-8 text (taken out of the request), or nothing when its declared character
// set is not one we read.
std::optional<std::string> take_body_text(Request& request) {
  std::string charset = charset_of(request[http::field::content_type]);
  // UTF-8, ASCII or no charset at all: the bytes are passed on as they are, without checking them.
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii")
    return std::move(request.body());
  // Any other charset is refused, which answer turns into 415.
  if (charset != "iso-8859-1" && charset != "latin-1" && charset != "latin1") return std::nullopt;
  std::string text;
  text.reserve(request.body().size());
  // Each Latin-1 byte is the code point of the same number; bytes from 0x80 up become two UTF-8
  // bytes, for example 0xE9 becomes 0xC3 0xA9.
  for (unsigned char c : request.body()) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

asio::awaitable<Response> answer(Request& request, const RequestHandler& handler) {
  std::string_view target = request.target();
  // The query string is ignored and only the path "/" is served, so "/?x=1" is accepted and "/rpc"
  // gets 404.
  if (target.substr(0, target.find('?')) != "/")
    co_return text_answer(http::status::not_found, request.version(), request.keep_alive(), "404: Not Found");
  if (request.method() != http::verb::post) {
    Response response = text_answer(http::status::method_not_allowed, request.version(), request.keep_alive(),
                                    "405: Method Not Allowed");
    response.set(http::field::allow, "POST");
    co_return response;
  }
  // The body is moved out of the request, so request.body() must not be used after this.
  std::optional<std::string> text = take_body_text(request);
  if (!text)
    co_return text_answer(http::status::unsupported_media_type, request.version(), request.keep_alive(),
                          "415: Unsupported Media Type");
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.keep_alive(request.keep_alive());
  try {
    // Awaited inline, so this connection waits for the handler while other connections keep being
    // served.
    response.body() = co_await handler(std::move(*text));
  } catch (const std::exception&) {
    log_failure(std::current_exception(), "a request to the tool server");
    // keep_alive is false, so serve_connection closes the connection after sending the 500.
    co_return text_answer(http::status::internal_server_error, request.version(), false,
                          "500: Internal Server Error");
  }
  response.prepare_payload();
  co_return response;
}

// Answers a request that could not be read as HTTP, then the connection is closed.
asio::awaitable<void> refuse(Local::socket& socket, const beast::error_code& error) {
  // Only HTTP parse errors get an answer. Errors of another category, such as socket errors, and
  // end_of_stream or partial_message mean the peer has gone.
  if (error.category() != http::make_error_code(http::error::end_of_stream).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message)
    co_return;  // the peer went away; there is nobody to answer
  bool too_large = error == http::error::body_limit;
  Response response = text_answer(too_large ? http::status::payload_too_large : http::status::bad_request, 11, false,
                                  too_large ? "413: Request Entity Too Large" : "400: Bad Request");
  // A write error is ignored, since the connection is closed next in any case.
  co_await http::async_write(socket, response, kUseTuple);
}

asio::awaitable<void> serve_connection(Local::socket socket, RequestHandler handler) {
  beast::flat_buffer buffer;
  for (;;) {
    // A new parser for each request, since one parser reads one message. The buffer lives across
    // requests, so bytes already read for the next pipelined request are kept.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBodyBytes);
    auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, parser, kUseTuple);
    if (read_error) {
      co_await refuse(socket, read_error);
      break;
    }
    Response response = co_await answer(parser.get(), handler);
    auto [write_error, written] = co_await http::async_write(socket, response, kUseTuple);
    // Stops after a failed write or when the response does not keep the connection alive.
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  // Sends end-of-stream to the peer; the socket itself closes when the coroutine ends.
  socket.shutdown(Local::socket::shutdown_send, ignored);
}

}  // namespace

Local::acceptor bind_unix_socket(asio::io_context& io, const std::filesystem::path& path) {
  Local::acceptor acceptor(io);
  beast::error_code error;
  {
    // The guarded scope covers opening and binding, which creates the socket file; listen runs
    // after the old umask is back.
    UmaskGuard umask_guard(0111);
    // Checked inside the scope, so the guard's destructor restores the umask when this throws.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path))
      throw std::runtime_error(fmt::format("Cannot bind the socket {}: the path is too long", path.native()));
    Local::endpoint endpoint(path.native());
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
  }
  // The longest queue the system allows, so bursts of connecting clients wait instead of being
  // refused.
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error(fmt::format("Cannot bind the socket {}: {}", path.native(), error.message()));
  return acceptor;
}

asio::awaitable<void> serve_http(Local::acceptor acceptor, RequestHandler handler) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    // The acceptor was closed or its wait cancelled, which ends the accept loop.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Usually out of descriptors: wait for connections to finish instead of spinning.
      fmt::print(stderr, "Cannot accept a connection: {}\n", error.message());
      // A short pause before accepting again, so a persistent error does not become a busy loop.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Each connection gets its own copy of the handler. An exception escaping a connection is
    // logged and does not stop the accept loop.
    asio::co_spawn(executor, serve_connection(std::move(socket), handler), [](std::exception_ptr failure) {
      if (failure) log_failure(failure, "a connection of the tool server");
    });
  }
}

}  // namespace sandbox_tools::server
