// A level-triggered event for tasks of one event loop: while it is set, waits return at
// once; setting it wakes every waiting task. Needs no lock because the loop has one thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace sandbox_tools::async {

class LevelEvent {
 public:
  explicit LevelEvent(boost::asio::any_io_executor executor, bool initially_set = false);

  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }

  // Returns once the event is set. Cancelling the waiting task ends the wait with
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<void> wait();

 private:
  bool set_;
  boost::asio::steady_timer wakeup_;  // never expires; cancelled to wake the waiters
};

// Waits for `event` for at most `limit`; gives whether it was set in time.
boost::asio::awaitable<bool> wait_for(LevelEvent& event, std::chrono::steady_clock::duration limit);

}  // namespace sandbox_tools::async
