// Runs `sandbox-tools model_proxy` in the background for black-box tests, with its own
// bridge instance directory, port and TMPDIR, and kills it when the test ends.
#pragma once

#include "support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace proxy_test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// requests/ and responses/ of a fresh instance below the fixed bridge directory, removed
// again when the object goes away.
class BridgeInstance {
 public:
  explicit BridgeInstance(const std::string& name);
  ~BridgeInstance();
  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Waits for the next request file, answers it with `response` and returns the request text.
  std::string answer_next(const std::string& response, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string name_;
  std::filesystem::path dir_;
};

class ProxyProcess {
 public:
  ProxyProcess(std::map<std::string, std::string> env, bool unset_port = false);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  bool wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace proxy_test
