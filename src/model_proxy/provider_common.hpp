// What the provider-shaped endpoints share: reading the body, the `model` check, SSE
// framing, cutting texts for synthesized streams, and the provider-error convention with the
// error bodies of each provider's format.
#pragma once

#include "model_proxy/http_types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox_tools::model_proxy {

// The member by which the bridge marks a call that the real provider refused.
inline constexpr const char* PROVIDER_ERROR_KEY = "__quoril_provider_error__";
inline constexpr int DEFAULT_ERROR_STATUS = 400;

// The request's JSON body when it is a map, else an empty map.
Json json_body(const Request& request);

// True when `model` is a text with something besides white space.
bool has_model(const Json& body);

// Whether a JSON value counts as true: not null, false, 0, "", [] or {}.
bool json_truthy(const Json& value);

// One data-only SSE event: "data: {json}\n\n", non-ASCII characters as UTF-8.
std::string sse_bytes(const Json& payload);

// The pieces of `text`, `max_len` code points each except the last; none for "".
std::vector<std::string> iter_chunks(std::string_view text, size_t max_len = 48);

// The provider-error payload of a bridge result, if the result is one.
std::optional<Json> provider_error(const Json& result);
int provider_error_status(const Json& payload);
std::string provider_error_message(const Json& payload);

Json openai_error_body(int status, const std::string& message);
Json anthropic_error_body(int status, const std::string& message);
Json google_error_body(int status, const std::string& message);

Answer openai_missing_param(const std::string& param);
Answer anthropic_missing_param(const std::string& param);
Answer google_missing_model();

// A plain JSON answer.
Answer json_answer(int status, Json body);
// A 200 answer streamed as server-sent events, one block per event.
Answer event_stream_answer(std::unique_ptr<BlockProducer> producer);

}  // namespace sandbox_tools::model_proxy
