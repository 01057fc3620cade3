// The tool server through the built executable: start on demand, its directory, socket
// and logs, remote calls through `exec`, and the health check. Every test runs its servers
// under a TMPDIR of its own and kills them at the end.
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;

// The request most tests send; its answer names the server's program path and process id, which
// server_pid parses.
const std::string kRemoteVersion = R"({"jsonrpc": "2.0", "method": "remote_version", "id": 1})";

// Reads up to end of stream and keeps NUL bytes, which cmdline and environ use as separators; a
// vanished or unreadable file yields an empty string, so a process that ends mid-scan is simply
// skipped.
std::string read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Process ids of the tool servers that were started with TMPDIR set to `tmpdir`.
std::set<pid_t> servers_of(const std::string& tmpdir) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only numeric entries of /proc are processes; names such as self or sys are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_proc_file(entry.path() / "cmdline");
    std::string environ = read_proc_file(entry.path() / "environ");
    // cmdline ends every argument with a NUL, so a last argument of exactly "server" leaves the
    // eight bytes "\0server\0" at the end, e.g. "/bin/sandbox-tools\0server\0".
    bool is_server = cmdline.size() >= 8 && cmdline.compare(cmdline.size() - 8, 8, std::string("\0server\0", 8)) == 0;
    // Prefixing a NUL lets the first environ entry match the same "\0TMPDIR=" pattern, and the
    // closing NUL demands the whole value match, so a TMPDIR that only begins with tmpdir is not
    // counted.
    if (is_server && ("\0" + environ).find(std::string("\0TMPDIR=", 8) + tmpdir + '\0') != std::string::npos)
      found.insert(std::stoi(name));
  }
  return found;
}

// A process counts as gone when its stat file is unreadable (already reaped) or its state is Z, a
// zombie that has exited but awaits its parent; the state field follows the ") " that closes the
// command name.
bool process_gone(pid_t pid) {
  std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// Each matching server gets SIGKILL, and the wait uses wait_until's default limit; a survivor is
// reported as a non-fatal failure.
void kill_servers_of(const std::string& tmpdir) {
  for (pid_t pid : servers_of(tmpdir)) {
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test_support::wait_until([&] { return process_gone(pid); })) << "server " << pid << " survives";
  }
}

// canonical resolves symlinks and relative parts, so the check in server_pid passes only when the
// server reports its program as the fully resolved path.
std::string expected_program() { return fs::canonical(test_support::binary_path()).string(); }

// The process id in a remote_version answer, checking the answer's whole form.
pid_t server_pid(const RunResult& result) {
  std::smatch match;
  // The match covers the whole output including the newline: group 1 is the program path, group 2
  // the process id, e.g. "Server: /opt/sandbox-tools (4321)" gives 4321.
  std::regex form(R"re(\{"jsonrpc": "2.0", "result": "Server: (.*) \((\d+)\)", "id": \d+\}\n)re");
  if (!std::regex_match(result.out, match, form)) {
    ADD_FAILURE() << "not a remote_version answer: " << result.out << result.err;
    // -1 makes the callers' EXPECT_GT and pid comparisons fail rather than match a real process.
    return -1;
  }
  EXPECT_EQ(match[1].str(), expected_program());
  return std::stoi(match[2]);
}

// Binds without listening, leaving a socket file on disk that refuses connections, like one left
// behind by a dead server.
int bind_unlistened_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Posts `body` straight to the socket and gives back the whole HTTP answer.
std::string post_to_socket(const fs::path& socket, const std::string& body) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "(cannot connect)";
  // A 60-second receive timeout stops the read loop from waiting forever if the server never
  // closes the connection.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Connection: close makes the server end the connection after answering, which is what lets the
  // loop below read to end of stream.
  std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Stops when recv returns 0 at close or fails, including on the receive timeout.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

class ToolServer : public testing::Test {
 protected:
  // A fresh TMPDIR per fixture is what lets servers_of tell this test's servers apart from all
  // others.
  ToolServer() { options_.env["TMPDIR"] = tmp_.str(); }
  // When use_unbindable_tmpdir moved TMPDIR, servers under the deep directory are killed too.
  ~ToolServer() override {
    kill_servers_of(tmp_.str());
    if (options_.env["TMPDIR"] != tmp_.str()) kill_servers_of(options_.env["TMPDIR"]);
  }

  RunResult exec(const std::string& request) { return test_support::run_tool({"exec", request}, options_); }
  fs::path server_dir() const { return tmp_ / "sandbox-tools"; }
  fs::path socket() const { return server_dir() / "sandbox-tools.sock"; }

  // Points TMPDIR at a directory whose socket path is too long to bind, so the server
  // fails at once after the front end started it.
  void use_unbindable_tmpdir() {
    // Ninety characters of 'd' plus the fixture path and "sandbox-tools/sandbox-tools.sock" exceed
    // the 108 bytes sun_path holds on Linux, so the server's bind must fail.
    fs::path deep = tmp_ / std::string(90, 'd');
    // The directory is made in advance so tests can place log files in it before the server first
    // runs.
    fs::create_directories(deep / "sandbox-tools");
    options_.env["TMPDIR"] = deep.string();
    deep_server_dir_ = deep / "sandbox-tools";
  }

