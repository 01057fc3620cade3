/*
 * Combines a set flag with a timer that never expires. wait() sleeps on the timer and set()
 * cancels it, which wakes every sleeper at once. Each woken task rechecks the flag, so a clear()
 * before it runs sends it back to sleep. wait_for() races wait() against a deadline timer and then
 * reports the flag.
 */
#include "async/level_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace sandbox_tools::async {

namespace asio = boost::asio;

LevelEvent::LevelEvent(asio::any_io_executor executor, bool initially_set)
    : set_(initially_set), wakeup_(executor, asio::steady_timer::time_point::max()) {}

void LevelEvent::set() {
  set_ = true;
  wakeup_.cancel();
}

asio::awaitable<void> LevelEvent::wait() {
  while (!set_) {
    // as_tuple keeps the cancellation error from being thrown here.
    co_await wakeup_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A wake-up and a cancellation of this task both end the timer wait; only the
    // cancellation state tells them apart.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<bool> wait_for(LevelEvent& event, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (event.is_set()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (event.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return event.is_set();
}

}  // namespace sandbox_tools::async
