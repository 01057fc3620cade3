/*
 * The handler forwards the request body to one "generate_completions" bridge call with parallel
 * tool calls turned off. It answers with the bridge's result as JSON, with an OpenAI-style error,
 * or, when streaming was asked for, with server-sent events from chat_completion_stream. That
 * generator replays the finished completion as chunks: per choice a role, the content pieces, any
 * function call and tool calls, and a finish chunk. An optional usage chunk and the [DONE] marker
 * follow.
 */
#include "model_proxy/chat_completions.hpp"

#include "model_proxy/provider_common.hpp"

#include <stdexcept>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;

// Copies the member; only a missing key gives the fallback, while a present null stays null.
Json member(const Json& map, const char* key, Json fallback = nullptr) {
  auto it = map.find(key);
  return it == map.end() ? std::move(fallback) : *it;
}

Json completion_map(Json result) {
  // The bridge may hand back the completion as JSON text; text that parses to a non-map still
  // fails the next check.
  if (result.is_string()) result = rpc::parse_json(result.get<std::string>());
  if (!result.is_object()) throw std::runtime_error("The completion is not a JSON object");
  return result;
}

bool usage_requested(const Json& stream_options) {
  // A falsy value means no usage chunk; a truthy value that is not a map throws.
  if (!json_truthy(stream_options)) return false;
  if (!stream_options.is_object()) throw std::runtime_error("stream_options is not a map");
  return json_truthy(member(stream_options, "include_usage"));
}

// A member that must be a map (or absent, null or empty); nullopt for the empty cases.
std::optional<Json> optional_map(const Json& owner, const char* key) {
  Json value = member(owner, key);
  if (!json_truthy(value)) return std::nullopt;
  if (!value.is_object()) throw std::runtime_error(std::string(key) + " is not a map");
  return value;
}

// An `arguments` member: absent and null read as "", anything but a text fails.
std::string arguments_text(const Json& function) {
  Json arguments = member(function, "arguments", "");
  if (arguments.is_null()) return "";
  if (!arguments.is_string()) throw std::runtime_error("arguments is not a text");
  return arguments.get<std::string>();
}

// Copies id, created, model and system_fingerprint once, so every chunk repeats the same identity.
class ChunkWriter {
 public:
  explicit ChunkWriter(const Json& completion)
      : id_(member(completion, "id")),
        created_(member(completion, "created")),
        model_(member(completion, "model")),
        fingerprint_(member(completion, "system_fingerprint")) {}

  std::string choice(size_t index, Json delta, Json finish_reason = nullptr) const {
    Json entry = Json::object();
    entry["index"] = index;
    entry["delta"] = std::move(delta);
    entry["finish_reason"] = std::move(finish_reason);
    Json choices = Json::array();
    choices.push_back(std::move(entry));
    return sse_bytes(chunk(std::move(choices)));
  }

  std::string usage(Json usage) const {
    // The usage chunk carries an empty choices list.
    Json out = chunk(Json::array());
    out["usage"] = std::move(usage);
    return sse_bytes(out);
  }

 private:
  Json chunk(Json choices) const {
    Json out = Json::object();
    out["id"] = id_;
    out["object"] = "chat.completion.chunk";
    out["created"] = created_;
    out["model"] = model_;
    out["choices"] = std::move(choices);
    // A missing or null fingerprint is left out rather than written as null.
    if (!fingerprint_.is_null()) out["system_fingerprint"] = fingerprint_;
    return out;
  }

  Json id_, created_, model_, fingerprint_;
};

Json single(const char* key, Json value) {
  Json out = Json::object();
  out[key] = std::move(value);
  return out;
}

Json tool_call_delta(size_t index, const Json& call, const char* key, Json value) {
  Json entry = Json::object();
  entry["index"] = index;
  // Every delta of a call repeats its id and type, null when the call has none.
  entry["id"] = member(call, "id");
  entry["type"] = member(call, "type");
  entry["function"] = single(key, std::move(value));
  Json calls = Json::array();
  calls.push_back(std::move(entry));
  return single("tool_calls", std::move(calls));
}

}  // namespace

