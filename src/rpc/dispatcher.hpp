// JSON-RPC 2.0 dispatch: request text in, response text out. Batch members run
// concurrently on the caller's event loop; methods take named parameters only.
#pragma once

#include "rpc/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace sandbox_tools::rpc {

struct MethodError {
  int code = 0;
  std::string message;
  std::optional<Json> data;
};

// What a method gives back: a result value or an error object.
using MethodOutcome = std::variant<Json, MethodError>;

// A method receives its named parameters as a JSON object (empty when none were given).
using Method = std::function<boost::asio::awaitable<MethodOutcome>(Json params)>;

class Dispatcher {
 public:
  void add(const std::string& name, Method method);
  bool has(const std::string& name) const { return methods_.count(name) != 0; }

  // Dispatches one request text (a request, a notification or a batch); the empty text
  // means that nothing is to be answered.
  boost::asio::awaitable<std::string> dispatch(std::string text) const;

 private:
  boost::asio::awaitable<std::optional<Json>> call_one(const Json& request) const;

  std::map<std::string, Method, std::less<>> methods_;
};

// Checks the envelope that the front end validates before routing: an object with
// "jsonrpc" exactly "2.0", a string "method", and "params" an array, object or null.
// Returns the method name, or throws std::invalid_argument describing the fault.
std::string check_envelope(std::string_view text);

}  // namespace sandbox_tools::rpc