  TempDir tmp_;
  RunOptions options_;
  fs::path deep_server_dir_;
};

TEST_F(ToolServer, StartsOnDemandWithItsDirectoryAndSocketPermissions) {
  ASSERT_FALSE(fs::exists(server_dir()));
  RunResult first = exec(kRemoteVersion);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_GT(server_pid(first), 0);

  struct stat dir_info {}, socket_info {};
  ASSERT_EQ(::stat(server_dir().c_str(), &dir_info), 0);
  // The server directory is expected as 0700 when running as root and 0777 otherwise, while the
  // socket is always 0666.
  EXPECT_EQ(dir_info.st_mode & 07777, ::getuid() == 0 ? 0700u : 0777u);
  ASSERT_EQ(::stat(socket().c_str(), &socket_info), 0);
  EXPECT_TRUE(S_ISSOCK(socket_info.st_mode));
  EXPECT_EQ(socket_info.st_mode & 0777, 0666u);
  EXPECT_TRUE(fs::exists(server_dir() / "server-stdout.log"));
  EXPECT_TRUE(fs::exists(server_dir() / "server-stderr.log"));
}

TEST_F(ToolServer, SameServerAnswersUntilKilledThenANewOneStarts) {
  RunResult first = exec(kRemoteVersion);
  RunResult second = exec(kRemoteVersion);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Identical output means the same program path and process id answered both calls.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(servers_of(tmp_.str()), std::set<pid_t>{server_pid(first)});

  kill_servers_of(tmp_.str());
  RunResult third = exec(kRemoteVersion);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  // After the kill, the next call must start a new server with a different process id.
  EXPECT_NE(server_pid(third), server_pid(first));
}

