// AsyncHTTPServer: the model proxy's small HTTP/1.1 server on a loopback TCP port. One
// request per connection, each connection a task of its own; routes by exact path or by
// the longest "*" prefix; CORS headers on every answer, OPTIONS answered by the server.
#pragma once

#include "model_proxy/http_reader.hpp"
#include "model_proxy/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox_tools::model_proxy {

class AsyncHTTPServer {
 public:
  // Patterns in the order of registration, each with its handler.
  using RouteMap = std::vector<std::pair<std::string, RequestHandler>>;
  using MethodRoutes = std::map<std::string, RouteMap>;

  explicit AsyncHTTPServer(std::string host = "127.0.0.1", int port = 8000, HttpLimits limits = {});

  // Registers `handler` for `path` and `method` ("GET", "POST" or "OPTIONS"); a pattern
  // registered again for the same method keeps its place and gets the new handler.
  void add_route(const std::string& path, RequestHandler handler, const std::string& method = "GET");

  // add_route as a wrapper to apply to a handler, which it gives back.
  auto route(std::string path, std::string method = "GET") {
    return [this, path = std::move(path), method = std::move(method)](RequestHandler handler) {
      add_route(path, handler, method);
      return handler;
    };
  }

  // Listens, prints the start line and serves until the task is cancelled. A failure to
  // listen reaches the caller.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

  // The handler for `method` and the decoded `path`, or null.
  const RequestHandler* find_handler(const std::string& method, const std::string& path) const;

  // The port actually listened on (useful with port 0), 0 before listening.
  int bound_port() const { return bound_port_; }
  const std::string& host() const { return host_; }
  // Where the start line and the access log go; standard output by default.
  void set_log(std::FILE* log) { log_ = log; }

 private:
  boost::asio::awaitable<void> handle_client(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve_request(boost::asio::ip::tcp::socket& socket, bool& answer_started);
  boost::asio::awaitable<void> send_streaming_response(boost::asio::ip::tcp::socket& socket, Answer& answer,
                                                       bool& answer_started);
  void write_access_log(const std::string& peer, Clock::time_point start);

  std::string host_;
  int port_;
  HttpLimits limits_;
  MethodRoutes routes_;
  std::optional<boost::asio::ip::tcp::acceptor> server_;
  int bound_port_ = 0;
  std::FILE* log_ = stdout;
};

// The request record for a parsed request: decoded path and query, and `json` or `text`
// filled according to the content type.
Request make_request(ParsedRequest parsed);

}  // namespace sandbox_tools::model_proxy
