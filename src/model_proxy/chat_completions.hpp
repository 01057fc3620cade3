// POST /v1/chat/completions: the Chat Completions API, answered by one "generate_completions"
// bridge call, with the chunk stream synthesized from the complete completion on request.
#pragma once

#include "model_proxy/bridge.hpp"
#include "model_proxy/generator.hpp"
#include "model_proxy/http_types.hpp"

#include <boost/asio/awaitable.hpp>

namespace sandbox_tools::model_proxy {

boost::asio::awaitable<Answer> chat_completions(Request request, BridgeCall bridge);

// The SSE events of a streamed answer, built from the complete completion (a map, or JSON
// text of one) and the request's `stream_options`. Throws, mid-stream, on a malformed
// completion.
Generator<std::string> chat_completion_stream(Json result, Json stream_options);

}  // namespace sandbox_tools::model_proxy
