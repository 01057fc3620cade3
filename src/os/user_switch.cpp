#include "os/user_switch.hpp"

#include "rpc/quoted.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace sandbox_tools::os {
namespace {

struct UserEntry {
  uid_t uid;
  gid_t gid;
  std::string home;
};

// getpwnam_r with a buffer that grows until the entry fits; a lookup failure of any kind
// counts as "no entry", which is what every caller wants.
std::optional<UserEntry> lookup_user(const std::string& username) {
  std::vector<char> buffer(1024);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{entry.pw_uid, entry.pw_gid, entry.pw_dir != nullptr ? entry.pw_dir : ""};
  }
}

}  // namespace

bool is_current_user(const std::string& username) {
  auto entry = lookup_user(username);
  return entry && entry->uid == getuid();
}

std::string get_home_dir(const std::string& username) {
  auto entry = lookup_user(username);
  return entry ? entry->home : "/";
}

void switch_user(const std::string& username) {
  auto entry = lookup_user(username);
  if (!entry) throw std::runtime_error("User " + rpc::quoted(username) + " not found in /etc/passwd");
  // Groups first: once the user id is dropped, the process may no longer change them.
  if (initgroups(username.c_str(), entry->gid) != 0 || setgid(entry->gid) != 0 || setuid(entry->uid) != 0) {
    throw std::runtime_error("Permission denied switching to user " + rpc::quoted(username) +
                             " (process may lack CAP_SETUID/CAP_SETGID)");
  }
}

void set_oom_score_adj() noexcept {
  int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t ignored = ::write(fd, "1000", 4);
  ::close(fd);
}

}  // namespace sandbox_tools::os
