// The tool server's HTTP layer and the front end's client and probe, over real sockets. The
// server side runs in a forked child with a stand-in request handler.
#include "server/client.hpp"
#include "server/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace server = sandbox_tools::server;
using test_support::TempDir;

// The stand-in for the dispatcher. "slow" waits long; "fast" tells whether a "slow" is in
// progress meanwhile, which shows that requests do not wait for one another.
asio::awaitable<std::string> stand_in_handler(std::string body) {
  // Shared by all calls in the one server process; it is true only while a "slow" call is waiting,
  // which lets "fast" see whether calls overlap.
  static bool slow_in_progress = false;
  // An empty reply marks a notification; the NotificationGetsEmptyBody row expects a 200 with
  // Content-Length 0 for it.
  if (body == "notify") co_return "";
  if (body == "throw") throw std::runtime_error("handler failed");
  if (body == "fast") co_return slow_in_progress ? "alongside slow" : "alone";
  if (body == "slow") {
    slow_in_progress = true;
    // The 60-second wait outlasts every test, so the slow call stays in progress until the child
    // is killed.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
    co_await timer.async_wait(asio::use_awaitable);
    slow_in_progress = false;
  }
  co_return "answer:" + body;
}

// Creates a Unix stream socket bound to path without listening; callers call listen themselves
// when connections should be accepted.
int bind_raw(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  return fd;
}

// flags are added to the socket type; with SOCK_NONBLOCK a connect to a full listen queue fails at
// once instead of waiting. On failure the descriptor is closed and -1 returned.
int connect_raw(const std::filesystem::path& path, int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the buffer; MSG_NOSIGNAL makes a closed peer an error
// instead of raising SIGPIPE.
void send_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    done += static_cast<size_t>(n);
  }
}

// Sends raw bytes and reads until the server closes the connection (bounded by a time-out).
std::string exchange_raw(const std::filesystem::path& path, const std::string& bytes) {
  int fd = connect_raw(path);
  if (fd < 0) throw std::runtime_error("connect");
  // The 30-second receive time-out keeps a server that never closes from hanging the test; recv
  // then fails and the loop ends with what was read so far.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  send_all(fd, bytes);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Sets Connection: close so that exchange_raw's read-until-close ends after one answer;
// extra_headers must end in CRLF.
std::string post(const std::string& body, const std::string& extra_headers = "") {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ForkedServer {
 public:
  // The child runs the server on a one-thread io_context and never returns into the test; it
  // ignores SIGPIPE so a write to a caller that hung up fails instead of killing it. The parent
  // returns once the socket accepts connections.
  explicit ForkedServer(const std::filesystem::path& socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      asio::io_context io(1);
      asio::co_spawn(io, server::serve_http(server::bind_unix_socket(io, socket), stand_in_handler), asio::detached);
      io.run();
      ::_exit(0);
    }
    EXPECT_TRUE(test_support::wait_until([&] { return server::can_connect_to_socket(socket); }));
  }
  // SIGKILL then waitpid, so no child outlives its test or is left unreaped.
  ~ForkedServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Members are built in declaration order: the temp dir, the socket path inside it, then the server
// bound to that path; the server must stay last.
class ToolServerHttp : public testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path socket_ = tmp_ / "test.sock";
  ForkedServer server_{socket_};
};

// One expected answer: status_line is compared exactly, header must appear as a whole line, and
// body must be everything after the blank line.
struct HttpCase {
  const char* name;
  std::string request;
  std::string status_line;
  std::string header;  // a header line the answer must contain
  std::string body;
};

// Lets gtest print the case name instead of the raw request bytes.
void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class ToolServerAnswers : public ToolServerHttp, public testing::WithParamInterface<HttpCase> {};

TEST_P(ToolServerAnswers, Request) {
  std::string answer = exchange_raw(socket_, GetParam().request);
  // The status line is everything before the first CRLF of the answer.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().status_line) << answer;
  EXPECT_NE(answer.find("\r\n" + GetParam().header + "\r\n"), std::string::npos) << answer;
  auto body_start = answer.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos);
  // Skips the four bytes of the blank line so that only the body is compared.
  EXPECT_EQ(answer.substr(body_start + 4), GetParam().body);
}

