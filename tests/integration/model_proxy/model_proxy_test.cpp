/*
 * Runs the model proxy as a child process and talks raw HTTP to it. `BridgeInstance` answers the
 * request files that the proxy writes into a bridge directory named after the test. Each fixture
 * picks a free port when it is built and starts the proxy with `start()`. The tests cover plain
 * and streamed completions, exit on a failing bridge call, an HTTP status for a provider error,
 * and how the port variable is parsed and defaulted.
 */
#include "proxy_process.hpp"
#include "raw_client.hpp"
#include "rpc/json.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

using proxy_test::BridgeInstance;
using proxy_test::ProxyProcess;
using proxy_test::RawConnection;
using sandbox_tools::rpc::Json;
using sandbox_tools::rpc::parse_json;

// Gives each test a distinct bridge instance name.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Content-Length is the byte size of `body`, so a non-ASCII body still gets the right length.
std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ModelProxyTest : public ::testing::Test {
 protected:
  // Must run before any request. It starts the proxy with this fixture's bridge name and port,
  // then waits for the listening line; otherwise the test fails and shows stderr.
  void start() {
    proxy_.emplace(std::map<std::string, std::string>{{"BRIDGE_MODEL_SERVICE_INSTANCE", bridge_.name()},
                                                      {"BRIDGE_MODEL_SERVICE_PORT", std::to_string(port_)}});
    ASSERT_TRUE(proxy_->wait_listening()) << proxy_->err();
  }

  BridgeInstance bridge_{test_name()};
  int port_ = proxy_test::free_port();
  std::optional<ProxyProcess> proxy_;
};

TEST_F(ModelProxyTest, ChatCompletionThroughTheFileBridge) {
  start();
  EXPECT_EQ(proxy_->out(), "Server running on http://127.0.0.1:" + std::to_string(port_) + "\n");
  std::string completion =
      R"({"id": "c1", "object": "chat.completion", "created": 5, "model": "m", "choices": [{"index": 0, "message": {"role": "assistant", "content": "h\u00e9llo"}, "finish_reason": "stop"}]})";

  RawConnection plain(port_);
  plain.send(post_json("/v1/chat/completions", R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})"));
  // The proxy waits on the bridge, so the request has to be answered before the client can read.
  // answer_next returns the request text the proxy wrote.
  std::string request = bridge_.answer_next(R"({"result": )" + completion + "}");
  Json request_json = parse_json(request);
  EXPECT_EQ(request_json["method"], "generate_completions");
  // The proxy wraps the client body in `json_data` and adds `parallel_tool_calls: false`.
  EXPECT_EQ(sandbox_tools::rpc::write_json(request_json["params"]),
            R"({"json_data": {"model": "m", "messages": [{"role": "user", "content": "hi"}], "parallel_tool_calls": false}})");
  auto answer = proxy_test::parse_answer(plain.read_to_end());
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(parse_json(answer.body), parse_json(completion));

  RawConnection streamed(port_);
  streamed.send(post_json("/v1/chat/completions", R"({"model": "m", "messages": [], "stream": true})"));
  // The streamed request gets the same non-streamed completion from the bridge; the proxy turns it
  // into event-stream chunks.
  bridge_.answer_next(R"({"result": )" + completion + "}");
  answer = proxy_test::parse_answer(streamed.read_to_end());
  EXPECT_EQ(answer.header("Content-Type"), "text/event-stream; charset=utf-8");
  bool complete = false;
  auto chunks = proxy_test::decode_chunks(answer.body, &complete);
  EXPECT_TRUE(complete);
  // Four chunks: the second holds the content and the last is the [DONE] marker; the first and
  // third are not checked.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_NE(chunks[1].find("\"content\": \"h\xc3\xa9llo\""), std::string::npos) << chunks[1];
  EXPECT_EQ(chunks[3], "data: [DONE]\n\n");

  // One access line per handled request: a timestamp, the client address as a tuple, and the
  // elapsed milliseconds. Two requests give two lines.
  std::regex access(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - \('127\.0\.0\.1', \d+\) handled in \d+ ms\n)");
  std::string out = proxy_->out();
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), access), std::sregex_iterator()), 2) << out;
}

TEST_F(ModelProxyTest, FailingBridgeCallEndsTheProcess) {
  start();
  RawConnection client(port_);
  client.send(post_json("/v1/chat/completions", R"({"model": "m", "messages": []})"));
  // A bridge answer with `error` instead of `result` ends the proxy with exit 1, and the client
  // gets no reply at all.
  bridge_.answer_next(R"({"error": "provider exploded"})");
  EXPECT_EQ(proxy_->wait_exit(), 1);
  EXPECT_EQ(client.read_to_end(), "");
  std::string err = proxy_->err();
  EXPECT_TRUE(err.starts_with("Unexpected error during model proxy call: provider exploded\n")) << err;
}

TEST_F(ModelProxyTest, ProviderErrorKeepsTheProxyServing) {
  start();
  RawConnection client(port_);
  client.send(post_json("/v1/chat/completions", R"({"model": "m", "messages": [], "stream": true})"));
  // A result that carries the provider-error marker becomes an HTTP error with that status, even
  // for a streamed request.
  bridge_.answer_next(R"({"result": {"__quoril_provider_error__": {"status": 429, "message": "slow down"}}})");
  auto answer = proxy_test::parse_answer(client.read_to_end());
  EXPECT_EQ(answer.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(answer.body, R"({"error": {"message": "slow down", "type": "invalid_request_error", "param": null, "code": null}})");
  // A zero wait only checks whether the process has already exited.
  EXPECT_FALSE(proxy_->wait_exit(std::chrono::milliseconds(0)));
}

TEST_F(ModelProxyTest, SecondProxyOnTheSamePortFails) {
  start();
  // Same bridge and port as the running proxy, so this second proxy cannot bind.
  ProxyProcess second({{"BRIDGE_MODEL_SERVICE_INSTANCE", bridge_.name()}, {"BRIDGE_MODEL_SERVICE_PORT", std::to_string(port_)}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(second.err().starts_with("Unexpected error running model proxy: ")) << second.err();
  EXPECT_EQ(second.out(), "");
}

TEST(ModelProxyPort, ValueThatIsNotAnIntegerStopsTheCommand) {
  // Empty, fractional and trailing-garbage values are each rejected, and the error names the
  // variable.
  for (std::string value : {"abc", "", "12.5", "80x"}) {
    ProxyProcess proxy({{"BRIDGE_MODEL_SERVICE_PORT", value}});
    EXPECT_EQ(proxy.wait_exit(), 1) << value;
    EXPECT_NE(proxy.err().find("BRIDGE_MODEL_SERVICE_PORT"), std::string::npos) << proxy.err();
    EXPECT_EQ(proxy.out(), "");
  }
}

TEST(ModelProxyPort, DefaultsTo13131) {
  // Only when the default port is free on this machine: another proxy may hold it.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(13131);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding a probe socket and closing it tests whether 13131 is free.
  bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  if (!free) GTEST_SKIP() << "port 13131 is in use";
  // The port variable is removed from the inherited environment, so the default applies.
  ProxyProcess proxy({}, /*unset_port=*/true);
  ASSERT_TRUE(proxy.wait_listening()) << proxy.err();
  EXPECT_EQ(proxy.out(), "Server running on http://127.0.0.1:13131\n");
}

}  // namespace
