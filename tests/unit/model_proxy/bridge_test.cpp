/*
 * Exercises the file-based bridge to the model service. A call writes a JSON request file named by
 * a fresh id into the requests directory, then waits for a response file with the same id, parses
 * it, deletes it and turns it into a result or a failure. The fixture points the instance
 * environment variable at a per-test directory and restores the previous value afterwards, so
 * tests never share files. Tests drive the call coroutine on an io_context and write response
 * files by hand.
 */
#include "model_proxy/bridge.hpp"
#include "run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace sandbox_tools::model_proxy {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Gives the test an instance directory of its own below the fixed service directory, and
// removes it afterwards.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    const char* previous = std::getenv("BRIDGE_MODEL_SERVICE_INSTANCE");
    if (previous) previous_instance_ = previous;
    // The pid and the test name together keep concurrent test processes and tests in separate
    // directories.
    instance_ = "unit-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("BRIDGE_MODEL_SERVICE_INSTANCE", instance_.c_str(), 1);
    dir_ = fs::path(BRIDGE_MODEL_SERVICE_DIR) / instance_;
    // A call needs the requests directory to exist. Only the test that checks a missing directory
    // removes it.
    fs::create_directories(dir_ / "requests");
    fs::create_directories(dir_ / "responses");
  }
  ~BridgeTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    // The previous instance value is restored, or the variable is cleared if there was none, so
    // later tests see the environment unchanged.
    if (previous_instance_) ::setenv("BRIDGE_MODEL_SERVICE_INSTANCE", previous_instance_->c_str(), 1);
    else ::unsetenv("BRIDGE_MODEL_SERVICE_INSTANCE");
  }

  std::vector<fs::path> request_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "requests")) files.push_back(entry.path());
    return files;
  }

  // Starts a call, answers it with `response` once its request file exists, and returns
  // the call's outcome: the result, or the failure's text prefixed by "failed: ".
  // `deleted` tells whether the response file was consumed.
  std::string call_answered_with(const std::string& response, const std::string& method, bool* deleted) {
    std::optional<std::string> outcome;
    asio::co_spawn(io_, call_bridge_model_service(method, Json{{"json_data", Json::object()}}),
                   [&](std::exception_ptr error, Json result) {
                     if (!error) {
                       outcome = rpc::write_json(result);
                       return;
                     }
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       outcome = std::string("failed: ") + e.what();
                     }
                   });
    io_.restart();
    // poll runs the call until it starts waiting for a response, by which time its request file
    // must be written.
    io_.poll();
    auto files = request_files();
    if (files.size() != 1) return "no request file";
    // The request file's stem is the call's id, and the response has to carry the same id to be
    // matched.
    std::string id = files[0].stem().string();
    test_support::write_file(dir_ / "responses" / (id + ".json"), response);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(10));
    *deleted = !fs::exists(dir_ / "responses" / (id + ".json"));
    // Leftover files are removed, so the next case in the same test again finds exactly one
    // request file.
    fs::remove(dir_ / "responses" / (id + ".json"));
    fs::remove(files[0]);
    return outcome.value_or("no outcome");
  }

  asio::io_context io_;
  std::string instance_;
  std::optional<std::string> previous_instance_;
  fs::path dir_;
};

TEST_F(BridgeTest, RequestFileIsOneAsciiJsonLineNamedByItsId) {
  Json params = Json::object();
  params["json_data"] = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "h\xc3\xa9 \xf0\x9f\x98\x80"}}}}};
  std::string id = write_bridge_request("generate_completions", params);
  // The id must look like a version 4 UUID in lower-case hex.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::string text = test_support::read_file(dir_ / "requests" / (id + ".json"));
  EXPECT_EQ(text, "{\"id\": \"" + id +
                      "\", \"method\": \"generate_completions\", \"params\": {\"json_data\": {\"model\": \"m\", "
                      "\"messages\": [{\"role\": \"user\", \"content\": \"h\\u00e9 \\ud83d\\ude00\"}]}}}");
  // Each request gets a new id.
  EXPECT_NE(write_bridge_request("generate_completions", params), id);
}

