/*
 * Tests the chat completions handler against a fake bridge that records each call and answers a
 * fixed completion. A valid body goes to the bridge as json_data with parallel tool calls forced
 * off. The answer is either a plain JSON body or, when streaming, an event stream built from that
 * one completion: a role delta, content and tool-call deltas, a finish event per choice, an
 * optional usage event and [DONE]. Provider errors become error bodies, and the shared helpers for
 * chunking, body checks and each provider's error shape are tested too.
 */
#include "model_proxy/chat_completions.hpp"
#include "model_proxy/provider_common.hpp"
#include "run_async.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;

// Builds a POST request whose body is already parsed as JSON, which is where chat_completions
// reads it from.
Request json_request(Json body) {
  Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.json = std::move(body);
  return request;
}

class ChatCompletionsTest : public ::testing::Test {
 protected:
  // A bridge that records its calls and answers `result_`.
  BridgeCall fake_bridge() {
    // result_ is read when the coroutine runs, so a test can change it between calls.
    return [this](std::string method, Json params) -> asio::awaitable<Json> {
      calls_.push_back({std::move(method), std::move(params)});
      co_return result_;
    };
  }

  Answer call(Json body) { return proxy_test::run_async(io_, chat_completions(json_request(std::move(body)), fake_bridge())); }

  // The events of a streamed answer, each parsed, "[DONE]" kept as the text it is.
  std::vector<Json> events(Answer& answer) {
    std::vector<Json> out;
    while (auto block = proxy_test::run_async(io_, answer.body_iter->next())) {
      EXPECT_TRUE(block->starts_with("data: ") && block->ends_with("\n\n")) << *block;
      // Each block is "data: " plus the payload plus two newlines, so the payload starts at offset
      // 6 and is 8 bytes shorter than the block.
      std::string data = block->substr(6, block->size() - 8);
      // [DONE] is not JSON, so it is kept as a JSON string.
      out.push_back(data == "[DONE]" ? Json("[DONE]") : rpc::parse_json(data));
    }
    return out;
  }

  std::vector<Json> stream_of(Json completion, Json stream_options = nullptr) {
    result_ = std::move(completion);
    Json body = {{"model", "m"}, {"messages", Json::array()}, {"stream", true}};
    // A null stream_options means the field is left out of the request body.
    if (!stream_options.is_null()) body["stream_options"] = stream_options;
    Answer answer = call(body);
    EXPECT_TRUE(answer.body_iter);
    return answer.body_iter ? events(answer) : std::vector<Json>{};
  }

  static Json deltas(const std::vector<Json>& events) {
    Json out = Json::array();
    for (const Json& e : events)
      if (e.is_object() && !e["choices"].empty()) out.push_back(e["choices"][0]["delta"]);
    return out;
  }

  asio::io_context io_;
  Json result_ = Json{{"id", "c1"}, {"object", "chat.completion"}};
  std::vector<std::pair<std::string, Json>> calls_;
};

