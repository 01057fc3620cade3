/*
 * Helpers shared by the provider-shaped endpoints: reading the JSON body, checking `model`,
 * framing server-sent events, and splitting text into pieces of a fixed number of code points.
 * They also handle the provider-error convention in three provider formats: provider_error finds
 * the payload in a bridge result, provider_error_status and provider_error_message read its two
 * fields, and the *_error_body builders take those two values and give the body that json_answer
 * wraps into an Answer.
 */
#include "model_proxy/provider_common.hpp"

#include "rpc/utf8.hpp"

#include <cmath>

namespace sandbox_tools::model_proxy {

// An array, a scalar or the null that a non-JSON body leaves all come back as an empty object, so
// callers can use find on the result without checking its type first.
Json json_body(const Request& request) { return request.json.is_object() ? request.json : Json::object(); }

bool has_model(const Json& body) {
  auto model = body.find("model");
  if (model == body.end() || !model->is_string()) return false;
  // A blank or empty text fails; for example "  " is rejected and " m " is accepted, because only
  // one character besides white space is needed.
  return model->get_ref<const std::string&>().find_first_not_of(" \t\n\r\v\f") != std::string::npos;
}

// The default branch covers the remaining kinds, such as binary values, which count as false.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
  }
}

// A data-only event with no event or id line; the blank line that ends it is the two newlines.
std::string sse_bytes(const Json& payload) {
  std::string out = "data: ";
  rpc::append_json(out, payload, false);
  out += "\n\n";
  return out;
}

// Counts code points by stepping over each UTF-8 sequence, so a piece never splits a character.
// With max_len 2, "héllo" gives "hé" (3 bytes), "ll" and "o". With max_len 0 the counter never
// matches, so the whole text comes back as one piece.
std::vector<std::string> iter_chunks(std::string_view text, size_t max_len) {
  std::vector<std::string> pieces;
  size_t start = 0, count = 0, pos = 0;
  while (pos < text.size()) {
    pos += rpc::decode_utf8_at(text, pos).length;
    if (++count == max_len) {
      pieces.emplace_back(text.substr(start, pos - start));
      start = pos;
      count = 0;
    }
  }
  // The tail shorter than max_len; for an empty text the loop never runs and no piece is added.
  if (pos > start) pieces.emplace_back(text.substr(start));
  return pieces;
}

// Only an object result with an object under the marker key counts; a string or number under the
// key does not.
std::optional<Json> provider_error(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto payload = result.find(PROVIDER_ERROR_KEY);
  if (payload == result.end() || !payload->is_object()) return std::nullopt;
  return *payload;
}

int provider_error_status(const Json& payload) {
  auto status = payload.find("status");
  // Only whole numbers are statuses; anything else is treated as if no status were given.
  if (status == payload.end() || !status->is_number()) return DEFAULT_ERROR_STATUS;
  double value = status->get<double>();
  // For example 429 or 429.0 gives 429, while 404.5, 0 and 1000 all fall back to the default
  // status.
  if (value != std::floor(value) || value < 1 || value > 999) return DEFAULT_ERROR_STATUS;
  return static_cast<int>(value);
}

std::string provider_error_message(const Json& payload) {
  auto message = payload.find("message");
  if (message == payload.end() || message->is_null()) return "";
  if (message->is_string()) return message->get<std::string>();
  // A string is used as it is; any other truthy value is sent as its JSON text, and falsy ones
  // such as 0, false or [] give an empty message.
  return json_truthy(*message) ? rpc::write_json(*message, false) : "";
}

Json openai_error_body(int status, const std::string& message) {
  // Every 4xx status counts as a request error and every other status as an API error; param and
  // code are always null.
  const char* type = status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

Json anthropic_error_body(int status, const std::string& message) {
  const char* type = "api_error";
  // Statuses not listed, such as 422 or 500, keep the generic type.
  switch (status) {
    case 400: type = "invalid_request_error"; break;
    case 401: type = "authentication_error"; break;
    case 403: type = "permission_error"; break;
    case 404: type = "not_found_error"; break;
    case 413: type = "request_too_large"; break;
    case 429: type = "rate_limit_error"; break;
    case 529: type = "overloaded_error"; break;
  }
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

Json google_error_body(int status, const std::string& message) {
  const char* name = "UNKNOWN";
  // Statuses not listed give "UNKNOWN", while `code` always carries the numeric status itself.
  switch (status) {
    case 400: name = "INVALID_ARGUMENT"; break;
    case 401: name = "UNAUTHENTICATED"; break;
    case 403: name = "PERMISSION_DENIED"; break;
    case 404: name = "NOT_FOUND"; break;
    case 429: name = "RESOURCE_EXHAUSTED"; break;
    case 500: name = "INTERNAL"; break;
    case 503: name = "UNAVAILABLE"; break;
    case 504: name = "DEADLINE_EXCEEDED"; break;
  }
  return {{"error", {{"code", status}, {"message", message}, {"status", name}}}};
}

Answer json_answer(int status, Json body) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

Answer openai_missing_param(const std::string& param) {
  return json_answer(400, {{"error",
                            {{"message", "Missing required parameter: '" + param + "'."},
                             {"type", "invalid_request_error"},
                             {"param", param},
                             {"code", "missing_required_parameter"}}}});
}

Answer anthropic_missing_param(const std::string& param) {
  return json_answer(400, {{"type", "error"},
                           {"error",
                            {{"type", "invalid_request_error"},
                             {"message", "Missing required parameter: '" + param + "'."}}}});
}

// Takes no parameter name, because this format carries the model in the request path rather than
// in the body.
Answer google_missing_model() {
  return json_answer(400, {{"error",
                            {{"code", 400},
                             {"message", "Missing required model in request path."},
                             {"status", "INVALID_ARGUMENT"}}}});
}

// The status stays at the Answer default of 200. Each block the producer yields is one event, so
// it should already be framed, for example by sse_bytes.
Answer event_stream_answer(std::unique_ptr<BlockProducer> producer) {
  Answer answer;
  answer.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
  answer.body_iter = std::move(producer);
  answer.chunked = true;
  return answer;
}

}  // namespace sandbox_tools::model_proxy
