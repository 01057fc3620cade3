// The text editor through the built executable: undo across separate processes (the edit
// history lives at its real, fixed path, which these tests save and put back), and calls
// made as another user.
#include "rpc/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {

using sandbox_tools::rpc::Json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The editor's history lives at this fixed path, so every test that touches it must hold a
// RealHistoryGuard.
constexpr const char* kHistoryPath = "/tmp/quoril_editor_history.pkl";
// Serialises the tests of every process that use the real history file.
constexpr const char* kHistoryLock = "/tmp/quoril_editor_history.pkl.test-lock";

// Takes the real history file out of the way for one test and puts it back afterwards.
class RealHistoryGuard {
 public:
  RealHistoryGuard() {
    // flock with LOCK_EX blocks until no other process holds the lock, so test processes take
    // turns; the lock is released when the destructor closes lock_fd_.
    lock_fd_ = ::open(kHistoryLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the history file");
    struct stat st{};
    // Content, permission bits and owner are saved only when something exists at the path; it is
    // then removed so each test starts with no history.
    if (::lstat(kHistoryPath, &st) == 0) {
      saved_ = Saved{read_file(kHistoryPath), st.st_mode & 07777, st.st_uid, st.st_gid};
      ::unlink(kHistoryPath);
    }
  }
  ~RealHistoryGuard() {
    ::unlink(kHistoryPath);
    if (saved_) {
      write_file(kHistoryPath, saved_->content);
      ::chmod(kHistoryPath, saved_->mode);
      // chown fails without root and its result is ignored, so content and mode are still restored
      // for an ordinary user.
      [[maybe_unused]] int ignored = ::chown(kHistoryPath, saved_->uid, saved_->gid);
    }
    ::close(lock_fd_);
  }

 private:
  struct Saved {
    std::string content;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  int lock_fd_ = -1;
  std::optional<Saved> saved_;
};

class TextEditorExec : public ::testing::Test {
 protected:
  test_support::RunResult exec(Json params) {
    // Each call is a separate process with id 1, so anything carried between calls can only come
    // through the history file.
    Json request = {{"jsonrpc", "2.0"}, {"method", "text_editor"}, {"params", std::move(params)}, {"id", 1}};
    test_support::RunOptions options;
    options.env["TMPDIR"] = dir_.str();
    return test_support::run_tool({"exec", request.dump()}, options);
  }

  // The answer of a call that must print a JSON-RPC response.
  Json answer(Json params) {
    auto result = exec(std::move(params));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Json::parse(result.out);
  }

  std::string result_text(Json params) {
    Json response = answer(std::move(params));
    EXPECT_TRUE(response.contains("result")) << response.dump();
    // An absent result gives an empty string, so the caller's equality check fails with a readable
    // value.
    return response.value("result", "");
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

TEST_F(TextEditorExec, UndoWorksAcrossProcesses) {
  RealHistoryGuard guard;
  std::string p = path("notes.txt");
  // The file read back later shows the tab expanded to column 8 and CRLF turned into a newline:
  // "ONE\ttwo\r\n" becomes "ONE" plus five spaces plus "two\n".
  EXPECT_EQ(result_text({{"command", "create"}, {"path", p}, {"file_text", "one\ttwo\r\n"}}),
            "File created successfully at: " + p);
  result_text({{"command", "str_replace"}, {"path", p}, {"old_str", "one"}, {"new_str", "ONE"}});
  // insert_line 0 places the new text before the first line.
  result_text({{"command", "insert"}, {"path", p}, {"insert_line", 0}, {"new_str", "top"}});
  EXPECT_EQ(read_file(p), "top\nONE     two\n");

  EXPECT_EQ(result_text({{"command", "undo_edit"}, {"path", p}}).rfind("Last edit to " + p + " undone successfully. ", 0), 0u);
  EXPECT_EQ(read_file(p), "ONE     two\n");
  result_text({{"command", "undo_edit"}, {"path", p}});
  EXPECT_EQ(read_file(p), "one     two\n");
  // The third undo reverses the create, which deletes the file.
  EXPECT_EQ(result_text({{"command", "undo_edit"}, {"path", p}}), "File deleted at: " + p);
  EXPECT_FALSE(std::filesystem::exists(p));

  // With the file gone, a fourth undo fails on the missing path with code -32099.
  Json error = answer({{"command", "undo_edit"}, {"path", p}});
  EXPECT_EQ(error["error"]["code"], -32099);
  EXPECT_EQ(error["error"]["message"], "The path " + p + " does not exist. Please provide a valid path.");

  struct stat st{};
  ASSERT_EQ(::stat(kHistoryPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TextEditorExec, DamagedHistoryIsReportedOnStderrOnly) {
  RealHistoryGuard guard;
  // Unreadable history must be discarded with a warning on stderr only, while the edit still
  // succeeds and starts a new history.
  write_file(kHistoryPath, "\x80\x04\x95\x10 not json");
  std::string p = path("f");
  write_file(p, "a\n");
  auto result = exec({{"command", "str_replace"}, {"path", p}, {"old_str", "a"}, {"new_str", "b"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, std::string("Discarding text_editor history at ") + kHistoryPath +
                            " due to: malformed history data at byte 0: expected a map\n");
  EXPECT_EQ(Json::parse(result.out)["result"].get<std::string>().rfind("The file " + p + " has been edited. ", 0), 0u);
  result_text({{"command", "undo_edit"}, {"path", p}});
  EXPECT_EQ(read_file(p), "a\n");
  // The one undo used up the only entry of the new history, so the second undo finds none.
  EXPECT_EQ(answer({{"command", "undo_edit"}, {"path", p}})["error"]["message"],
            "No edit history found for " + p + ". The text editor only retains the last 10 edits per file.");
}

TEST_F(TextEditorExec, ParametersAreValidatedStrictly) {
  // insert_line given as the string "1" must be refused with -32602 rather than converted to a
  // number.
  Json response = answer({{"command", "insert"}, {"path", path("f")}, {"insert_line", "1"}, {"new_str", "x"}});
  EXPECT_EQ(response["error"]["code"], -32602);
  EXPECT_EQ(response["error"]["message"].get<std::string>().rfind("Invalid parameters: 'insert_line' ", 0), 0u);
}

TEST_F(TextEditorExec, DirectoryWithShellMetacharacters) {
  // The name holds command substitutions, quotes and operators; the view must list it literally,
  // and no PWNED file may appear, showing none of them ran.
  std::string name = "-x $(touch PWNED); `touch PWNED` 'a' \"b\" | & *";
  std::filesystem::create_directory(dir_ / name);
  write_file(dir_ / name / "inside", "");
  EXPECT_EQ(result_text({{"command", "view"}, {"path", path(name)}}),
            "Here are the files and directories up to 2 levels deep in " + path(name) + ", excluding hidden items:\n" +
                path(name) + "\n" + path(name + "/inside") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "PWNED"));
}

class RunAsUser : public TextEditorExec {
 protected:
  void SetUp() override {
    // Switching users needs an effective user id of 0, so the fixture skips otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ::chmod(dir_.path().c_str(), 0755);  // let nobody reach the files
  }

  Json view_as(const Json& user, const std::string& p) {
    return answer({{"command", "view"}, {"path", p}, {"_run_as_user", user}});
  }
};

TEST_F(RunAsUser, NobodyReadsWhatItMayAndIsRefusedTheRest) {
  write_file(path("public"), "hello\n");
  ::chmod(path("public").c_str(), 0644);
  write_file(path("secret"), "root only\n");
  ::chmod(path("secret").c_str(), 0600);

  EXPECT_EQ(view_as("nobody", path("public"))["result"],
            "Here's the result of running `cat -n` on " + path("public") + ":\n     1\thello\n     2\t\n");
  Json refused = view_as("nobody", path("secret"));
  EXPECT_EQ(refused["error"]["code"], -32099);
  EXPECT_EQ(refused["error"]["message"], "Ran into Permission denied (errno 13): '" + path("secret") +
                                             "' while trying to read " + path("secret"));
  // A JSON null user means no switch, so root still reads the secret file.
  EXPECT_NE(view_as(nullptr, path("secret"))["result"].get<std::string>().find("root only"), std::string::npos)
      << "a null user is no switch";
}

TEST_F(RunAsUser, ListingErrorsOfFindFailTheView) {
  std::filesystem::create_directories(dir_ / "top" / "closed");
  ::chmod(path("top").c_str(), 0755);
  ::chmod(path("top/closed").c_str(), 0700);
  // nobody can enter top but not top/closed, and that listing error must fail the whole view.
  Json response = view_as("nobody", path("top"));
  EXPECT_EQ(response["error"]["code"], -32099);
  std::string message = response["error"]["message"];
  EXPECT_EQ(message.rfind("Encountered error attempting to view " + path("top") + ": '", 0), 0u) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
}

TEST_F(RunAsUser, UnusableUserValuesEndTheProcess) {
  struct Case {
    Json user;
    std::string err;
  } cases[] = {
      {"no-such-user", "User 'no-such-user' not found in /etc/passwd\n"},
      {5, "_run_as_user must be a string, got integer\n"},
      {Json::array({"nobody"}), "_run_as_user must be a string, got array\n"},
  };
  write_file(path("f"), "x");
  for (const auto& c : cases) {
    // Each unusable user ends the process with exit code 1, nothing on stdout and only the message
    // on stderr.
    auto result = exec({{"command", "view"}, {"path", path("f")}, {"_run_as_user", c.user}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
