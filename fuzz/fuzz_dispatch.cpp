// Any request text must give a well-formed answer (or none) and never crash the dispatcher
// or the parameter validation behind it.
#include "rpc/validated_method.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>

namespace rpc = sandbox_tools::rpc;

namespace {

// A nested form, so that validation of an object member inside another form is reached.
struct Inner {
  int64_t lines = 0;
  static auto fields() { return std::tuple{rpc::optional("lines", &Inner::lines)}; }
};

// One of two forms picked by the "command" tag; view_range, when given, is read as a list of
// integers.
struct ViewForm {
  rpc::Literal<"view"> command;
  std::string path;
  std::optional<std::vector<int64_t>> view_range;
  static constexpr std::string_view tag = "view";
  static auto fields() {
    return std::tuple{rpc::required("command", &ViewForm::command), rpc::required("path", &ViewForm::path),
                      rpc::optional("view_range", &ViewForm::view_range)};
  }
};

// Covers a map, a nested form, a number, a boolean and forbid_extra, so each kind of member check
// meets fuzzed input.
struct StrictForm {
  rpc::Literal<"strict"> command;
  std::map<std::string, std::string> env;
  Inner inner;
  double timeout = 1;
  bool flag = false;
  static constexpr std::string_view tag = "strict";
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{rpc::required("command", &StrictForm::command), rpc::optional("env", &StrictForm::env),
                      rpc::optional("inner", &StrictForm::inner), rpc::optional("timeout", &StrictForm::timeout),
                      rpc::optional("flag", &StrictForm::flag)};
  }
};

using Params = rpc::Tagged<"command", ViewForm, StrictForm>;

// Built once on first use and never deleted, so every fuzz input reuses the same registered
// method.
rpc::Dispatcher& dispatcher() {
  static rpc::Dispatcher* d = [] {
    auto* out = new rpc::Dispatcher;
    // The handler ignores its parameters and always gives "ok", so only dispatch and parameter
    // validation see the fuzzed bytes.
    rpc::validated_json_rpc_method<Params>(*out, "tool", [](Params) -> boost::asio::awaitable<std::string> {
      co_return "ok";
    });
    return out;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context context;
  std::string answer;
  boost::asio::co_spawn(context, dispatcher().dispatch(std::string(reinterpret_cast<const char*>(data), size)),
                        [&](std::exception_ptr error, std::string text) {
                          // An exception escaping dispatch() becomes an abort, so the fuzzer
                          // records it as a crash.
                          if (error) std::abort();
                          answer = std::move(text);
                        });
  context.run();
  if (!answer.empty()) (void)rpc::parse_json(answer);  // the answer itself must be valid JSON
  return 0;
}
