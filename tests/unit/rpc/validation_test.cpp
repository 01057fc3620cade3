/*
 * Exercises the declarative parameter schema, where each struct lists its members in a static
 * fields() tuple of required and optional entries. validate_params turns parsed JSON into that
 * struct or throws ValidationError, and pretty_validation_error renders the problems as dotted
 * paths under one heading, joined by newlines. Tagged picks a variant by the value of a named
 * field, OneOf accepts a value that fits exactly one form, and to_json_value writes a struct back
 * in declaration order. The last tests register handlers on a Dispatcher through
 * validated_json_rpc_method and check how results and exceptions become JSON-RPC responses.
 */
#include "rpc/validated_method.hpp"

#include "run_coroutine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace sandbox_tools::rpc {
namespace {

namespace asio = boost::asio;

// Nested schema; when "lines" is absent the member initialiser of 10 is kept, as the defaults test
// shows through Strict.
struct Limits {
  int64_t lines = 10;
  static auto fields() { return std::tuple{optional("lines", &Limits::lines)}; }
};

// Alternative of EditorLike, selected when "command" equals tag; it does not set forbid_extra, so
// an undeclared key passes, as one row of VariantsChosenByFieldValue shows.
struct ViewLike {
  Literal<"view"> command;
  std::string path;
  std::optional<std::vector<int64_t>> view_range;
  static constexpr std::string_view tag = "view";
  static auto fields() {
    return std::tuple{required("command", &ViewLike::command), required("path", &ViewLike::path),
                      optional("view_range", &ViewLike::view_range)};
  }
};

struct CreateLike {
  Literal<"create"> command;
  std::string path;
  std::string file_text;
  static constexpr std::string_view tag = "create";
  static auto fields() {
    return std::tuple{required("command", &CreateLike::command), required("path", &CreateLike::path),
                      required("file_text", &CreateLike::file_text)};
  }
};

using EditorLike = Tagged<"command", ViewLike, CreateLike>;

// Covers each member kind the validator handles; forbid_extra turns any unlisted key into a
// problem reported alongside type errors in the same message.
struct Strict {
  int64_t pid = 0;
  bool flag = false;
  double timeout = 1.5;
  std::map<std::string, std::string> env;
  Limits limits;
  // Only the listed strings are accepted, and the error lists them in declaration order.
  Literal<"a", "b"> mode;
  // A Json member takes any value as it is, nested lists and nulls included.
  Json anything;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("pid", &Strict::pid),         optional("flag", &Strict::flag),
                      optional("timeout", &Strict::timeout), optional("env", &Strict::env),
                      optional("limits", &Strict::limits),   optional("mode", &Strict::mode),
                      optional("anything", &Strict::anything)};
  }
};

struct Interact {
  std::string input;
  // name becomes the prefix of problem paths when OneOf reports why each form failed, as in
  // 'Interact.restart'.
  static constexpr std::string_view name = "Interact";
  static constexpr bool forbid_extra = true;
  static auto fields() { return std::tuple{required("input", &Interact::input)}; }
};

struct Restart {
  Literal<"yes"> restart;
  static constexpr std::string_view name = "Restart";
  static constexpr bool forbid_extra = true;
  static auto fields() { return std::tuple{required("restart", &Restart::restart)}; }
};

using EitherForm = OneOf<Interact, Restart>;

// Returns the formatted message, or "valid" when validate_params does not throw; the validated
// value itself is discarded.
template <class T>
std::string problems_of(const char* params) {
  try {
    validate_params<T>(parse_json(params));
  } catch (const ValidationError& error) {
    return pretty_validation_error(error);
  }
  return "valid";
}

