/*
 * Socket reads and writes that each race an asio operation against a steady_timer with the
 * awaitable || operator. Whichever finishes first cancels the other, and result index 1 means the
 * timer won. kTuple turns errors into returned values, so end of input can be told apart from
 * other socket errors. The read helpers take an absolute deadline, while write_within takes a
 * relative timeout that only starts once the socket buffer is full.
 */
#include "model_proxy/timed_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace sandbox_tools::model_proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<size_t> read_some_until(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                        Clock::time_point deadline) {
  // Because the deadline is absolute, a caller that loops over several reads keeps a single
  // overall limit for all of them.
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto result = co_await (socket.async_read_some(buffer, kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) throw std::runtime_error("Timed out reading the request");
  auto [error, count] = std::get<0>(result);
  // A clean close by the peer is reported as 0 bytes rather than as an error.
  if (error == asio::error::eof) co_return 0;
  if (error) throw boost::system::system_error(error);
  co_return count;
}

asio::awaitable<void> read_exactly_until(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                         Clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor(), deadline);
  // async_read keeps reading until the whole buffer is filled.
  auto result = co_await (asio::async_read(socket, buffer, kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) throw std::runtime_error("Timed out reading the request");
  auto [error, count] = std::get<0>(result);
  // Reports how far the read got, for example "after 10 of 25 announced bytes".
  if (error == asio::error::eof)
    throw std::runtime_error("The request ended after " + std::to_string(count) + " of " +
                             std::to_string(buffer.size()) + " announced bytes");
  if (error) throw boost::system::system_error(error);
}

asio::awaitable<void> write_within(asio::ip::tcp::socket& socket, std::string_view data, Clock::duration timeout) {
  // Most writes fit in the socket buffer at once; only the rest needs a timed wait. A stream
  // of many small events would otherwise pay for a timer on every one.
  boost::system::error_code error;
  // If switching to non-blocking mode fails, the error stops the loop before any write, and it is
  // thrown unless it is would_block or try_again.
  socket.non_blocking(true, error);
  while (!error && !data.empty()) {
    // In non-blocking mode a full socket buffer ends the loop with would_block or try_again
    // instead of blocking.
    size_t count = socket.write_some(asio::buffer(data), error);
    data.remove_prefix(count);
  }
  if (data.empty()) co_return;
  if (error != asio::error::would_block && error != asio::error::try_again) throw boost::system::system_error(error);

  // The timer covers only the bytes that were left after the fast path.
  asio::steady_timer timer(socket.get_executor(), timeout);
  auto result = co_await (asio::async_write(socket, asio::buffer(data), kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) throw std::runtime_error("Timed out writing the answer");
  auto [write_error, count] = std::get<0>(result);
  if (write_error) throw boost::system::system_error(write_error);
}

}  // namespace sandbox_tools::model_proxy
