/*
 * Drives the JSON-RPC dispatcher with request text and compares the exact answer text it returns.
 * The fixture registers echo, fail, fail_with_data, throw and sleep methods. Only echo and fail
 * count their runs in calls_, which shows whether a request reached a method at all. Each dispatch
 * call runs the dispatcher's coroutine to completion through run_coroutine, so the tests stay
 * synchronous. The last test covers check_envelope, which validates a single request's shape and
 * returns its method name.
 */
#include "rpc/dispatcher.hpp"

#include "run_coroutine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace sandbox_tools::rpc {
namespace {

namespace asio = boost::asio;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    dispatcher_.add("echo", [this](Json params) -> asio::awaitable<MethodOutcome> {
      ++calls_;
      // The method answers with the params it was given, so tests can see how they were bound.
      co_return Json(params);
    });
    dispatcher_.add("fail", [this](Json) -> asio::awaitable<MethodOutcome> {
      ++calls_;
      co_return MethodError{-32099, "tool says no", std::nullopt};
    });
    dispatcher_.add("fail_with_data", [](Json) -> asio::awaitable<MethodOutcome> {
      co_return MethodError{-32098, "RuntimeError('x')", Json("trace\nlines")};
    });
    dispatcher_.add("throw", [](Json) -> asio::awaitable<MethodOutcome> {
      // The co_return after the throw makes the lambda a coroutine, so the exception surfaces
      // while the dispatcher awaits the method rather than when the method is called.
      throw std::runtime_error("escaped");
      co_return Json();
    });
    // Sleeps for the number of milliseconds in "ms", then answers with it.
    dispatcher_.add("sleep", [](Json params) -> asio::awaitable<MethodOutcome> {
      // params["ms"] must be an integer, and the timer runs on the coroutine's own executor.
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(params["ms"].get<int>()));
      co_await timer.async_wait(asio::use_awaitable);
      co_return Json(params["ms"]);
    });
  }

  std::string dispatch(const std::string& text) { return test_support::run_coroutine(dispatcher_.dispatch(text)); }

  Dispatcher dispatcher_;
  int calls_ = 0;
};

TEST_F(DispatcherTest, AnswersEachProtocolErrorRow) {
  struct Case {
    const char* name;
    std::string request;
    std::string expected_prefix;
  };
  // The last row uses a j delimiter because its text contains )" which would end a plain raw
  // string; the wrong-version row shows that an invalid-request answer has a null id even when the
  // request carried one.
  const Case cases[] = {
      {"empty text", "", R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error", "data": ")"},
      {"not JSON", "{nope", R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error", "data": ")"},
      {"number out of range", R"({"jsonrpc": "2.0", "method": "echo", "id": 1e999})",
       R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "Parse error", "data": ")"},
      {"not an object", "42",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request", "data": "The request failed schema validation"}, "id": null})"},
      {"wrong version", R"({"jsonrpc": "1.0", "method": "echo", "id": 1})",
       R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request", "data": "The request failed schema validation"}, "id": null})"},
      {"method not a string", R"({"jsonrpc": "2.0", "method": 5, "id": 1})", R"({"jsonrpc": "2.0", "error": {"code": -32600)"},
      {"params a string", R"({"jsonrpc": "2.0", "method": "echo", "params": "x", "id": 1})",
       R"({"jsonrpc": "2.0", "error": {"code": -32600)"},
      {"id an object", R"({"jsonrpc": "2.0", "method": "echo", "id": {}})", R"({"jsonrpc": "2.0", "error": {"code": -32600)"},
      {"unknown method", R"({"jsonrpc": "2.0", "method": "nope", "id": 7})",
       R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found", "data": "nope"}, "id": 7})"},
      {"positional params", R"({"jsonrpc": "2.0", "method": "echo", "params": ["a"], "id": "x"})",
       R"({"jsonrpc": "2.0", "error": {"code": -32602, "message": "Invalid params", "data": ")"},
      {"escaped failure", R"({"jsonrpc": "2.0", "method": "throw", "id": 3})",
       R"({"jsonrpc": "2.0", "error": {"code": -32603, "message": "Internal error", "data": "escaped"}, "id": 3})"},
      {"method error without data", R"({"jsonrpc": "2.0", "method": "fail", "id": 4})",
       R"({"jsonrpc": "2.0", "error": {"code": -32099, "message": "tool says no"}, "id": 4})"},
      {"method error with data", R"({"jsonrpc": "2.0", "method": "fail_with_data", "id": 5})",
       R"j({"jsonrpc": "2.0", "error": {"code": -32098, "message": "RuntimeError('x')", "data": "trace\nlines"}, "id": 5})j"},
  };
  for (const auto& c : cases) {
    std::string answer = dispatch(c.request);
    // Parse errors carry varying text in data, so only a prefix is compared; rows whose expected
    // text ends in '}' are full answers and must match exactly.
    EXPECT_EQ(answer.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.name << ": " << answer;
    if (c.expected_prefix.back() == '}') EXPECT_EQ(answer, c.expected_prefix) << c.name;
  }
}

TEST_F(DispatcherTest, ParseErrorHasNullId) {
  // A truncated object is a parse error, and its id is null because no id could be read.
  Json answer = parse_json(dispatch("{\"jsonrpc\": "));
  EXPECT_TRUE(answer["id"].is_null());
  EXPECT_TRUE(answer["error"]["data"].is_string());
}

TEST_F(DispatcherTest, BindsParametersByName) {
  // Named params keep their order; an empty array and missing params both reach the method as an
  // empty object, and a null id still gets an answer.
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "echo", "params": {"b": 2, "a": 1}, "id": 1})"),
            R"({"jsonrpc": "2.0", "result": {"b": 2, "a": 1}, "id": 1})");
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "echo", "params": [], "id": 1})"),
            R"({"jsonrpc": "2.0", "result": {}, "id": 1})");
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "echo", "id": null})"),
            R"({"jsonrpc": "2.0", "result": {}, "id": null})");
}

