/*
 * Accepts TCP connections and answers one request on each. start runs the accept loop and spawns
 * handle_client as a detached task per socket. serve_request reads the request with RequestReader,
 * builds a Request with make_request, picks a handler with find_handler and writes either a plain
 * or a streamed answer. The answer_started flag is passed by reference down that path and tells
 * handle_client whether a 500 may still be written after a failure. Detached tasks use this
 * server, so it must outlive them.
 */
#include "model_proxy/http_server.hpp"

#include "model_proxy/http_text.hpp"
#include "rpc/quoted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

namespace sandbox_tools::model_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bodies nested deeper than this are not read as JSON: the writers recurse over them.
constexpr int kMaxJsonDepth = 1000;

// Counts bracket nesting outside string literals and returns true as soon as the depth passes
// kMaxJsonDepth; it does not validate the JSON. A backslash inside a string skips the next
// character, so an escaped quote does not end the string. Example: 1001 "[" in a row gives true at
// the last one, while ["[[["] only reaches depth 1.
bool json_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Formats the peer as a quoted address and a port in parentheses, or "None" when the socket
// reports no remote endpoint.
std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code error;
  auto peer = socket.remote_endpoint(error);
  if (error) return "None";
  return fmt::format("({}, {})", rpc::quoted(peer.address().to_string()), peer.port());
}

// Half-closes, then drops what the client still sends for a moment, so that closing a
// socket with unread input does not reset the connection before the answer is read.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char sink[16384];
  // Draining stops after 1 MiB (1 << 20 bytes), on a zero-byte read, on any read exception, or at
  // the one-second deadline that all reads of the loop share.
  for (size_t drained = 0; drained < (1u << 20);) {
    size_t count = 0;
    try {
      count = co_await read_some_until(socket, asio::buffer(sink), deadline);
    } catch (const std::exception&) {
      break;
    }
    if (count == 0) break;
    drained += count;
  }
  socket.close(ignored);
}

}  // namespace

// Moves every field out of `parsed`. An empty body returns before the content type is checked, so
// json and text stay unset. The content-type test is a case-sensitive prefix match, so
// "application/json; charset=utf-8" counts as JSON.
Request make_request(ParsedRequest parsed) {
  RequestTarget target = split_target(parsed.target);
  Request request;
  request.method = std::move(parsed.method);
  request.path = std::move(target.path);
  request.full_path = std::move(parsed.target);
  request.query = std::move(target.query);
  request.http_version = std::move(parsed.version);
  request.headers = std::move(parsed.headers);
  request.raw_body = std::move(parsed.body);
  if (request.raw_body.empty()) return request;

  auto type = request.headers.find("content-type");
  std::string content_type = type == request.headers.end() ? "" : type->second;
  if (content_type.starts_with("application/json")) {
    bool json_ok = false;
    try {
      // A body that is too deep, or that parse_json rejects by throwing, leaves json_ok false and
      // is kept as text decoded with replacement.
      if (!json_too_deep(request.raw_body)) {
        request.json = rpc::parse_json(request.raw_body);
        json_ok = true;
      }
    } catch (const std::exception&) {
      request.json = nullptr;
    }
    if (!json_ok) request.text = decode_utf8_replacing(request.raw_body);
  } else if (content_type.starts_with("text/")) {
    request.text = decode_utf8_replacing(request.raw_body);
  }
  return request;
}

AsyncHTTPServer::AsyncHTTPServer(std::string host, int port, HttpLimits limits)
    : host_(std::move(host)), port_(port), limits_(limits), routes_{{"GET", {}}, {"POST", {}}, {"OPTIONS", {}}} {}

void AsyncHTTPServer::add_route(const std::string& path, RequestHandler handler, const std::string& method) {
  auto routes = routes_.find(method);
  if (routes == routes_.end()) throw std::invalid_argument("Unsupported method: " + method);
  // A pattern that is registered again keeps its place in the vector, and that place decides ties
  // in find_handler.
  for (auto& [pattern, existing] : routes->second) {
    if (pattern == path) {
      existing = std::move(handler);
      return;
    }
  }
  routes->second.emplace_back(path, std::move(handler));
}

const RequestHandler* AsyncHTTPServer::find_handler(const std::string& method, const std::string& path) const {
  auto routes = routes_.find(method);
  if (routes == routes_.end()) return nullptr;
  const RequestHandler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [pattern, handler] : routes->second) {
    if (pattern == path) return &handler;
    if (pattern.empty() || pattern.back() != '*') continue;
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    if (path.starts_with(prefix) && (!best || prefix.size() > best_length)) {
      best = &handler;
      best_length = prefix.size();
    }
  }
  return best;
}

