/*
 * Turns one JSON-RPC text into its answer text. dispatch parses the message and checks its shape,
 * then passes a single request to call_one, or spawns one call_one per batch member on the
 * caller's executor and gathers their answers in a shared BatchState. call_one finds the method in
 * the map that add fills and turns its outcome, or the exception it throws, into a response
 * object. Notifications give no response.
 */
#include "rpc/dispatcher.hpp"

#include "rpc/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>

namespace sandbox_tools::rpc {
namespace asio = boost::asio;

namespace {

Json error_response(int code, const std::string& message, const std::optional<Json>& data, const Json& id) {
  Json error = {{"code", code}, {"message", message}};
  if (data) error["data"] = *data;
  return Json{{"jsonrpc", "2.0"}, {"error", std::move(error)}, {"id", id}};
}

Json success_response(Json result, const Json& id) {
  return Json{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
}

// Checks shape only; whether the method exists and whether params are named is left to call_one,
// so those faults get -32601 or -32602 with the request's own id.
bool is_valid_request(const Json& request) {
  if (!request.is_object()) return false;
  auto version = request.find("jsonrpc");
  if (version == request.end() || *version != "2.0") return false;
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return false;
  auto params = request.find("params");
  if (params != request.end() && !(params->is_array() || params->is_object() || params->is_null())) return false;
  auto id = request.find("id");
  if (id != request.end() && !(id->is_string() || id->is_number() || id->is_null())) return false;
  return true;
}

bool is_valid_message(const Json& value) {
  if (!value.is_array()) return is_valid_request(value);
  // An empty batch is invalid, and one bad member makes the whole batch invalid, so it gets a
  // single -32600 answer instead of one error per member.
  if (value.empty()) return false;
  for (const auto& member : value)
    if (!is_valid_request(member)) return false;
  return true;
}

void log_failure(std::exception_ptr error, const std::string& context) {
  std::string text = failure_trace(error, context);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Results of a batch's members, filled as they finish; shared with the member tasks so that
// nothing they touch can go away before they end.
struct BatchState {
  // The timer never expires on its own; the last member to finish wakes the waiting dispatch by
  // calling cancel().
  explicit BatchState(asio::any_io_executor executor, size_t count)
      : results(count), remaining(count), done(executor, asio::steady_timer::time_point::max()) {}
  std::vector<std::optional<Json>> results;
  size_t remaining;
  // Holds an exception that a member task escaped with; dispatch rethrows it once every member has
  // ended.
  std::exception_ptr failure;
  asio::steady_timer done;
};

}  // namespace

void Dispatcher::add(const std::string& name, Method method) { methods_[name] = std::move(method); }

asio::awaitable<std::optional<Json>> Dispatcher::call_one(const Json& request) const {
  const std::string& name = request["method"].get_ref<const std::string&>();
  // A request without an "id" key is a notification: it still runs, but respond drops whatever it
  // yields.
  bool is_notification = !request.contains("id");
  Json id = is_notification ? Json(nullptr) : request["id"];

  auto respond = [&](Json response) -> std::optional<Json> {
    if (is_notification) return std::nullopt;
    return response;
  };

  auto method = methods_.find(name);
  if (method == methods_.end()) co_return respond(error_response(-32601, "Method not found", Json(name), id));

  // Absent or null params and an empty array all reach the method as an empty object; only a
  // non-empty array is refused.
  Json params = Json::object();
  if (auto given = request.find("params"); given != request.end()) {
    if (given->is_object()) {
      params = *given;
    } else if (given->is_array() && !given->empty()) {
      co_return respond(error_response(-32602, "Invalid params",
                                       Json("positional parameters are not supported; pass parameters by name"), id));
    }
  }

  MethodOutcome outcome;
  std::exception_ptr failure;
  // An exception escaping the method becomes -32603 with its text as data and is logged with its
  // nested chain; a MethodError the method returns is passed on without logging.
  try {
    outcome = co_await method->second(std::move(params));
  } catch (const std::exception& error) {
    failure = std::current_exception();
    outcome = MethodError{-32603, "Internal error", Json(error.what())};
  } catch (...) {
    failure = std::current_exception();
    outcome = MethodError{-32603, "Internal error", Json("unknown failure")};
  }
  if (failure) log_failure(failure, "method " + name);

  if (auto* error = std::get_if<MethodError>(&outcome))
    co_return respond(error_response(error->code, error->message, error->data, id));
  co_return respond(success_response(std::move(std::get<Json>(outcome)), id));
}

asio::awaitable<std::string> Dispatcher::dispatch(std::string text) const {
  Json message;
  try {
    message = parse_json(text);
  } catch (const Json::exception& error) {  // a syntax fault, or a number too large to hold
    co_return write_json(error_response(-32700, "Parse error", Json(error.what()), nullptr));
  }
  // Parse and shape faults carry a null id, because no request id can be trusted yet.
  if (!is_valid_message(message))
    co_return write_json(
        error_response(-32600, "Invalid request", Json("The request failed schema validation"), nullptr));

  std::exception_ptr failure;
  std::string answer;
  try {
    if (!message.is_array()) {
      std::optional<Json> response = co_await call_one(message);
      co_return response ? write_json(*response) : std::string();
    }
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<BatchState>(executor, message.size());
    // Every completion handler holds the batch and the state by shared_ptr, so the request each
    // call_one refers to stays alive until that member ends.
    auto batch = std::make_shared<Json>(std::move(message));
    for (size_t i = 0; i < batch->size(); ++i) {
      // results[i] keeps each answer at its request's position, so the reply array follows request
      // order, not finishing order.
      asio::co_spawn(executor, call_one((*batch)[i]),
                     [state, batch, i](std::exception_ptr error, std::optional<Json> response) {
                       if (error) state->failure = error;
                       else state->results[i] = std::move(response);
                       if (--state->remaining == 0) state->done.cancel();
                     });
    }
    // The wait is skipped when every member has already finished; as_tuple keeps the
    // operation_aborted result of cancel() from throwing.
    if (state->remaining > 0) co_await state->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // An std::exception from any member discards the partial results and becomes one -32000 answer
    // with a null id.
    if (state->failure) std::rethrow_exception(state->failure);

    Json responses = Json::array();
    for (auto& response : state->results)
      if (response) responses.push_back(std::move(*response));
    if (!responses.empty()) answer = write_json(responses);
  } catch (const std::exception& error) {
    failure = std::current_exception();
    answer = write_json(error_response(-32000, "Server error", Json(error.what()), nullptr));
  }
  if (failure) log_failure(failure, "dispatch");
  co_return answer;
}

// Makes the same checks as is_valid_request, except that "id" is not examined and batches are
// refused, with one message per fault; for example "jsonrpc": "1.0" throws "Invalid JSON-RPC
// request: 'jsonrpc' must be the string "2.0"".
std::string check_envelope(std::string_view text) {
  Json value;
  try {
    value = parse_json(text);
  } catch (const Json::exception& error) {
    throw std::invalid_argument(std::string("Invalid JSON-RPC request: ") + error.what());
  }
  if (!value.is_object()) throw std::invalid_argument("Invalid JSON-RPC request: expected a JSON object");
  auto version = value.find("jsonrpc");
  if (version == value.end()) throw std::invalid_argument("Invalid JSON-RPC request: 'jsonrpc' field required");
  if (*version != "2.0") throw std::invalid_argument("Invalid JSON-RPC request: 'jsonrpc' must be the string \"2.0\"");
  auto method = value.find("method");
  if (method == value.end()) throw std::invalid_argument("Invalid JSON-RPC request: 'method' field required");
  if (!method->is_string()) throw std::invalid_argument("Invalid JSON-RPC request: 'method' must be a string");
  auto params = value.find("params");
  if (params != value.end() && !(params->is_array() || params->is_object() || params->is_null()))
    throw std::invalid_argument("Invalid JSON-RPC request: 'params' must be an array, an object or null");
  return method->get<std::string>();
}

}  // namespace sandbox_tools::rpc