TEST_F(ChatCompletionsTest, MissingParametersAreRefusedWithoutABridgeCall) {
  struct Case {
    Json body;
    std::string param;
  };
  // A model that is blank, not a string or null counts as missing, as does a body that is not an
  // object. The model is checked before messages.
  const Case cases[] = {
      {Json::object(), "model"},
      {{{"model", "   "}, {"messages", Json::array()}}, "model"},
      {{{"model", 5}, {"messages", Json::array()}}, "model"},
      {{{"model", nullptr}, {"messages", Json::array()}}, "model"},
      {{{"model", "gpt"}}, "messages"},
      {{{"model", "gpt"}, {"messages", nullptr}}, "messages"},
      {Json::array({1}), "model"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(rpc::write_json(answer.body),
              "{\"error\": {\"message\": \"Missing required parameter: '" + c.param +
                  "'.\", \"type\": \"invalid_request_error\", \"param\": \"" + c.param +
                  "\", \"code\": \"missing_required_parameter\"}}");
  }
  // No refused request ever reaches the bridge.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ChatCompletionsTest, BridgeGetsTheBodyWithParallelToolCallsOff) {
  Answer answer = call({{"model", "gpt"}, {"parallel_tool_calls", true}, {"messages", Json::array()}, {"stream", false}});
  call({{"model", "gpt"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].first, "generate_completions");
  // A given parallel_tool_calls keeps its place with the value false, and a missing one is added
  // at the end. Other keys keep their order.
  EXPECT_EQ(rpc::write_json(calls_[0].second),
            R"({"json_data": {"model": "gpt", "parallel_tool_calls": false, "messages": [], "stream": false}})");
  EXPECT_EQ(rpc::write_json(calls_[1].second),
            R"({"json_data": {"model": "gpt", "messages": [{"role": "user", "content": "hi"}], "parallel_tool_calls": false}})");
  EXPECT_EQ(answer.status, 200);
  // Without streaming, the bridge result is passed back unchanged as the body.
  EXPECT_EQ(answer.body, result_);
  EXPECT_FALSE(answer.body_iter);
}

TEST_F(ChatCompletionsTest, ProviderErrorsBecomeOpenAiErrorBodies) {
  struct Case {
    Json payload;
    int status;
    std::string type;
    std::string message;
  };
  // Here 503 and 529 give api_error and the other statuses invalid_request_error. A missing or
  // zero status becomes 400, and a missing or null message becomes an empty one.
  const Case cases[] = {
      {{{"status", 429}, {"message", "slow down"}}, 429, "invalid_request_error", "slow down"},
      {{{"status", 529}, {"message", "busy"}}, 529, "api_error", "busy"},
      {{{"status", 418}}, 418, "invalid_request_error", ""},
      {{{"status", 503}, {"message", nullptr}}, 503, "api_error", ""},
      {{{"message", "no status"}}, 400, "invalid_request_error", "no status"},
      {{{"status", 0}, {"message", ""}}, 400, "invalid_request_error", ""},
  };
  for (bool stream : {false, true}) {
    for (const Case& c : cases) {
      result_ = {{"__quoril_provider_error__", c.payload}};
      Answer answer = call({{"model", "gpt"}, {"messages", Json::array()}, {"stream", stream}});
      // Streaming requests also get a plain error answer, with no event stream.
      EXPECT_FALSE(answer.body_iter);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, (Json{{"error", {{"message", c.message}, {"type", c.type}, {"param", nullptr}, {"code", nullptr}}}}));
    }
  }
  // A marker value that is not an object is not treated as a provider error, so the completion
  // passes through unchanged.
  result_ = {{"__quoril_provider_error__", "just text"}};
  Answer answer = call({{"model", "gpt"}, {"messages", Json::array()}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, result_);
}

TEST_F(ChatCompletionsTest, WorkedStreamExample) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  Json usage = {{"prompt_tokens", 3}, {"completion_tokens", 25}, {"total_tokens", 28}};
  Json completion = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"created", 1700000000}, {"model", "gpt-x"},
                     {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}},
                                   {"logprobs", nullptr}, {"finish_reason", "stop"}}}},
                     {"usage", usage}};
  result_ = completion;
  // Trace: the 100 characters split into pieces of 48, 48 and 4. Six events therefore follow the
  // role event: three content pieces, the finish event, the usage event requested by
  // include_usage, and [DONE].
  Answer answer = call({{"model", "gpt"}, {"messages", Json::array()}, {"stream", true}, {"stream_options", {{"include_usage", true}}}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}}));
  EXPECT_TRUE(answer.chunked);
  // The exact first event, then the shape of the rest.
  auto first = answer.body_iter->next();
  std::optional<std::string> block = proxy_test::run_async(io_, std::move(first));
  EXPECT_EQ(*block,
            "data: {\"id\": \"chatcmpl-1\", \"object\": \"chat.completion.chunk\", \"created\": 1700000000, "
            "\"model\": \"gpt-x\", \"choices\": [{\"index\": 0, \"delta\": {\"role\": \"assistant\"}, "
            "\"finish_reason\": null}]}\n\n");
  std::vector<Json> rest = events(answer);
  ASSERT_EQ(rest.size(), 6u);
  auto choice = [](const std::string& piece) {
    return Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}});
  };
  EXPECT_EQ(rest[0]["choices"], choice(content.substr(0, 48)));
  EXPECT_EQ(rest[1]["choices"], choice(content.substr(48, 48)));
  EXPECT_EQ(rest[2]["choices"], choice(content.substr(96)));
  EXPECT_EQ(rest[3]["choices"], Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}));
  // The usage event repeats the completion's id, created and model, with an empty choices list.
  EXPECT_EQ(rest[4], (Json{{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                           {"model", "gpt-x"}, {"choices", Json::array()}, {"usage", usage}}));
  EXPECT_EQ(rest[5], "[DONE]");
}