asio::awaitable<void> AsyncHTTPServer::start() {
  auto executor = co_await asio::this_coro::executor;
  tcp::endpoint endpoint(asio::ip::make_address(host_), static_cast<unsigned short>(port_));
  server_.emplace(executor);
  server_->open(endpoint.protocol());
  server_->set_option(tcp::acceptor::reuse_address(true));
  server_->bind(endpoint);
  server_->listen(4096);
  // The port is read back from the acceptor, so port 0 reports the port the system chose.
  bound_port_ = server_->local_endpoint().port();
  std::fputs(fmt::format("Server running on http://{}:{}\n", host_, bound_port_).c_str(), log_);
  std::fflush(log_);

  while (server_ && server_->is_open()) {
    auto [error, socket] = co_await server_->async_accept(kTuple);
    // stop() closes and resets the acceptor, which aborts the pending accept; these checks end the
    // loop instead of retrying.
    if (error == asio::error::operation_aborted || !server_ || !server_->is_open()) break;
    if (error) {
      // Out of descriptors, say: wait a little instead of spinning on the failure.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(executor, handle_client(std::move(socket)), asio::detached);
  }
  if (server_) {
    boost::system::error_code ignored;
    server_->close(ignored);
  }
}

// Closing aborts the accept pending in start, and the reset makes that loop's condition false.
asio::awaitable<void> AsyncHTTPServer::stop() {
  if (server_) {
    boost::system::error_code ignored;
    server_->close(ignored);
    server_.reset();
  }
  co_return;
}

// Once answer_started is true, part of an answer may already be on the wire, so no 500 is appended
// to it. Before that point, the exception's text becomes the 500 message. The access line and the
// graceful close follow on every path.
asio::awaitable<void> AsyncHTTPServer::handle_client(tcp::socket socket) {
  auto start = Clock::now();
  std::string peer = peer_text(socket);
  bool answer_started = false;
  std::optional<std::string> failure;
  try {
    co_await serve_request(socket, answer_started);
  } catch (const std::exception& error) {
    if (!answer_started) failure = error.what();
  } catch (...) {
    if (!answer_started) failure = "Unknown failure";
  }
  if (failure) {
    try {
      co_await write_within(socket, build_error_response(500, *failure, "internal_error"), limits_.write_timeout);
    } catch (const std::exception&) {
      // The client is gone or stuck; the log line and the close still follow.
    }
  }
  write_access_log(peer, start);
  co_await close_gracefully(socket);
}

// OPTIONS gets a 204 without a route lookup, and build_headers_block adds the CORS headers to it.
// Other requests are matched on the decoded path; an unknown method or path gets a JSON 404.
// Exceptions from handlers propagate to handle_client.
asio::awaitable<void> AsyncHTTPServer::serve_request(tcp::socket& socket, bool& answer_started) {
  ParsedRequest parsed;
  {
    // The read buffer goes before the handler runs: a thousand requests waiting on the
    // bridge must not keep a thousand buffers.
    RequestReader reader(socket, limits_);
    parsed = co_await reader.parse_request();
  }
  Request request = make_request(std::move(parsed));

  std::string plain;
  if (request.method == "OPTIONS") {
    plain = build_response(204, "", "text/plain", {}, "");
  } else if (const RequestHandler* handler = find_handler(request.method, request.path); !handler) {
    plain = build_error_response(404, "Path " + request.path + " not found", "not_found");
  } else {
    Answer answer = co_await (*handler)(std::move(request));
    if (answer.body_iter) {
      co_await send_streaming_response(socket, answer, answer_started);
      co_return;
    }
    plain = build_response(answer.status, answer_body_bytes(answer), answer.content_type, answer.headers,
                           answer.reason);
  }
  // Set before the write, so that a write failing partway does not lead handle_client to send a
  // second answer.
  answer_started = true;
  co_await write_within(socket, plain, limits_.write_timeout);
}

asio::awaitable<void> AsyncHTTPServer::send_streaming_response(tcp::socket& socket, Answer& answer,
                                                               bool& answer_started) {
  // The connection is closed after this one answer, and the head says so: a head saying
  // "keep-alive" makes clients pool the connection and lose the next request sent on it.
  Headers headers = {{"Cache-Control", "no-cache"}, {"Connection", "close"}};
  // Answer headers replace the defaults in place. The check matches only the exact spelling
  // "Content-Type", so any other spelling still gets the event-stream default added.
  bool has_content_type = false;
  for (const auto& [name, value] : answer.headers) {
    set_header(headers, name, value);
    has_content_type = has_content_type || name == "Content-Type";
  }
  if (!has_content_type) set_header(headers, "Content-Type", "text/event-stream; charset=utf-8");
  if (answer.chunked) set_header(headers, "Transfer-Encoding", "chunked");

  std::string head = build_headers_block(answer.status, headers, answer.reason);
  answer_started = true;
  co_await write_within(socket, head, limits_.write_timeout);

  std::string frame;
  while (auto block = co_await answer.body_iter->next()) {
    if (block->empty()) continue;  // a zero-length chunk would end the body
    if (answer.chunked) {
      // The chunk size is written in hex: a 26-byte block is sent as "1A\r\n", then the bytes,
      // then "\r\n".
      frame = fmt::format("{:X}\r\n", block->size());
      frame += *block;
      frame += "\r\n";
      co_await write_within(socket, frame, limits_.write_timeout);
    } else {
      // Without chunking, the body carries no length; its end is the connection closing.
      co_await write_within(socket, *block, limits_.write_timeout);
    }
  }
  if (answer.chunked) co_await write_within(socket, "0\r\n\r\n", limits_.write_timeout);
}

// tm_year counts from 1900 and tm_mon from 0, hence the corrections.
void AsyncHTTPServer::write_access_log(const std::string& peer, Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} - {} handled in {} ms\n",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec, peer, elapsed);
  std::fputs(line.c_str(), log_);
  std::fflush(log_);
}

}  // namespace sandbox_tools::model_proxy