TEST_F(BridgeTest, ServiceDirectoryFollowsTheInstance) {
  EXPECT_EQ(bridge_service_dir("requests"), dir_ / "requests");
  ::setenv("BRIDGE_MODEL_SERVICE_INSTANCE", "a1", 1);
  // A non-empty instance adds a subdirectory under the fixed service directory. An empty or unset
  // instance uses the service directory itself.
  EXPECT_EQ(bridge_service_dir("responses").string(), "/var/tmp/sandbox-services/bridge_model_service/a1/responses");
  ::setenv("BRIDGE_MODEL_SERVICE_INSTANCE", "", 1);
  EXPECT_EQ(bridge_service_dir("requests").string(), "/var/tmp/sandbox-services/bridge_model_service/requests");
  ::unsetenv("BRIDGE_MODEL_SERVICE_INSTANCE");
  EXPECT_EQ(bridge_service_dir("requests").string(), "/var/tmp/sandbox-services/bridge_model_service/requests");
}

TEST_F(BridgeTest, ResponsesGiveResultsOrFailures) {
  struct Case {
    std::string response;
    std::string method;
    std::string outcome;
  };
  // A present, non-null error wins over result. A response missing both fields, or one that is not
  // an object, fails with a message that names the method. Extra fields are ignored. An empty
  // expected outcome marks a case where any failure text is accepted.
  const Case cases[] = {
      {R"({"result": null})", "generate_completions", "null"},
      {R"({"error": null, "result": 5})", "generate_completions", "5"},
      {R"({"result": {"a": "\u00e9"}, "other": 1})", "generate_completions", "{\"a\": \"\\u00e9\"}"},
      {R"({"error": "provider unreachable", "result": 1})", "generate_completions", "failed: provider unreachable"},
      {R"({"error": {"code": 7}})", "generate_completions", "failed: {\"code\": 7}"},
      {R"({})", "list_tools", "failed: No error or result field in response for method list_tools"},
      {R"([1, 2])", "call_tool", "failed: The response for method call_tool is not a JSON object"},
      {"{\"result\": \"\xff\"}", "generate_completions", ""},
  };
  for (const Case& c : cases) {
    bool deleted = false;
    std::string outcome = call_answered_with(c.response, c.method, &deleted);
    // A file that cannot be read as text fails the call before it is consumed.
    EXPECT_EQ(deleted, !c.outcome.empty()) << c.response;
    if (c.outcome.empty()) EXPECT_TRUE(outcome.starts_with("failed: ")) << outcome;
    else EXPECT_EQ(outcome, c.outcome) << c.response;
  }
}

TEST_F(BridgeTest, HalfWrittenResponseIsReadAgainLater) {
  std::optional<Json> result;
  asio::co_spawn(io_, call_bridge_model_service("generate_completions", Json::object()),
                 [&](std::exception_ptr, Json value) { result = value; });
  io_.poll();
  ASSERT_EQ(request_files().size(), 1u);
  fs::path response = dir_ / "responses" / (request_files()[0].stem().string() + ".json");
  // A truncated response does not parse, so the call leaves the file in place and checks again
  // later.
  test_support::write_file(response, R"({"result": {"content": "hal)");
  // Several polls see the partial file and leave it in place.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  while (std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(result);
  EXPECT_TRUE(fs::exists(response));
  // Rewriting the file whole lets the next check parse it, return its result and delete it.
  test_support::write_file(response, R"({"result": {"content": "half"}})");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!result && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result, (Json{{"content", "half"}}));
  EXPECT_FALSE(fs::exists(response));
}

TEST_F(BridgeTest, MissingRequestsDirectoryFailsAtOnce) {
  fs::remove_all(dir_ / "requests");
  // When the request cannot be written, the call throws at once instead of waiting.
  EXPECT_THROW(proxy_test::run_async(io_, call_bridge_model_service("generate_completions", Json::object())),
               std::system_error);
}

TEST(BridgeErrorReport, WritesTheMessageAndATrace) {
  testing::internal::CaptureStderr();
  handle_model_proxy_error(std::make_exception_ptr(BridgeError("boom")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Unexpected error during model proxy call: boom\n")) << err;
  // The report must hold more than the message line, since a trace follows it.
  EXPECT_GT(err.size(), std::string("Unexpected error during model proxy call: boom\n").size());
}

}  // namespace
}  // namespace sandbox_tools::model_proxy