TEST_F(ChatCompletionsTest, ToolCallsAndLegacyFunctionCalls) {
  std::string long_args = "{\"x\": \"" + std::string(490, 'y') + "\"}";
  std::string legacy_args(100, 'z');
  Json message = {{"role", "assistant"}, {"content", "ok"},
                  {"function_call", {{"name", "legacy"}, {"arguments", legacy_args}}},
                  {"tool_calls", {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "big"}, {"arguments", long_args}}}},
                                  {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "noargs"}, {"arguments", ""}}}},
                                  {{"id", "call_3"}, {"type", "function"}}}}};
  // The expected order is the role, the content, then the legacy function_call name and its
  // arguments in 48-code-point pieces. Next comes each tool call's name and then its arguments in
  // a single delta, indexed by its position in the list, and finally the finish event's empty
  // delta.
  auto events = stream_of({{"id", "c"}, {"choices", {{{"message", message}, {"finish_reason", "tool_calls"}}}}});
  auto tool = [](int k, const char* id, Json function) {
    return Json{{"tool_calls", {{{"index", k}, {"id", id}, {"type", "function"}, {"function", function}}}}};
  };
  Json expected = Json::array({
      {{"role", "assistant"}},
      {{"content", "ok"}},
      {{"function_call", {{"name", "legacy"}}}},
      {{"function_call", {{"arguments", legacy_args.substr(0, 48)}}}},
      {{"function_call", {{"arguments", legacy_args.substr(48, 48)}}}},
      {{"function_call", {{"arguments", legacy_args.substr(96)}}}},
      tool(0, "call_1", {{"name", "big"}}),
      tool(0, "call_1", {{"arguments", long_args}}),
      tool(1, "call_2", {{"name", "noargs"}}),
      tool(2, "call_3", {{"name", ""}}),
      Json::object(),
  });
  EXPECT_EQ(deltas(events), expected);
  EXPECT_EQ(events.back(), "[DONE]");
}

TEST_F(ChatCompletionsTest, ChoicesStreamInListOrderWithTheirPositions) {
  Json completion = {{"id", "c"}, {"system_fingerprint", "fp"},
                     {"choices", {{{"index", 7}, {"message", {{"content", "a"}}}, {"finish_reason", "length"}},
                                  {{"index", 9}, {"finish_reason", "stop"}}}}};
  auto events = stream_of(completion);
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::pair<int, Json>> seen;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    // system_fingerprint is copied into every event except [DONE].
    EXPECT_EQ(events[i]["system_fingerprint"], "fp");
    seen.emplace_back(events[i]["choices"][0]["index"].get<int>(), events[i]["choices"][0]["delta"]);
  }
  // Each choice is streamed whole before the next one, indexed by its position in the list rather
  // than by its own index field. A message with no role gives a null role, while a choice with no
  // message gives the assistant role.
  EXPECT_EQ(seen, (std::vector<std::pair<int, Json>>{{0, {{"role", nullptr}}},
                                                      {0, {{"content", "a"}}},
                                                      {0, Json::object()},
                                                      {1, {{"role", "assistant"}}},
                                                      {1, Json::object()}}));
  EXPECT_EQ(events[2]["choices"][0]["finish_reason"], "length");
}

TEST_F(ChatCompletionsTest, UsageChunkOnlyWhenAskedAndPresent) {
  Json with_usage = {{"id", "c"}, {"system_fingerprint", nullptr}, {"usage", {{"total_tokens", 1}}}};
  struct Case {
    Json completion;
    Json stream_options;
    size_t events;
  };
  // The usage event is sent only when include_usage is true and usage is present and not null. A
  // null system_fingerprint is not copied into it.
  const Case cases[] = {
      {with_usage, {{"include_usage", true}}, 2},
      {with_usage, nullptr, 1},
      {with_usage, {{"include_usage", false}}, 1},
      {{{"id", "c"}}, {{"include_usage", true}}, 1},
      {{{"id", "c"}, {"usage", nullptr}}, {{"include_usage", true}}, 1},
  };
  for (const Case& c : cases) {
    auto events = stream_of(c.completion, c.stream_options);
    ASSERT_EQ(events.size(), c.events) << c.completion << c.stream_options;
    EXPECT_EQ(events.back(), "[DONE]");
    if (c.events == 2) EXPECT_FALSE(events[0].contains("system_fingerprint"));
  }
}

TEST_F(ChatCompletionsTest, CompletionGivenAsJsonText) {
  // A completion given as JSON text is parsed before it is streamed.
  auto events = stream_of(R"({"id": "t", "choices": [{"message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}]})");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1]["choices"][0]["delta"], (Json{{"content", "hi"}}));
  EXPECT_EQ(events[0]["id"], "t");
}