// In the oversized row only headers are sent, yet 413 comes back, so the length limit applies
// before the body is read. In the Latin-1 row the one-byte body turns into two UTF-8 bytes, giving
// "answer:" plus 2, which is Content-Length 9.
INSTANTIATE_TEST_SUITE_P(
    Server, ToolServerAnswers,
    testing::Values(
        HttpCase{"PostDispatchesBody", post("{\"a\": 1}"), "HTTP/1.1 200 OK", "Content-Type: application/json; charset=utf-8",
                 "answer:{\"a\": 1}"},
        HttpCase{"NotificationGetsEmptyBody", post("notify"), "HTTP/1.1 200 OK", "Content-Length: 0", ""},
        HttpCase{"QueryStringStillRoot", "POST /?x=1 HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nq",
                 "HTTP/1.1 200 OK", "Content-Length: 8", "answer:q"},
        HttpCase{"OtherPathNotFound", "POST /rpc HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 404 Not Found", "Content-Type: text/plain; charset=utf-8", "404: Not Found"},
        HttpCase{"GetNotAllowed", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
                 "Allow: POST", "405: Method Not Allowed"},
        HttpCase{"Latin1BodyBecomesUtf8", post("\xe9", "Content-Type: application/json; charset=ISO-8859-1\r\n"),
                 "HTTP/1.1 200 OK", "Content-Length: 9", "answer:\xc3\xa9"},
        HttpCase{"UnknownCharsetRefused", post("x", "Content-Type: application/json; charset=klingon\r\n"),
                 "HTTP/1.1 415 Unsupported Media Type", "Connection: close", "415: Unsupported Media Type"},
        HttpCase{"HandlerFailureIs500", post("throw"), "HTTP/1.1 500 Internal Server Error", "Connection: close",
                 "500: Internal Server Error"},
        HttpCase{"GarbageIsBadRequest", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close",
                 "400: Bad Request"},
        HttpCase{"OversizedBodyRefusedUnread",
                 "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(server::kMaxRequestBodyBytes + 1) + "\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large", "Connection: close", "413: Request Entity Too Large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolServerHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Three pipelined requests go out in one write; only the last asks to close, so the read ends
  // after the third answer and all three must be present.
  std::string two = "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\naPOST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nb" +
                    std::string("POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc");
  std::string answer = exchange_raw(socket_, two);
  EXPECT_NE(answer.find("answer:a"), std::string::npos);
  EXPECT_NE(answer.find("answer:b"), std::string::npos);
  EXPECT_NE(answer.find("answer:c"), std::string::npos);
}

TEST_F(ToolServerHttp, SlowRequestDoesNotHoldUpOthers) {
  // The slow connection stays open while the fast calls are retried, so its request remains in
  // progress.
  int slow = connect_raw(socket_);
  ASSERT_GE(slow, 0);
  send_all(slow, post("slow"));
  // "alone" until the slow request is in progress; a server that handled one request at a
  // time would answer only after the slow one, with "alone" again.
  EXPECT_TRUE(test_support::wait_until([&] { return server::json_rpc_unix_call(socket_, "fast") == "alongside slow"; }));
  ::close(slow);
}

TEST_F(ToolServerHttp, SurvivesCallerThatHangsUpBeforeItsAnswer) {
  int slow = connect_raw(socket_);
  send_all(slow, post("slow"));
  ::close(slow);
  EXPECT_EQ(server::json_rpc_unix_call(socket_, "x"), "answer:x");
}

TEST_F(ToolServerHttp, ClientGivesBackBodyWhateverTheStatus) {
  // json_rpc_unix_call returns the body whatever the status: the dispatched text, empty for the
  // notification, and the plain-text 500 page for a handler that throws.
  EXPECT_EQ(server::json_rpc_unix_call(socket_, "{\"id\": 1}"), "answer:{\"id\": 1}");
  EXPECT_EQ(server::json_rpc_unix_call(socket_, "notify"), "");
  EXPECT_EQ(server::json_rpc_unix_call(socket_, "throw"), "500: Internal Server Error");
}

TEST(ToolServerClient, SendsHostAndContentTypeAndReturnsBodyOfErrorStatus) {
  TempDir tmp;
  int listener = bind_raw(tmp / "raw.sock");
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string received;
  // A thread acts as the server on a raw socket, then answers 503 with a five-byte body that the
  // client must return as it is.
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    // The loop stops once the headers have ended and the last byte read is the closing brace of
    // this JSON body; a read of 0 or an error stops it earlier.
    while (received.find("\r\n\r\n") == std::string::npos || received.back() != '}') {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nbusy!");
    ::close(fd);
  });
  // The body holds non-ASCII UTF-8 and must reach the peer byte for byte.
  std::string body = server::json_rpc_unix_call(tmp / "raw.sock", "{\"x\": \"\xc3\xa9\"}");
  peer.join();
  ::close(listener);
  EXPECT_EQ(body, "busy!");
  // rfind with position 0 is a prefix test: the request must start with this line.
  EXPECT_EQ(received.rfind("POST / HTTP/1.1\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("\r\nHost: localhost\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), "{\"x\": \"\xc3\xa9\"}");
}

TEST(ToolServerClient, UnreachableServerIsServerUnavailable) {
  TempDir tmp;
  // A missing socket file yields ServerUnavailable whose message starts with the socket path; FAIL
  // is reached only if the call returns, and any other exception fails the test.
  try {
    server::json_rpc_unix_call(tmp / "none.sock", "{}");
    FAIL() << "no failure";
  } catch (const server::ServerUnavailable& error) {
    EXPECT_EQ(std::string(error.what()).rfind("The call to the tool server at " + (tmp / "none.sock").string() + " failed: ", 0), 0u)
        << error.what();
  }
}

TEST(ToolServerProbe, AnswersOnlyWhenSomethingAccepts) {
  TempDir tmp;
  // Missing, bound without a listener, and listening give false, false and true in that order.
  EXPECT_FALSE(server::can_connect_to_socket(tmp / "missing.sock"));
  int bound = bind_raw(tmp / "stale.sock");  // a socket file that nobody listens on
  EXPECT_FALSE(server::can_connect_to_socket(tmp / "stale.sock"));
  ASSERT_EQ(::listen(bound, 1), 0);
  EXPECT_TRUE(server::can_connect_to_socket(tmp / "stale.sock"));
  ::close(bound);
}

TEST(ToolServerProbe, ServerThatDoesNotAcceptCountsAsAbsent) {
  TempDir tmp;
  int listener = bind_raw(tmp / "full.sock");
  // Backlog 0 makes the queue fill after very few nonblocking connects; the cap of 64 bounds the
  // loop if the kernel keeps queueing.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the listen queue; the probe then waits for room until its time-out.
  std::vector<int> queued;
  for (int fd; (fd = connect_raw(tmp / "full.sock", SOCK_NONBLOCK)) >= 0 && queued.size() < 64;) queued.push_back(fd);
  EXPECT_FALSE(server::can_connect_to_socket(tmp / "full.sock"));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(ToolServerSocket, IsOpenToEveryoneAndUmaskIsRestored) {
  TempDir tmp;
  // Under umask 022 a new socket would not be writable by group and others, so the 0666 check
  // shows the mask is lifted during bind; the final umask call reads back the restored 022.
  mode_t before = ::umask(022);
  {
    asio::io_context io(1);
    auto acceptor = server::bind_unix_socket(io, tmp / "s.sock");
    struct stat info {};
    ASSERT_EQ(::stat((tmp / "s.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    // A missing parent directory and a name too long for sun_path both throw runtime_error.
    EXPECT_THROW(server::bind_unix_socket(io, tmp / "missing-dir" / "s.sock"), std::runtime_error);
    EXPECT_THROW(server::bind_unix_socket(io, tmp / std::string(120, 'x')), std::runtime_error);
  }
  EXPECT_EQ(::umask(before), 022u);
}

}  // namespace
