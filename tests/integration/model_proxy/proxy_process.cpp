/*
 * Test helpers for the model proxy. They find a free loopback port, set up a bridge directory
 * whose request files are answered by hand, and run the tool's `model_proxy` command as a child
 * whose output goes to files. The child inherits the test's environment with the chosen variables
 * replaced. Once the child is reaped its exit status is cached, so later waits and the destructor
 * see it.
 */
#include "proxy_process.hpp"

#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace proxy_test {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// The pid prefix keeps runs of the same test in different processes from sharing a directory under
// the fixed bridge root.
BridgeInstance::BridgeInstance(const std::string& name)
    : name_("it-" + std::to_string(::getpid()) + "-" + name),
      dir_(fs::path("/var/tmp/sandbox-services/bridge_model_service") / name_) {
  fs::create_directories(dir_ / "requests");
  fs::create_directories(dir_ / "responses");
}

BridgeInstance::~BridgeInstance() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string BridgeInstance::answer_next(const std::string& response, std::chrono::milliseconds limit) {
  fs::path request;
  bool found = test_support::wait_until(
      [&] {
        // Takes the first entry the iterator yields; with several files waiting, the one picked is
        // not defined.
        for (const auto& entry : fs::directory_iterator(dir_ / "requests")) {
          request = entry.path();
          return true;
        }
        return false;
      },
      limit);
  // On timeout the result is the empty string and nothing is written.
  if (!found) return "";
  std::string text = test_support::read_file(request);
  fs::remove(request);
  // Written under another name and renamed, as a careful bridge service does.
  fs::path temporary = dir_ / ("." + request.filename().string());
  // The temporary file sits outside `responses`, so the reader sees the response only once the
  // rename has placed it there complete.
  test_support::write_file(temporary, response);
  fs::rename(temporary, dir_ / "responses" / request.filename());
  return text;
}

ProxyProcess::ProxyProcess(std::map<std::string, std::string> env, bool unset_port) {
  // TMPDIR points into this object's own directory, which also holds the stdout and stderr files.
  env["TMPDIR"] = dir_.str();
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited entry is dropped when `env` overrides it, and the port variable is dropped too
    // when `unset_port` is set.
    if (env.count(name) || (unset_port && name == "BRIDGE_MODEL_SERVICE_PORT")) continue;
    entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into `entries`, which must stay alive until the execve below.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = test_support::binary_path();
  std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
  char* argv[] = {binary.data(), const_cast<char*>("model_proxy"), nullptr};
  // Created here so that they can be read as soon as the constructor returns.
  test_support::write_file(out, "");
  test_support::write_file(err, "");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the child, stdin comes from /dev/null and stdout and stderr are appended to the files;
    // exit 127 means execve failed.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_APPEND);
    int e = ::open(err.c_str(), O_WRONLY | O_APPEND);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
}

ProxyProcess::~ProxyProcess() {
  // Only a child that was not reaped yet is killed and waited for, so no zombie is left behind.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ProxyProcess::wait_listening(std::chrono::milliseconds limit) {
  // Returns false when the child exited before printing its banner, even though the wait itself
  // ended.
  return test_support::wait_until(
      [&] { return out().find("Server running on") != std::string::npos || wait_exit(std::chrono::milliseconds(0)); },
      limit) &&
         !status_;
}

std::optional<int> ProxyProcess::wait_exit(std::chrono::milliseconds limit) {
  test_support::wait_until(
      [&] {
        if (status_) return true;
        int status = 0;
        // A death by signal is stored as the negated signal number, for example -9 for SIGKILL.
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return status_.has_value();
      },
      limit);
  return status_;
}

std::string ProxyProcess::out() const { return test_support::read_file(dir_ / "stdout"); }
std::string ProxyProcess::err() const { return test_support::read_file(dir_ / "stderr"); }

}  // namespace proxy_test