TEST_F(ChatCompletionsTest, MalformedCompletionEndsTheStreamWithAFailure) {
  struct Case {
    Json completion;
    Json stream_options;
    size_t events_before_failure;
  };
  // Bad completions fail before the first event, and so does a stream_options that is not an
  // object. Function_call arguments that are not a string fail after the role and name events.
  const Case cases[] = {
      {"not json", nullptr, 0},
      {Json::array({1}), nullptr, 0},
      {{{"choices", "x"}}, nullptr, 0},
      {{{"choices", {1}}}, nullptr, 0},
      {{{"id", "c"}}, "yes", 0},
      {{{"choices", {{{"message", {{"role", "assistant"}, {"function_call", {{"name", "f"}, {"arguments", 5}}}}}}}}}, nullptr, 2},
  };
  for (const Case& c : cases) {
    result_ = c.completion;
    // A stream value of 1 still selects streaming.
    Json body = {{"model", "m"}, {"messages", Json::array()}, {"stream", 1}};
    if (!c.stream_options.is_null()) body["stream_options"] = c.stream_options;
    Answer answer = call(body);
    ASSERT_TRUE(answer.body_iter);
    size_t taken = 0;
    EXPECT_THROW(
        {
          while (proxy_test::run_async(io_, answer.body_iter->next())) ++taken;
        },
        std::exception)
        << c.completion;
    EXPECT_EQ(taken, c.events_before_failure) << c.completion;
  }
}

TEST(ProviderCommon, IterChunksCountsCodePoints) {
  // iter_chunks cuts at 48 code points by default, never inside a multi-byte character, and a
  // second argument sets the count.
  EXPECT_EQ(iter_chunks(std::string(100, 'a')),
            (std::vector<std::string>{std::string(48, 'a'), std::string(48, 'a'), std::string(4, 'a')}));
  EXPECT_EQ(iter_chunks(std::string(48, 'a')).size(), 1u);
  EXPECT_TRUE(iter_chunks("").empty());
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
  auto pieces = iter_chunks(accents);
  ASSERT_EQ(pieces.size(), 2u);
  // Fifty two-byte characters give 48 in the first piece, which is 96 bytes, and 2 in the second.
  EXPECT_EQ(pieces[0].size(), 96u);
  EXPECT_EQ(pieces[1], "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(iter_chunks("\xf0\x9f\x98\x80xyz", 2), (std::vector<std::string>{"\xf0\x9f\x98\x80x", "yz"}));
}

TEST(ProviderCommon, BodyAndModelChecks) {
  Request request;
  request.json = Json::array({1});
  // A body that is not a JSON object is read as an empty object.
  EXPECT_EQ(json_body(request), Json::object());
  request.json = Json{{"a", 1}};
  EXPECT_EQ(json_body(request), (Json{{"a", 1}}));
  // has_model accepts a string that is not blank once whitespace is trimmed.
  EXPECT_TRUE(has_model({{"model", " x "}}));
  for (Json body : {Json::object(), Json{{"model", ""}}, Json{{"model", "\t \n"}}, Json{{"model", {{"a", 1}}}}})
    EXPECT_FALSE(has_model(body)) << body;
  // sse_bytes leaves non-ASCII bytes as they are instead of escaping them.
  EXPECT_EQ(sse_bytes({{"t", "\xc3\xa9"}}), "data: {\"t\": \"\xc3\xa9\"}\n\n");
}

TEST(ProviderCommon, ErrorBodiesOfEachProvider) {
  struct Case {
    int status;
    std::string openai, anthropic, google;
  };
  // Each provider maps the same status in its own way. For a status with no specific mapping,
  // anthropic_error_body falls back to api_error and google_error_body to UNKNOWN.
  const Case cases[] = {
      {429, "invalid_request_error", "rate_limit_error", "RESOURCE_EXHAUSTED"},
      {529, "api_error", "overloaded_error", "UNKNOWN"},
      {418, "invalid_request_error", "api_error", "UNKNOWN"},
      {503, "api_error", "api_error", "UNAVAILABLE"},
      {413, "invalid_request_error", "request_too_large", "UNKNOWN"},
      {401, "invalid_request_error", "authentication_error", "UNAUTHENTICATED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openai_error_body(c.status, "m")["error"]["type"], c.openai);
    EXPECT_EQ(anthropic_error_body(c.status, "m"), (Json{{"type", "error"}, {"error", {{"type", c.anthropic}, {"message", "m"}}}}));
    EXPECT_EQ(google_error_body(c.status, "m"), (Json{{"error", {{"code", c.status}, {"message", "m"}, {"status", c.google}}}}));
  }
  EXPECT_EQ(rpc::write_json(anthropic_missing_param("max_tokens").body),
            R"({"type": "error", "error": {"type": "invalid_request_error", "message": "Missing required parameter: 'max_tokens'."}})");
  EXPECT_EQ(rpc::write_json(google_missing_model().body),
            R"({"error": {"code": 400, "message": "Missing required model in request path.", "status": "INVALID_ARGUMENT"}})");
}

}  // namespace
}  // namespace sandbox_tools::model_proxy
