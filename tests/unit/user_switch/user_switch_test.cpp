/*
 * Unit tests for the user-switching helpers: unknown-user lookups, the error messages from
 * switch_user, the identity a process ends up with after switching, and the OOM score adjustment.
 * Any test that changes process identity or OOM settings runs its body through in_child. In the
 * child, the body's return value, or the text of a thrown exception, is sent back over a pipe so
 * the parent can compare it as a string. Tests that need root skip themselves when the real uid is
 * not 0.
 */
#include "os/user_switch.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace sandbox_tools::os {
namespace {

// A user name expected to be absent from the user database; MissingUserMessage expects it copied
// unchanged into the error text.
constexpr const char* kMissingUser = "no-such-user-\xc3\xa9'x";

std::string current_user_name() {
  passwd* entry = getpwuid(getuid());
  // Gives an empty string when the real uid has no passwd entry.
  return entry != nullptr ? entry->pw_name : "";
}

// Runs `body` in a forked child, because switching users is permanent for a process, and
// gives back what it wrote to the pipe.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& error) {
      out = std::string("exception: ") + error.what();
    }
    [[maybe_unused]] ssize_t n = write(fds[1], out.data(), out.size());
    // _exit keeps the child from running the parent's atexit handlers and test-framework teardown
    // a second time.
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string identity() {
  std::ostringstream out;
  // Produces text such as "5/5/5 groups 5 7", giving the real uid, effective uid, real gid and
  // then the supplementary groups.
  out << getuid() << "/" << geteuid() << "/" << getgid() << " groups";
  gid_t groups[64];
  // getgroups returns -1 when there are more than 64 groups, so the loop then prints none.
  int n = getgroups(64, groups);
  for (int i = 0; i < n; ++i) out << " " << groups[i];
  return out.str();
}

TEST(UserSwitch, LookupsOfUnknownUsers) {
  EXPECT_FALSE(is_current_user(kMissingUser));
  // An unknown user's home directory falls back to "/".
  EXPECT_EQ(get_home_dir(kMissingUser), "/");
  EXPECT_TRUE(is_current_user(current_user_name()));
}

TEST(UserSwitch, CurrentUserMeansTheRealUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to change the effective user";
  EXPECT_EQ(in_child([] {
              // Only the effective uid changes, so the expected "root" shows that is_current_user
              // compares names against the real uid.
              if (seteuid(65534) != 0) return std::string("seteuid failed");
              return std::string(is_current_user("root") ? "root" : "") + (is_current_user("nobody") ? "nobody" : "");
            }),
            "root");
}

TEST(UserSwitch, MissingUserMessage) {
  EXPECT_EQ(in_child([] {
              switch_user(kMissingUser);
              return std::string("switched");
            }),
            "exception: User \"no-such-user-\xc3\xa9'x\" not found in /etc/passwd");
}

TEST(UserSwitch, SwitchesGroupsThenGroupThenUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string expected_groups;
  {
    gid_t groups[64];
    int n = 64;
    // The expected identity uses the target uid for both the real and effective uid, plus the
    // group list that getgrouplist derives for the user.
    ASSERT_GE(getgrouplist("nobody", nobody->pw_gid, groups, &n), 0);
    std::ostringstream out;
    out << nobody->pw_uid << "/" << nobody->pw_uid << "/" << nobody->pw_gid << " groups";
    for (int i = 0; i < n; ++i) out << " " << groups[i];
    expected_groups = out.str();
  }
  EXPECT_EQ(in_child([] {
              switch_user("nobody");
              return identity();
            }),
            expected_groups);
  EXPECT_EQ(get_home_dir("nobody"), nobody->pw_dir);
}

TEST(UserSwitch, WithoutPrivilegeEvenTheOwnUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to set up an unprivileged process";
  EXPECT_EQ(in_child([] {
              // After the first switch the child no longer has root, so both later calls are
              // expected to be refused, even the one to the same user.
              switch_user("nobody");
              std::string out;
              for (const char* name : {"nobody", "root"}) {
                try {
                  switch_user(name);
                  out += "switched;";
                } catch (const std::runtime_error& error) {
                  out += std::string(error.what()) + ";";
                }
              }
              return out;
            }),
            "Permission denied switching to user 'nobody' (process may lack CAP_SETUID/CAP_SETGID);"
            "Permission denied switching to user 'root' (process may lack CAP_SETUID/CAP_SETGID);");
}

TEST(UserSwitch, OomScoreAdjustment) {
  EXPECT_EQ(in_child([] {
              // Runs in the child so the parent's OOM score stays unchanged; 1000 is the top of
              // the kernel's oom_score_adj range.
              set_oom_score_adj();
              std::ifstream in("/proc/self/oom_score_adj");
              std::string value;
              in >> value;
              return value;
            }),
            "1000");
}

}  // namespace
}  // namespace sandbox_tools::os