// Events are built into named locals before each co_yield: g++ 12 mishandles temporaries
// that live across a suspension inside a co_yield expression.
Generator<std::string> chat_completion_stream(Json result, Json stream_options) {
  // The generator starts suspended, so these checks throw only when the first event is pulled, not
  // when chat_completion_stream is called.
  Json completion = completion_map(std::move(result));
  bool include_usage = usage_requested(stream_options);
  Json choices = member(completion, "choices", Json::array());
  if (!choices.is_array()) throw std::runtime_error("choices is not a list");
  ChunkWriter writer(completion);
  std::string event;

  for (size_t i = 0; i < choices.size(); ++i) {
    const Json& choice = choices[i];
    if (!choice.is_object()) throw std::runtime_error("A choice is not a map");
    std::optional<Json> message = optional_map(choice, "message");

    // Without a message map the role defaults to "assistant", and no content or call events
    // follow.
    event = writer.choice(i, single("role", message ? member(*message, "role") : Json("assistant")));
    co_yield std::move(event);
    if (message) {
      Json content = member(*message, "content");
      std::vector<std::string> pieces;
      // Content that is not text, such as null, yields no content events.
      if (content.is_string()) pieces = iter_chunks(content.get_ref<const std::string&>());
      for (size_t p = 0; p < pieces.size(); ++p) {
        event = writer.choice(i, single("content", std::move(pieces[p])));
        co_yield std::move(event);
      }

      std::optional<Json> call = optional_map(*message, "function_call");
      if (call) {
        // A call without a name gets "" here, and its arguments follow in pieces from iter_chunks.
        event = writer.choice(i, single("function_call", single("name", member(*call, "name", ""))));
        co_yield std::move(event);
        pieces = iter_chunks(arguments_text(*call));
        for (size_t p = 0; p < pieces.size(); ++p) {
          event = writer.choice(i, single("function_call", single("arguments", std::move(pieces[p]))));
          co_yield std::move(event);
        }
      }

      Json tool_calls = member(*message, "tool_calls");
      if (json_truthy(tool_calls) && !tool_calls.is_array()) throw std::runtime_error("tool_calls is not a list");
      // The truthiness check ends the loop at once for an absent, null or empty list.
      for (size_t k = 0; json_truthy(tool_calls) && k < tool_calls.size(); ++k) {
        const Json& tool_call = tool_calls[k];
        if (!tool_call.is_object()) throw std::runtime_error("A tool call is not a map");
        Json function = optional_map(tool_call, "function").value_or(Json::object());
        event = writer.choice(i, tool_call_delta(k, tool_call, "name", member(function, "name", "")));
        co_yield std::move(event);
        std::string arguments = arguments_text(function);
        // Empty arguments produce no arguments event for that call.
        if (!arguments.empty()) {
          event = writer.choice(i, tool_call_delta(k, tool_call, "arguments", std::move(arguments)));
          co_yield std::move(event);
        }
      }
    }
    // Closes the choice with an empty delta and its finish_reason, null when absent.
    event = writer.choice(i, Json::object(), member(choice, "finish_reason"));
    co_yield std::move(event);
  }

  Json usage = member(completion, "usage");
  // Usage is sent only when the request asked for it and the completion has a truthy usage.
  if (include_usage && json_truthy(usage)) {
    event = writer.usage(usage);
    co_yield std::move(event);
  }
  event = "data: [DONE]\n\n";
  co_yield std::move(event);
}

asio::awaitable<Answer> chat_completions(Request request, BridgeCall bridge) {
  Json body = json_body(request);
  // Checked before any bridge call, so a request lacking model or messages costs no bridge round
  // trip.
  if (!has_model(body)) co_return openai_missing_param("model");
  if (member(body, "messages").is_null()) co_return openai_missing_param("messages");
  bool stream = json_truthy(member(body, "stream"));
  // Forced to false before forwarding, whatever the client sent.
  body["parallel_tool_calls"] = false;
  // Read before body is moved into params below.
  Json stream_options = member(body, "stream_options");

  Json params = Json::object();
  params["json_data"] = std::move(body);
  Json result = co_await bridge("generate_completions", std::move(params));

  if (auto payload = provider_error(result)) {
    int status = provider_error_status(*payload);
    co_return json_answer(status, openai_error_body(status, provider_error_message(*payload)));
  }
  if (!stream) co_return json_answer(200, std::move(result));
  // Events are pulled one at a time through GeneratorProducer, so a malformed completion fails
  // only as its events are pulled.
  co_return event_stream_answer(
      std::make_unique<GeneratorProducer>(chat_completion_stream(std::move(result), std::move(stream_options))));
}

}  // namespace sandbox_tools::model_proxy
