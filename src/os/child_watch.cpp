/*
 * Watches one child process through a pidfd owned by an asio stream_descriptor. wait calls poll,
 * which reaps the child with a non-blocking waitid, and when the child is still running it waits
 * for the pidfd to become readable and polls again. The result is cached in status_, so later
 * calls return it without another waitid.
 */
#include "os/child_watch.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sandbox_tools::os {
namespace {

// The pidfd is opened through the raw system call, and errno is reported on failure.
int open_pidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) throw std::system_error(errno, std::system_category(), "pidfd_open");
  return fd;
}

}  // namespace

// For example, an exit with code 3 gives 3, and a child killed by signal 15 gives -15.
int exit_status_of(int code, int status) {
  return code == CLD_EXITED ? status : -status;
}

ChildWatch::ChildWatch(boost::asio::any_io_executor executor, pid_t pid)
    : pid_(pid), pidfd_(executor, open_pidfd(pid)) {}

std::optional<int> ChildWatch::poll() {
  // The pid is already reaped at this point, so calling waitid again could fail or match nothing.
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw std::system_error(errno, std::system_category(), "waitid");
  // The zero-initialized info keeps si_pid at 0 when WNOHANG finds the child still running.
  if (info.si_pid == 0) return std::nullopt;
  status_ = exit_status_of(info.si_code, info.si_status);
  return status_;
}

boost::asio::awaitable<int> ChildWatch::wait() {
  while (!poll()) {
    // Readability only means the child has ended, so the loop polls again to reap it and read its
    // status.
    co_await pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  }
  co_return *status_;
}

}  // namespace sandbox_tools::os
