/*
 * Tests the async HTTP server by sending raw bytes over a loopback socket and checking the exact
 * answer bytes, the recorded request and the log file. The HttpServerTest fixture owns one
 * io_context, a server created on first use and bound to a port the OS picks, and a temporary log
 * file. with_client runs a blocking client on its own thread while the test thread drives the
 * event loop. Handlers therefore run on the test thread and can write last_ and calls_ directly.
 * Every answer closes the connection, so clients simply read to the end. The last two tests check
 * route lookup and the target and phrase helpers without any socket.
 */
#include "model_proxy/http_server.hpp"
#include "model_proxy/http_text.hpp"
#include "model_proxy/provider_common.hpp"
#include "raw_client.hpp"
#include "support/wait_until.inl"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;
using proxy_test::parse_answer;
using proxy_test::RawConnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Yields the given blocks, then fails with "producer broke" when `fail_at_end` is set.
class ListProducer : public BlockProducer {
 public:
  // fail_at_end defaults to false, so the producer normally just ends after its last block.
  ListProducer(std::vector<std::string> blocks, bool fail_at_end = false)
      : blocks_(std::move(blocks)), fail_at_end_(fail_at_end) {}
  // Each call hands out the next block in order. Empty strings are yielded like any other block,
  // and the chunked-writer test shows they produce no chunk. After the last block it either throws
  // or returns nullopt, which marks the end of the stream.
  asio::awaitable<std::optional<std::string>> next() override {
    if (next_ < blocks_.size()) co_return blocks_[next_++];
    if (fail_at_end_) throw std::runtime_error("producer broke");
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> blocks_;
  // Index of the next block to yield; it only ever grows.
  size_t next_ = 0;
  bool fail_at_end_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Spawns stop() first and runs the loop for up to two seconds, so coroutines that still
  // reference the server finish before it is destroyed. restart() is needed because earlier run
  // calls may have left io_ stopped. The log is closed last because the server writes to it until
  // it is reset.
  ~HttpServerTest() override {
    // Stop listening and let the remaining tasks end while the server still exists.
    if (server_) asio::co_spawn(io_, server_->stop(), asio::detached);
    io_.restart();
    io_.run_for(std::chrono::seconds(2));
    server_.reset();
    if (log_) std::fclose(log_);
  }

  // limits only take effect on the first call that creates the server, so tests that need custom
  // limits must call server(limits) before record_at or with_client.
  AsyncHTTPServer& server(HttpLimits limits = {}) {
    if (!server_) {
      // Port 0 lets the OS choose a free port; the real one is read later through bound_port().
      server_ = std::make_unique<AsyncHTTPServer>("127.0.0.1", 0, limits);
      server_->set_log(log_);
    }
    return *server_;
  }

  // Registers a POST and GET handler at `path` that records the request and answers `answer`.
  void record_at(const std::string& path, std::function<Answer()> answer = [] { return json_answer(200, {{"ok", true}}); }) {
    // answer is called once per request, so each request gets a fresh Answer. This matters when
    // the Answer owns a unique_ptr producer.
    RequestHandler handler = [this, answer](Request request) -> asio::awaitable<Answer> {
      last_ = std::move(request);
      ++calls_;
      co_return answer();
    };
    // Routes are registered per method. Registering the same path again replaces the handler, so
    // calling record_at inside a loop swaps the answer for each case.
    server().add_route(path, handler, "POST");
    server().add_route(path, handler, "GET");
  }

  // Runs `client` on a thread of its own while this thread runs the server's event loop.
  std::string with_client(const std::function<std::string(RawConnection&)>& client) {
    // A bound port of 0 means the server has not started. Binding happens inside the spawned
    // start(), so the loop is polled until the port appears.
    if (server().bound_port() == 0) {
      asio::co_spawn(io_, server().start(), asio::detached);
      while (server().bound_port() == 0) io_.poll_one();
    }
    // Atomic because the client thread writes it while this thread polls it.
    std::atomic<bool> done = false;
    std::string result;
    std::thread thread([&] {
      RawConnection connection(server().bound_port());
      result = client(connection);
      done = true;
    });
    while (!done) io_.run_one_for(std::chrono::milliseconds(5));
    thread.join();
    io_.poll();  // let the connection's task write its log line
    return result;
  }

  // Sends without shutting down the write side, relying on the server to close the connection
  // after its single answer.
  std::string roundtrip(const std::string& bytes) {
    return with_client([&](RawConnection& c) {
      c.send(bytes);
      return c.read_to_end();
    });
  }

  // The flush makes buffered server writes visible, and the rewind makes the read cover the whole
  // log so far.
  std::string log_text() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, log_)) text.append(buffer, n);
    return text;
  }

  asio::io_context io_;
  // tmpfile removes the file by itself once it is closed.
  std::FILE* log_ = std::tmpfile();
  std::unique_ptr<AsyncHTTPServer> server_;
  // Copy of the most recent request a record_at handler saw; calls_ counts how many requests
  // reached it.
  Request last_;
  int calls_ = 0;
};

