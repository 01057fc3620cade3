// The records that pass between the proxy's HTTP server and its route handlers: the parsed
// request, and the answer a handler gives back (plain, or streamed block by block).
#pragma once

#include "rpc/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox_tools::model_proxy {

using rpc::Json;

struct Request {
  std::string method;
  std::string path;       // percent-decoded, without query and fragment
  std::string full_path;  // the request target exactly as sent
  std::map<std::string, std::vector<std::string>> query;
  std::string http_version;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string raw_body;
  Json json;                        // parsed body for a JSON content type, else null
  std::optional<std::string> text;  // body as text when it is not (valid) JSON
};

// Answer headers in order; a header without a value is left out of the head.
using Headers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The body of a streamed answer. The server asks for the next block only after the
// previous one was flushed, and destroys the producer when the answer ends early.
class BlockProducer {
 public:
  virtual ~BlockProducer() = default;
  // The next block, or nullopt at the end of the body.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Answer {
  int status = 200;
  // Plain answers: null is an empty body, a map is sent as JSON text, a string as its
  // bytes; any other kind fails the request.
  Json body;
  std::optional<std::string> bytes;  // raw bytes, sent instead of `body` when set
  std::string content_type = "application/json; charset=utf-8";
  Headers headers;
  std::string reason;  // empty: the registered phrase of `status`
  // Streamed answers: set when the body is produced while it is being sent.
  std::unique_ptr<BlockProducer> body_iter;
  bool chunked = true;
};

using RequestHandler = std::function<boost::asio::awaitable<Answer>(Request)>;

}  // namespace sandbox_tools::model_proxy