TEST(Validation, ReportsLocatedProblems) {
  struct Case {
    const char* params;
    const char* expected;
  };
  // Rows show that 5.0 and true are refused where an integer is expected, that null is refused
  // even for an optional field, and that 18446744073709551615 is refused as too large for int64_t.
  const Case cases[] = {
      {R"({"pid": "5"})", "Invalid parameters: 'pid' expected an integer"},
      {R"({"pid": true})", "Invalid parameters: 'pid' expected an integer"},
      {R"({"pid": 5.0})", "Invalid parameters: 'pid' expected an integer"},
      {R"({"pid": 1, "flag": 1})", "Invalid parameters: 'flag' expected true or false"},
      {R"({"pid": 1, "timeout": "2"})", "Invalid parameters: 'timeout' expected a number"},
      {R"({})", "Invalid parameters: 'pid' field required"},
      {R"({"pid": 1, "extra": 2})",
       "Invalid parameters: 'extra' unexpected field: fields not listed are not accepted"},
      {R"({"pid": "x", "flag": null})",
       "Invalid parameters: 'pid' expected an integer\n'flag' expected true or false"},
      {R"({"pid": 1, "env": {"A": "1", "B": 2}})", "Invalid parameters: 'env.B' expected a string"},
      {R"({"pid": 1, "limits": {"lines": "many"}})", "Invalid parameters: 'limits.lines' expected an integer"},
      {R"({"pid": 1, "limits": []})", "Invalid parameters: 'limits' expected an object"},
      {R"({"pid": 1, "mode": "c"})", "Invalid parameters: 'mode' expected one of 'a', 'b'"},
      {R"({"pid": 18446744073709551615})", "Invalid parameters: 'pid' expected an integer that fits in 64 bits"},
      {"[]", "Invalid parameters: expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems_of<Strict>(c.params), c.expected) << c.params;
}

TEST(Validation, FillsDefaultsAndAcceptsExactTypes) {
  // Members absent from the JSON keep their initialisers from Strict.
  Strict s = validate_params<Strict>(parse_json(R"({"pid": 7, "mode": "b", "anything": [1, {"x": null}]})"));
  EXPECT_EQ(s.pid, 7);
  EXPECT_FALSE(s.flag);
  EXPECT_EQ(s.timeout, 1.5);
  EXPECT_EQ(s.limits.lines, 10);
  EXPECT_EQ(s.mode.value, "b");
  EXPECT_EQ(s.anything, parse_json(R"([1, {"x": null}])"));
  // An integer is accepted where a double is expected, the reverse of pid refusing 5.0.
  EXPECT_EQ(validate_params<Strict>(parse_json(R"({"pid": 1, "timeout": 3})")).timeout, 3.0);
}

TEST(Validation, VariantsChosenByFieldValue) {
  struct Case {
    const char* params;
    const char* expected;
  };
  // A list index appears in the path as a number ('view_range.1'); an unknown or non-string tag is
  // reported against the tag field with all tags listed.
  const Case cases[] = {
      {R"({"command": "view", "path": "/x", "view_range": [1, "2"]})",
       "Invalid parameters: 'view_range.1' expected an integer"},
      {R"({"command": "create", "path": "/x"})", "Invalid parameters: 'file_text' field required"},
      {R"({"command": "delete", "path": "/x"})", "Invalid parameters: 'command' expected one of 'view', 'create'"},
      {R"({"command": 3})", "Invalid parameters: 'command' expected one of 'view', 'create'"},
      {R"({"path": "/x"})", "Invalid parameters: 'command' field required"},
      {R"({"command": "view", "path": "/x", "undeclared": 1})", "valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems_of<EditorLike>(c.params), c.expected) << c.params;

  // No bounds are declared for view_range elements, so -1 is kept as given.
  auto params = validate_params<EditorLike>(parse_json(R"({"command": "view", "path": "/x", "view_range": [3, -1]})"));
  ASSERT_TRUE(std::holds_alternative<ViewLike>(params.value));
  EXPECT_EQ(std::get<ViewLike>(params.value).view_range, (std::vector<int64_t>{3, -1}));
}

TEST(Validation, ValueMustFitExactlyOneForm) {
  EXPECT_EQ(problems_of<EitherForm>(R"({"input": "ls"})"), "valid");
  EXPECT_EQ(problems_of<EitherForm>(R"({"restart": "yes"})"), "valid");
  // With both keys present, Interact refuses "restart" and Restart refuses "input", so no form
  // fits and each form's problems are listed under its name.
  EXPECT_EQ(problems_of<EitherForm>(R"({"input": "ls", "restart": "yes"})"),
            "Invalid parameters: 'Interact.restart' unexpected field: fields not listed are not accepted\n"
            "'Restart.input' unexpected field: fields not listed are not accepted");
  auto chosen = validate_params<EitherForm>(parse_json(R"({"restart": "yes"})"));
  EXPECT_TRUE(std::holds_alternative<Restart>(chosen.value));
}

// Result type: optional members write null when unset, and the vector writes as a JSON list.
struct PollLike {
  int64_t seq = 0;
  std::optional<int64_t> exit_code;
  std::optional<Limits> limits;
  std::vector<std::string> names;
  static auto fields() {
    return std::tuple{required("seq", &PollLike::seq), optional("exit_code", &PollLike::exit_code),
                      optional("limits", &PollLike::limits), optional("names", &PollLike::names)};
  }
};

TEST(ResultConversion, DeclarationOrderWithNullForUnset) {
  // Limits{4} overrides the default of 10, so "lines" writes as 4.
  PollLike result{3, std::nullopt, Limits{4}, {"a"}};
  EXPECT_EQ(write_json(to_json_value(result)), R"({"seq": 3, "exit_code": null, "limits": {"lines": 4}, "names": ["a"]})");
}

// ---- the wrapper that registers validated methods -----------------------------------

class ValidatedMethodTest : public ::testing::Test {
 protected:
  // Wraps params in a JSON-RPC 2.0 request with id 1 and runs the dispatch coroutine to completion
  // on its own io_context, returning the response text.
  std::string call(const std::string& method, const std::string& params) {
    return test_support::run_coroutine(dispatcher_.dispatch(R"({"jsonrpc": "2.0", "method": ")" + method +
                                                            R"(", "params": )" + params + R"(, "id": 1})"));
  }
  Dispatcher dispatcher_;
};

// The codes checked are -32602 for invalid params, -32099 for ToolException with its text as the
// message, and -32098 for a system_error with a multi-line trace in "data".
TEST_F(ValidatedMethodTest, MapsOutcomesToResultsAndErrors) {
  validated_json_rpc_method<Strict>(dispatcher_, "strict", [](Strict p) -> asio::awaitable<int64_t> {
    co_return p.pid * 2;
  });
  // NoParams takes no fields, and the "record" call shows that it ignores any keys sent.
  validated_json_rpc_method<NoParams>(dispatcher_, "record", [](NoParams) -> asio::awaitable<PollLike> {
    co_return PollLike{1, std::nullopt, std::nullopt, {}};
  });
  // A void handler gives a null result.
  validated_json_rpc_method<NoParams>(dispatcher_, "nothing", [](NoParams) -> asio::awaitable<void> { co_return; });
  validated_json_rpc_method<NoParams>(dispatcher_, "tool_error", [](NoParams) -> asio::awaitable<std::string> {
    throw ToolException("line one\nline two");
    // The co_return, though never reached, is what makes the lambda a coroutine; a throw alone
    // would not.
    co_return "";
  });
  validated_json_rpc_method<NoParams>(dispatcher_, "os_error", [](NoParams) -> asio::awaitable<std::string> {
    throw std::system_error(ENOENT, std::generic_category(), "can't open 'x'");
    co_return "";
  });

  EXPECT_EQ(call("strict", R"({"pid": 21})"), R"({"jsonrpc": "2.0", "result": 42, "id": 1})");
  // A key starting with an underscore gets no special treatment and is refused like any other
  // unlisted key.
  EXPECT_EQ(call("strict", R"({"pid": "21", "_run_as_user": "x"})"),
            "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32602, \"message\": \"Invalid parameters: 'pid' expected an "
            "integer\\n'_run_as_user' unexpected field: fields not listed are not accepted\"}, \"id\": 1}");
  EXPECT_EQ(call("record", R"({"ignored": 1})"),
            R"({"jsonrpc": "2.0", "result": {"seq": 1, "exit_code": null, "limits": null, "names": []}, "id": 1})");
  EXPECT_EQ(call("nothing", "{}"), R"({"jsonrpc": "2.0", "result": null, "id": 1})");
  EXPECT_EQ(call("tool_error", "{}"),
            R"({"jsonrpc": "2.0", "error": {"code": -32099, "message": "line one\nline two"}, "id": 1})");

  Json os_error = parse_json(call("os_error", "{}"))["error"];
  EXPECT_EQ(os_error["code"], -32098);
  // The message wraps the system_error text in the OSError kind with quoting; double quotes appear
  // because the text holds a single quote.
  EXPECT_EQ(os_error["message"], "OSError(\"can't open 'x': No such file or directory\")");
  std::string trace = os_error["data"].get<std::string>();
  // Only the shape of the trace is checked: more than one line, and it names the failing method.
  EXPECT_NE(trace.find('\n'), std::string::npos);
  EXPECT_NE(trace.find("os_error"), std::string::npos);
}

TEST(FailureRepr, NamesKindAndQuotesText) {
  // failure_repr maps the exception type to a kind name and quotes the text, switching to double
  // quotes when the text holds a single quote.
  EXPECT_EQ(failure_repr(std::runtime_error("boom")), "RuntimeError('boom')");
  EXPECT_EQ(failure_repr(std::out_of_range("no 'x'")), "LookupError(\"no 'x'\")");
  // GeneralError carries its kind name itself instead of having it derived from the C++ type.
  EXPECT_EQ(failure_repr(GeneralError("TimeoutError", "too slow")), "TimeoutError('too slow')");
}

}  // namespace
}  // namespace sandbox_tools::rpc
