// Registration of tool methods: strict validation of the named parameters against a record,
// conversion of what the handler gives back, and the mapping of its failures to errors.
#pragma once

#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/validation.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <exception>
#include <string>

namespace sandbox_tools::rpc {

// The parameter record of methods without parameters; it accepts any named parameters.
struct NoParams {
  static auto fields() { return std::tuple{}; }
};

inline constexpr int kInvalidParameters = -32602;
inline constexpr int kToolError = -32099;
inline constexpr int kGeneralError = -32098;

// The error for a general failure: "{kind}({quoted text})" with the trace as data.
MethodError general_failure_error(std::exception_ptr error, const std::exception& what, const std::string& method);

template <class Result>
Json handler_result_to_json(const Result& result) {
  if constexpr (std::is_same_v<Result, std::string>) return Json(result);
  else if constexpr (Record<Result>) return to_json_value(result);
  else if constexpr (std::integral<Result>) return Json(static_cast<int64_t>(result));
  else static_assert(sizeof(Result) == 0, "a handler gives back a text, a result record or an integer");
}

// Validates `params` against `Params`, runs `handler` and converts its outcome.
template <class Params, class Handler>
boost::asio::awaitable<MethodOutcome> with_validated_rpc_method_params(const std::string& name, Handler& handler,
                                                                       Json params) {
  Params validated;
  try {
    validated = validate_params<Params>(params);
  } catch (const ValidationError& error) {
    co_return MethodError{kInvalidParameters, pretty_validation_error(error), std::nullopt};
  }
  using Result = typename decltype(handler(std::move(validated)))::value_type;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Result>) {
      co_await handler(std::move(validated));
      co_return Json(nullptr);
    } else {
      Result result = co_await handler(std::move(validated));
      co_return handler_result_to_json(result);
    }
  } catch (const ToolException& error) {
    co_return MethodError{kToolError, error.message(), std::nullopt};
  } catch (const std::exception& error) {
    co_return general_failure_error(std::current_exception(), error, name);
  }
}

// Registers `handler` under `name`; `handler` is callable as awaitable<R>(Params) where R is
// std::string, a result record, an integer type or void.
template <class Params, class Handler>
void validated_json_rpc_method(Dispatcher& dispatcher, const std::string& name, Handler handler) {
  dispatcher.add(name, [name, handler = std::move(handler)](Json params) mutable -> boost::asio::awaitable<MethodOutcome> {
    return with_validated_rpc_method_params<Params>(name, handler, std::move(params));
  });
}

}  // namespace sandbox_tools::rpc