TEST_F(DispatcherTest, PositionalParametersDoNotCallTheMethod) {
  // A non-empty array is rejected with Invalid params before echo runs.
  dispatch(R"({"jsonrpc": "2.0", "method": "echo", "params": ["a"], "id": 1})");
  EXPECT_EQ(calls_, 0);
}

TEST_F(DispatcherTest, NotificationsGetNoAnswerButRun) {
  // Requests without an id get an empty answer even when the method fails or does not exist;
  // calls_ is 2 because only echo and fail ran.
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "echo", "params": {}})"), "");
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "fail"})"), "");
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "missing"})"), "");
  EXPECT_EQ(calls_, 2);
}

TEST_F(DispatcherTest, BatchKeepsRequestOrderWhileMembersRunConcurrently) {
  // The first member finishes last; answers still come in request order.
  std::string answer = dispatch(
      R"([{"jsonrpc": "2.0", "method": "sleep", "params": {"ms": 50}, "id": 1},)"
      R"( {"jsonrpc": "2.0", "method": "sleep", "params": {"ms": 1}, "id": 2},)"
      R"( {"jsonrpc": "2.0", "method": "echo", "params": {"x": 1}}])");
  // The 50 ms member is still answered first, and the notification member has no entry in the
  // array.
  EXPECT_EQ(answer, R"([{"jsonrpc": "2.0", "result": 50, "id": 1}, {"jsonrpc": "2.0", "result": 1, "id": 2}])");
  EXPECT_EQ(calls_, 1);
}

TEST_F(DispatcherTest, BatchEdgeCases) {
  EXPECT_EQ(dispatch(R"([{"jsonrpc": "2.0", "method": "echo"}, {"jsonrpc": "2.0", "method": "fail"}])"), "");
  // One member without jsonrpc turns the whole batch into a single Invalid request answer with a
  // null id instead of an array.
  EXPECT_EQ(dispatch(R"([{"jsonrpc": "2.0", "method": "echo", "id": 1}, {"method": "echo", "id": 2}])"),
            R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request", "data": "The request failed schema validation"}, "id": null})");
  EXPECT_EQ(calls_, 2);  // both notifications ran; the malformed batch ran nothing
  // An empty batch is also an Invalid request.
  EXPECT_EQ(dispatch("[]"),
            R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request", "data": "The request failed schema validation"}, "id": null})");
}

TEST_F(DispatcherTest, AnswersAreAsciiOnly) {
  EXPECT_EQ(dispatch(R"({"jsonrpc": "2.0", "method": "echo", "params": {"t": "é😀"}, "id": "ü"})"),
            R"({"jsonrpc": "2.0", "result": {"t": "\u00e9\ud83d\ude00"}, "id": "\u00fc"})");
}

TEST(CheckEnvelope, AcceptsRequestsAndNotificationsOnly) {
  // An object id is accepted here though dispatch rejects it in the protocol-error rows, and extra
  // members are ignored.
  EXPECT_EQ(check_envelope(R"({"jsonrpc": "2.0", "method": "m", "id": {"odd": true}})"), "m");
  EXPECT_EQ(check_envelope(R"({"jsonrpc": "2.0", "method": "m", "params": null})"), "m");
  EXPECT_EQ(check_envelope(R"({"jsonrpc": "2.0", "method": "m", "params": [1], "extra": 1})"), "m");
  for (const char* bad : {"", "   ", "nope", "[]", "1e999", R"([{"jsonrpc": "2.0", "method": "m", "id": 1}])",
                          R"({"jsonrpc": 2.0, "method": "m"})", R"({"jsonrpc": "2.0"})",
                          R"({"jsonrpc": "2.0", "method": 1})", R"({"jsonrpc": "2.0", "method": "m", "params": 3})"}) {
    // Blank text, non-JSON, out-of-range numbers, arrays including batches, a numeric jsonrpc, a
    // missing or non-string method and scalar params all throw invalid_argument.
    EXPECT_THROW(check_envelope(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace sandbox_tools::rpc