// Reads error.message from the JSON body that the server's error answers carry.
std::string error_message(const std::string& raw) {
  auto body = rpc::parse_json(parse_answer(raw).body);
  return body["error"]["message"].get<std::string>();
}

TEST_F(HttpServerTest, PlainAnswerHeadersComeInTheirOrder) {
  record_at("/x", [] {
    Answer answer = json_answer(200, {{"a", "é"}});
    answer.headers = {{"X-Extra", "1"}, {"Skipped", std::nullopt}};
    return answer;
  });
  auto answer = parse_answer(roundtrip("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(answer.header_names(),
              ElementsAre("Date", "Server", "Content-Type", "Content-Length", "Connection", "X-Extra",
                          "Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                          "Access-Control-Allow-Methods", "Access-Control-Max-Age"));
  EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(answer.header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, OpenAI-Organization, OpenAI-Beta");
  EXPECT_EQ(answer.header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(answer.body, "{\"a\": \"\\u00e9\"}");
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
  // Matches the IMF-fixdate form, for example "Tue, 04 Mar 2025 10:00:00 GMT".
  EXPECT_TRUE(std::regex_match(answer.header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
}

// A handler header with exactly the same name replaces the default in place. A different spelling
// such as "content-type" is added after Connection as a separate header. An empty default body
// gives Content-Length 0.
TEST_F(HttpServerTest, HandlerHeadersReplaceOnlyTheSameSpelling) {
  record_at("/x", [] {
    Answer answer;
    answer.status = 202;
    answer.headers = {{"Content-Type", "text/plain"}, {"content-type", "text/other"}};
    return answer;
  });
  auto answer = parse_answer(roundtrip("GET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 202 Accepted");
  EXPECT_THAT(answer.header_names(), ElementsAre("Date", "Server", "Content-Type", "Content-Length", "Connection",
                                                 "content-type", "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
                                                 "Access-Control-Max-Age"));
  EXPECT_EQ(answer.header("Content-Type"), "text/plain");
  EXPECT_EQ(answer.header("Content-Length"), "0");
}

// An unregistered 5xx gets "Server Error" and an unregistered 4xx gets "Client Error". An
// unregistered 2xx like 299 gets an empty phrase, which leaves a trailing space. An explicit
// reason overrides everything.
TEST_F(HttpServerTest, StatusLinesUseRegisteredOrRangePhrases) {
  struct Case {
    int status;
    std::string reason;
    std::string line;
  };
  for (const Case& c : {Case{529, "", "HTTP/1.1 529 Server Error"}, Case{299, "", "HTTP/1.1 299 "},
                        Case{418, "", "HTTP/1.1 418 Client Error"}, Case{200, "Fine", "HTTP/1.1 200 Fine"}}) {
    record_at("/x", [c] {
      Answer answer;
      answer.status = c.status;
      answer.reason = c.reason;
      return answer;
    });
    std::string raw = roundtrip("GET /x HTTP/1.1\r\n\r\n");
    // Only the status line is compared; the rest of the answer is ignored.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.line) << c.status;
  }
}

// OPTIONS gets a 204 with CORS headers even on an unrouted path, and no handler is ever called.
TEST_F(HttpServerTest, OptionsIsAnsweredByTheServerOnAnyPath) {
  record_at("/x");
  for (std::string path : {"/x", "/nowhere"}) {
    auto answer = parse_answer(roundtrip("OPTIONS " + path + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.header("Content-Length"), "0");
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_EQ(calls_, 0);
}

// Method matching is exact and case-sensitive: lowercase "post" does not match POST, and HEAD is
// not treated as GET. Every miss gets the same JSON 404 naming the path.
TEST_F(HttpServerTest, UnroutedMethodsAndPathsGetNotFound) {
  server().add_route("/v1/responses", [](Request) -> asio::awaitable<Answer> { co_return Answer{}; }, "POST");
  for (std::string line : {"GET /v1/responses", "HEAD /v1/responses", "PUT /v1/responses", "DELETE /v1/responses",
                           "get /v1/responses", "post /v1/responses"}) {
    auto answer = parse_answer(roundtrip(line + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found") << line;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.body,
              R"({"error": {"message": "Path /v1/responses not found", "type": "not_found", "code": 404}})")
        << line;
  }
}

// Checks the decoding rules. The path is percent-decoded with the fragment dropped, while
// full_path keeps the raw target. Repeated query keys keep their order, and "+" becomes a space.
// Empty values and bare keys are dropped. Header names are lowercased and values trimmed, the
// later duplicate wins, and lines without a colon are skipped.
TEST_F(HttpServerTest, RequestRecordDecodesTargetHeadersAndQuery) {
  record_at("/mcp/*");
  roundtrip(
      "GET /mcp/my%20server?x=1&empty=&bare&x=a+b%21#frag HTTP/1.0\r\n"
      "X-Name:  first \r\nx-name: Last\r\nNoColonLine\r\n\r\n");
  EXPECT_EQ(last_.method, "GET");
  EXPECT_EQ(last_.path, "/mcp/my server");
  EXPECT_EQ(last_.full_path, "/mcp/my%20server?x=1&empty=&bare&x=a+b%21#frag");
  EXPECT_EQ(last_.http_version, "HTTP/1.0");
  EXPECT_EQ(last_.query, (std::map<std::string, std::vector<std::string>>{{"x", {"1", "a b!"}}}));
  EXPECT_EQ(last_.headers, (std::map<std::string, std::string>{{"x-name", "Last"}}));
  EXPECT_EQ(last_.raw_body, "");
}

// json is parsed only for a lowercase application/json type, with parameters allowed. If parsing
// fails, json stays null and text holds the body, with invalid UTF-8 replaced by U+FFFD. A type in
// other letter case sets neither field. text/plain sets only text. raw_body always keeps the exact
// bytes.
TEST_F(HttpServerTest, BodyIsReadAsJsonOrTextByContentType) {
  record_at("/x");
  struct Case {
    std::string content_type;
    std::string body;
    Json json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"application/json", R"({"a": 1})", Json{{"a", 1}}, std::nullopt},
      {"application/json; charset=utf-8", "[1]", Json::array({1}), std::nullopt},
      {"application/json", "not json", nullptr, "not json"},
      {"application/json", "{\"a\": \"\xff\"}", nullptr, "{\"a\": \"\xEF\xBF\xBD\"}"},
      {"Application/JSON", R"({"a": 1})", nullptr, std::nullopt},
      {"text/plain", "h\xc3\xa9", nullptr, "h\xc3\xa9"},
      {"", "raw", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // The empty case sends no Content-Type header at all.
    std::string header = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
    roundtrip("POST /x HTTP/1.1\r\n" + header + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
              c.body);
    EXPECT_EQ(last_.raw_body, c.body);
    EXPECT_EQ(last_.json, c.json) << c.content_type << " " << c.body;
    EXPECT_EQ(last_.text, c.text) << c.content_type << " " << c.body;
  }
}

// 0x1a = 26, the alphabet's length. Chunk extensions and trailers are ignored, and bare LF line
// endings are accepted. A chunked coding listed in any case overrides Content-Length, and gzip is
// not decoded. Input that ends inside the trailers is still accepted.
TEST_F(HttpServerTest, ChunkedBodiesWithExtensionsAndTrailers) {
  record_at("/x");
  struct Case {
    std::string headers;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "abcdefghijklmnopqrstuvwxyz"},
      {"Transfer-Encoding: gzip, CHUNKED\r\nContent-Length: 99\r\n", "3\nabc\n0\n\n", "abc"},
      {"Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n", "ab"},  // input ends in the trailers
  };
  for (const Case& c : cases) {
    std::string raw = with_client([&](RawConnection& connection) {
      connection.send("POST /x HTTP/1.1\r\n" + c.headers + "\r\n" + c.body);
      // Half-closing lets the server see EOF, which the trailer case relies on to finish the body.
      connection.shutdown_write();
      return connection.read_to_end();
    });
    EXPECT_EQ(parse_answer(raw).status_line, "HTTP/1.1 200 OK") << c.body;
    EXPECT_EQ(last_.raw_body, c.expected);
  }
}

// Every parse failure gives a 500 internal_error JSON answer before any handler runs. Seventy
// headers of about 1000 bytes exceed the header limit. 52428801 is 50 MiB plus one byte. The chunk
// size 0x3200001 is the same number in hex: 3·16^6 + 2·16^5 + 1.
TEST_F(HttpServerTest, RequestFailuresGetTheServerErrorAnswer) {
  record_at("/x");
  std::string big_headers;
  for (int i = 0; i < 70; ++i) big_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    std::string bytes;
    std::string message;  // empty: only the status is checked
  };
  const Case cases[] = {
      {"", "Empty request"},
      {"GET /x\r\n\r\n", "Invalid request line"},
      {"GET /x HTTP/1.1 more\r\n\r\n", "Invalid request line"},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", ""},
      {"GET /x HTTP/1.1\r\n" + big_headers + "\r\n", "Header section too large"},
      {"POST /x HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n", "Body too large"},
      {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", ""},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3200001\r\n", "Body too large"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "Malformed chunked encoding"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "Malformed chunked encoding"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Invalid chunk size"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n", "Malformed chunk terminator"},
      {"GET /x HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    std::string raw = with_client([&](RawConnection& connection) {
      connection.send(c.bytes);
      connection.shutdown_write();
      return connection.read_to_end();
    });
    auto answer = parse_answer(raw);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 500 Internal Server Error") << c.bytes.substr(0, 60);
    auto error = rpc::parse_json(answer.body)["error"];
    EXPECT_EQ(error["type"], "internal_error");
    EXPECT_EQ(error["code"], 500);
    if (!c.message.empty()) EXPECT_EQ(error["message"], c.message);
    // Even the cases whose exact message is unchecked must carry some message.
    EXPECT_FALSE(error["message"].get<std::string>().empty());
  }
  EXPECT_EQ(calls_, 0);
}

// The size is judged from Content-Length alone, so the error comes even though the client never
// sends the body.
TEST_F(HttpServerTest, TooLargeBodyFailsBeforeAnyBodyByteIsRead) {
  record_at("/x");
  // The body never comes: the answer must not wait for it.
  std::string raw = with_client([](RawConnection& c) {
    c.send("POST /x HTTP/1.1\r\nContent-Length: 52428801\r\n\r\n");
    return c.read_to_end();
  });
  EXPECT_EQ(error_message(raw), "Body too large");
}

// A body of exactly MAX_BODY_BYTES passes, so only sizes above the limit are rejected.
TEST_F(HttpServerTest, BodyOfExactlyTheLimitIsAccepted) {
  record_at("/x", [] { return json_answer(200, {{"ok", true}}); });
  std::string body(MAX_BODY_BYTES, 'b');
  std::string raw = roundtrip("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(parse_answer(raw).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(last_.raw_body.size(), MAX_BODY_BYTES);
}

// The client sends 3 of the 10 promised bytes and then waits. After 200 ms the server answers the
// timeout error and closes, which ends read_to_end.
TEST_F(HttpServerTest, SilentClientTimesOut) {
  HttpLimits limits;
  limits.read_timeout = std::chrono::milliseconds(200);
  server(limits);
  record_at("/x");
  std::string raw = with_client([](RawConnection& c) {
    c.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    return c.read_to_end();
  });
  EXPECT_EQ(error_message(raw), "Timed out reading the request");
}

// A handler's exception message is copied into the error answer. CR or LF in a header value is
// refused, as is a non-ASCII value. A json_answer built from an array also ends in a 500.
TEST_F(HttpServerTest, HandlerFailuresAndBadAnswersGetTheServerErrorAnswer) {
  struct Case {
    std::function<Answer()> answer;
    std::string message;
  };
  const Case cases[] = {
      {[]() -> Answer { throw std::runtime_error("handler broke"); }, "handler broke"},
      {[] {
         Answer a;
         a.headers = {{"X-Bad", "a\r\nb"}};
         return a;
       },
       "Invalid header value"},
      {[] {
         Answer a;
         a.headers = {{"X-Bad", "\xc3\xa9"}};
         return a;
       },
       ""},
      {[] { return json_answer(200, Json::array({1})); }, ""},
  };
  for (const Case& c : cases) {
    record_at("/x", c.answer);
    auto answer = parse_answer(roundtrip("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 500 Internal Server Error");
    if (!c.message.empty()) EXPECT_EQ(rpc::parse_json(answer.body)["error"]["message"], c.message);
  }
}

// The Expect value is matched regardless of case. The client sends the body only after seeing the
// interim answer, and "HTTP/1.1 100 Continue\r\n\r\n" is 25 bytes, hence the split.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  record_at("/x");
  std::string raw = with_client([](RawConnection& c) {
    c.send("POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    std::string interim = c.read_until("\r\n\r\n");
    if (interim != "HTTP/1.1 100 Continue\r\n\r\n") return "unexpected interim answer: " + interim;
    c.send("hello");
    return c.read_to_end();
  });
  EXPECT_EQ(raw.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(parse_answer(raw.substr(25)).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(last_.raw_body, "hello");
}

// Pipelined bytes after the first request are never read as a new request. The search starts at 1
// so the first status line is not counted.
TEST_F(HttpServerTest, SecondRequestOnTheConnectionIsNeverAnswered) {
  record_at("/x");
  std::string raw = roundtrip("GET /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse_answer(raw).status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_EQ(calls_, 1);
}

// Chunk sizes are uppercase hex: 10 is A and 300 is 12C. The empty block writes nothing, since
// "0\r\n" would end the body early. Streamed answers carry Cache-Control and no Content-Length.
TEST_F(HttpServerTest, StreamedAnswerSendsOneChunkPerBlock) {
  record_at("/s", [] {
    return event_stream_answer(
        std::make_unique<ListProducer>(std::vector<std::string>{std::string(10, 'a'), "", std::string(300, 'b')}));
  });
  auto answer = parse_answer(roundtrip("POST /s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(answer.header_names(),
              ElementsAre("Date", "Server", "Cache-Control", "Connection", "Content-Type", "Transfer-Encoding",
                          "Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                          "Access-Control-Allow-Methods", "Access-Control-Max-Age"));
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(answer.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answer.body, "A\r\n" + std::string(10, 'a') + "\r\n12C\r\n" + std::string(300, 'b') + "\r\n0\r\n\r\n");
}

// With chunked off, blocks are written raw and the body ends when the connection closes. The
// handler's Connection replaces the default in place, and X-A follows it ahead of Content-Type.
TEST_F(HttpServerTest, StreamedAnswerUnchunkedAndWithOwnHeaders) {
  record_at("/s", [] {
    Answer answer;
    answer.body_iter = std::make_unique<ListProducer>(std::vector<std::string>{"", "abc", "de"});
    answer.chunked = false;
    answer.headers = {{"Connection", "keep-alive"}, {"X-A", "1"}};
    return answer;
  });
  auto answer = parse_answer(roundtrip("POST /s HTTP/1.1\r\n\r\n"));
  EXPECT_THAT(answer.header_names(),
              ElementsAre("Date", "Server", "Cache-Control", "Connection", "X-A", "Content-Type",
                          "Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                          "Access-Control-Allow-Methods", "Access-Control-Max-Age"));
  EXPECT_EQ(answer.header("Connection"), "keep-alive");
  EXPECT_EQ(answer.body, "abcde");
}

// Once the producer throws, the written chunk stays but the terminating 0 chunk is not sent. This
// lets the client tell a cut stream from a finished one. The 200 status was already sent and
// stays.
TEST_F(HttpServerTest, FailingProducerEndsTheBodyWithoutTheLastChunk) {
  record_at("/s", [] {
    return event_stream_answer(std::make_unique<ListProducer>(std::vector<std::string>{"abc"}, true));
  });
  auto answer = parse_answer(roundtrip("POST /s HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.body, "3\r\nabc\r\n");
}

// Yields `count` blocks of 1 MiB; records how many were taken and when it is released.
class BigProducer : public BlockProducer {
 public:
  BigProducer(int count, std::atomic<int>& taken, std::atomic<bool>& released)
      : count_(count), taken_(taken), released_(released) {}
  // Setting released_ lets the test see that the server destroyed the producer.
  ~BigProducer() override { released_ = true; }
  asio::awaitable<std::optional<std::string>> next() override {
    // taken_ is shared with the test thread, which reads it after the exchange.
    if (taken_ == count_) co_return std::nullopt;
    ++taken_;
    // 1 << 20 = 1048576 bytes per block, so 256 blocks would be 256 MiB.
    co_return std::string(1 << 20, 'x');
  }

 private:
  int count_;
  std::atomic<int>& taken_;
  std::atomic<bool>& released_;
};

// Once the client stops reading after the headers, the socket buffers fill and writes stall. The
// 300 ms write timeout must then end the stream and free the producer. taken below 256 shows the
// server did not pull every block into memory.
TEST_F(HttpServerTest, ClientThatStopsReadingTimesOutTheStreamAndReleasesTheProducer) {
  HttpLimits limits;
  limits.write_timeout = std::chrono::milliseconds(300);
  server(limits);
  std::atomic<int> taken = 0;
  std::atomic<bool> released = false;
  record_at("/s", [&] { return event_stream_answer(std::make_unique<BigProducer>(256, taken, released)); });
  with_client([&](RawConnection& c) {
    c.send("POST /s HTTP/1.1\r\n\r\n");
    c.read_until("\r\n\r\n");
    // Stop reading: the server must give up on its own instead of buffering the rest.
    test_support::wait_until([&] { return released.load(); }, std::chrono::seconds(60));
    return std::string();
  });
  EXPECT_TRUE(released);
  EXPECT_LT(taken, 256);
}

// The log must hold one start line with the real port and one access line per connection. This
// includes the OPTIONS answer and the malformed request, for three in total.
TEST_F(HttpServerTest, EveryConnectionWritesTheStartAndAccessLogLines) {
  record_at("/x");
  roundtrip("GET /x HTTP/1.1\r\n\r\n");
  roundtrip("OPTIONS /x HTTP/1.1\r\n\r\n");
  roundtrip("garbage\r\n\r\n");
  std::string log = log_text();
  std::regex start("Server running on http://127\\.0\\.0\\.1:" + std::to_string(server().bound_port()) + "\n");
  EXPECT_TRUE(std::regex_search(log, start)) << log;
  std::regex access(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - \('127\.0\.0\.1', \d+\) handled in \d+ ms)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), access), std::sregex_iterator()), 3) << log;
}

TEST(HttpRoutes, ExactPathThenLongestStarPrefix) {
  AsyncHTTPServer server;
  auto marker = [](int n) {
    return [n](Request) -> asio::awaitable<Answer> { co_return json_answer(200 + n, nullptr); };
  };
  server.add_route("/mcp/*", marker(1), "POST");
  server.add_route("/mcp/special", marker(2), "POST");
  server.add_route("/mcp/a/*", marker(3), "POST");
  server.add_route("*", marker(4), "GET");
  server.add_route("/a*b", marker(5), "GET");
  asio::io_context io;
  auto status_of = [&](const std::string& method, const std::string& path) {
    const RequestHandler* handler = server.find_handler(method, path);
    if (!handler) return 0;
    int status = 0;
    // The completion handler copies the status out. restart() is needed because each run() leaves
    // io stopped once its work is done.
    asio::co_spawn(io, (*handler)(Request{}), [&](std::exception_ptr, Answer a) { status = a.status; });
    io.restart();
    io.run();
    return status;
  };
  EXPECT_EQ(status_of("POST", "/mcp/x"), 201);
  EXPECT_EQ(status_of("POST", "/mcp/"), 201);
  EXPECT_EQ(status_of("POST", "/mcp"), 0);
  EXPECT_EQ(status_of("POST", "/mcp/special"), 202);
  EXPECT_EQ(status_of("POST", "/mcp/a/b/c"), 203);
  EXPECT_EQ(status_of("GET", "/anything"), 204);
  EXPECT_EQ(status_of("GET", "/a*b"), 205);
  EXPECT_EQ(status_of("GET", "/axb"), 204);
  EXPECT_EQ(status_of("HEAD", "/anything"), 0);

  server.add_route("/mcp/*", marker(6), "POST");  // replaces in place
  EXPECT_EQ(status_of("POST", "/mcp/x"), 206);
  // Only GET and POST are accepted, and the rethrow lets EXPECT_THROW see the type after its
  // message is checked.
  EXPECT_THROW(
      {
        try {
          server.add_route("/x", marker(1), "PUT");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unsupported method: PUT");
          throw;
        }
      },
      std::invalid_argument);
  // Lowercase method names are rejected too. The throw may come from route() itself or from
  // applying its result, and EXPECT_THROW covers both.
  EXPECT_THROW(server.route("/x", "get")(marker(1)), std::invalid_argument);
}

// An absolute URL is cut down to its path and percent-decoded as UTF-8. A malformed escape like
// %ZZ stays literal, a lone %e9 byte becomes U+FFFD, and a URL with no path gives an empty path.
// Unknown codes such as 600 have an empty reason phrase.
TEST(HttpText, TargetsAndPhrases) {
  EXPECT_EQ(split_target("http://host:1/p%C3%A9?a=1").path, "/p\xc3\xa9");
  EXPECT_EQ(split_target("/bad%ZZ%e9").path, "/bad%ZZ\xEF\xBF\xBD");
  EXPECT_EQ(split_target("http://host").path, "");
  EXPECT_EQ(http_reason_phrase(405), "Method Not Allowed");
  EXPECT_EQ(http_reason_phrase(204), "No Content");
  EXPECT_EQ(http_reason_phrase(600), "");
}

}  // namespace
}  // namespace sandbox_tools::model_proxy
