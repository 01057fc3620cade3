// Observing a child's exit without SIGCHLD handlers or blocking waits: a pidfd becomes
// readable when the child ends, and the event loop waits on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>
#include <sys/types.h>

namespace sandbox_tools::os {

class ChildWatch {
 public:
  // Throws std::system_error when the kernel cannot give a pidfd for `pid`.
  ChildWatch(boost::asio::any_io_executor executor, pid_t pid);

  pid_t pid() const { return pid_; }

  // Waits for the child to end and reaps it; gives its exit status, or minus the signal
  // number when a signal ended it. Calling it again gives the same value. Several tasks
  // may wait at once. Cancellation ends the wait with boost::system::system_error.
  boost::asio::awaitable<int> wait();

  // The exit status if the child has already ended (reaping it), without waiting.
  std::optional<int> poll();

 private:
  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<int> status_;
};

// Exit status from a waitid() report: the exit code, or minus the signal number.
int exit_status_of(int code, int status);

}  // namespace sandbox_tools::os