TEST_F(ToolServer, StaleSocketFileIsReplaced) {
  fs::create_directory(server_dir());
  // The stale socket stays bound while exec runs; the server must replace it, seen as a new inode
  // at the same path.
  int stale = bind_unlistened_socket(socket());
  struct stat before {};
  ASSERT_EQ(::stat(socket().c_str(), &before), 0);
  RunResult result = exec(kRemoteVersion);
  ::close(stale);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Called only for its check of the answer's form.
  server_pid(result);
  struct stat after {};
  ASSERT_EQ(::stat(socket().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(ToolServer, LogsAreKeptAcrossRestarts) {
  fs::create_directory(server_dir());
  test_support::write_file(server_dir() / "server-stdout.log", "first out\n");
  test_support::write_file(server_dir() / "server-stderr.log", "first err\n");
  ASSERT_EQ(exec(kRemoteVersion).exit_code, 0);
  kill_servers_of(tmp_.str());
  ASSERT_EQ(exec(kRemoteVersion).exit_code, 0);
  // rfind with position 0 is a prefix test: the earlier content must still start each log, so a
  // restart appends rather than truncates.
  EXPECT_EQ(test_support::read_file(server_dir() / "server-stdout.log").rfind("first out\n", 0), 0u);
  EXPECT_EQ(test_support::read_file(server_dir() / "server-stderr.log").rfind("first err\n", 0), 0u);
}

TEST_F(ToolServer, ServerThatExitsAtOnceShowsItsLogExcerpt) {
  use_unbindable_tmpdir();
  // The excerpt must show this earlier line followed by the error the server writes during this
  // run.
  test_support::write_file(deep_server_dir_ / "server-stderr.log", "earlier output\n");
  RunResult result = exec(kRemoteVersion);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Server process exited immediately (exit code 1). Logs:\n  [stderr] earlier output\n"
                        "The tool server cannot run: Cannot bind the socket " + (deep_server_dir_ / "sandbox-tools.sock").string() +
                        ": the path is too long\n\n");
}

TEST_F(ToolServer, ServerThatExitsAtOnceWithoutOutputSaysSo) {
  use_unbindable_tmpdir();
  // Both logs read back empty through /dev/null, so the front end has no log text to show.
  fs::create_symlink("/dev/null", deep_server_dir_ / "server-stdout.log");
  fs::create_symlink("/dev/null", deep_server_dir_ / "server-stderr.log");
  RunResult result = exec(kRemoteVersion);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Server process exited immediately (exit code 1). Logs:\n  (no log output)\n");
}

struct ExecCase {
  const char* name;
  std::string request;
  std::string expected;  // a regular expression for the whole standard output
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class RemoteExec : public ToolServer, public testing::WithParamInterface<ExecCase> {};

TEST_P(RemoteExec, StartsServerAndPrintsItsAnswer) {
  RunResult result = exec(GetParam().request);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(std::regex_match(result.out, std::regex(GetParam().expected))) << result.out;
  // Each call must leave exactly one server for this TMPDIR.
  EXPECT_EQ(servers_of(tmp_.str()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ToolServer, RemoteExec,
    testing::Values(
        ExecCase{"UnknownMethod", R"({"jsonrpc": "2.0", "method": "no_such_method", "id": 5})",
                 R"(\{"jsonrpc": "2.0", "error": \{"code": -32601, "message": "Method not found", "data": "no_such_method"\}, "id": 5\}\n)"},
        ExecCase{"NotificationPrintsEmptyLine", R"({"jsonrpc": "2.0", "method": "remote_version"})", "\n"},
        ExecCase{"RunAsUserIsPostedAndIgnored",
                 R"({"jsonrpc": "2.0", "method": "remote_version", "params": {"_run_as_user": "nobody"}, "id": "a"})",
                 R"re(\{"jsonrpc": "2.0", "result": "Server: .* \(\d+\)", "id": "a"\}\n)re"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolServer, SocketAnswersNotificationWithEmptyBodyAndBatchWithArray) {
  // The exec call starts the server so the socket exists before posting to it directly.
  ASSERT_EQ(exec(kRemoteVersion).exit_code, 0);
  std::string notification = post_to_socket(socket(), R"({"jsonrpc": "2.0", "method": "remote_version"})");
  EXPECT_EQ(notification.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << notification;
  EXPECT_NE(notification.find("\r\nContent-Length: 0\r\n"), std::string::npos) << notification;
  EXPECT_EQ(notification.substr(notification.find("\r\n\r\n") + 4), "");

  std::string batch = post_to_socket(socket(), R"([{"jsonrpc": "2.0", "method": "remote_version", "id": 1}, )"
                                               R"({"jsonrpc": "2.0", "method": "nope", "id": 2}])");
  EXPECT_EQ(batch.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << batch;
  // Answers in the array follow the order of the batch's requests.
  EXPECT_TRUE(std::regex_match(batch.substr(batch.find("\r\n\r\n") + 4),
                               std::regex(R"re(\[\{"jsonrpc": "2.0", "result": "Server: .* \(\d+\)", "id": 1\}, )re"
                                          R"(\{"jsonrpc": "2.0", "error": \{"code": -32601, "message": "Method not found", "data": "nope"\}, "id": 2\}\])")))
      << batch;
}

TEST_F(ToolServer, SurvivesCallerThatHangsUpBeforeItsAnswer) {
  RunResult first = exec(kRemoteVersion);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // A batch big enough that its answer is written only after we have hung up.
  std::string batch = "[";
  // Two thousand identical requests, all with id 1, give an answer far larger than the request
  // itself.
  for (int i = 0; i < 2000; ++i) batch += (i ? ", " : "") + std::string(R"({"jsonrpc": "2.0", "method": "remote_version", "id": 1})");
  batch += "]";
  std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(batch.size()) +
                        "\r\n\r\n" + batch;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // send may take only part of a large request, so it is called again until every byte is out.
  for (size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // An identical answer shows the same server process is still running after its caller vanished.
  RunResult second = exec(kRemoteVersion);
  EXPECT_EQ(second.out, first.out) << second.err;
}

TEST_F(ToolServer, ConcurrentFirstCallsShareOneServer) {
  constexpr int kCalls = 20;
  std::vector<RunResult> results(kCalls);
  std::vector<std::thread> callers;
  // Twenty processes call at once with no server yet; all must see the same answer and only one
  // server may exist afterwards.
  for (int i = 0; i < kCalls; ++i) callers.emplace_back([&, i] { results[i] = exec(kRemoteVersion); });
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, results[0].out);
  }
  EXPECT_EQ(servers_of(tmp_.str()), std::set<pid_t>{server_pid(results[0])});
}

TEST_F(ToolServer, HealthcheckAndStartServerPrintBothVersions) {
  // Both commands are expected to print two lines: id 666 with a version, then id 667 with the
  // server's remote_version answer.
  for (const char* command : {"healthcheck", "start-server"}) {
    RunResult result = test_support::run_tool({command}, options_);
    EXPECT_EQ(result.exit_code, 0) << command << ": " << result.err;
    std::regex form(R"(\{"jsonrpc": "2.0", "result": "[^"]+", "id": 666\}\n)"
                    R"re(\{"jsonrpc": "2.0", "result": "Server: .* \(\d+\)", "id": 667\}\n)re");
    EXPECT_TRUE(std::regex_match(result.out, form)) << command << ": " << result.out;
  }
  EXPECT_EQ(servers_of(tmp_.str()).size(), 1u);
}

TEST_F(ToolServer, HealthcheckPrintsVersionThenFailsWhenServerCannotStart) {
  use_unbindable_tmpdir();
  RunResult result = test_support::run_tool({"healthcheck"}, options_);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(\{"jsonrpc": "2.0", "result": "[^"]+", "id": 666\}\n)")))
      << result.out;
  // The version line with id 666 is printed before the server is tried, so stdout holds it even
  // though the exit code is 1.
  EXPECT_EQ(result.err.rfind("Server process exited immediately (exit code 1). Logs:\n", 0), 0u) << result.err;
}

}  // namespace
