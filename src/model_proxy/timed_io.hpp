// Socket reads and writes that give up at a deadline, so that no client can hold a
// connection's task forever by going silent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

namespace sandbox_tools::model_proxy {

using Clock = std::chrono::steady_clock;

// Reads what is available, waiting until `deadline` at most. Returns 0 at end of input;
// throws on a time-out or a socket error.
boost::asio::awaitable<size_t> read_some_until(boost::asio::ip::tcp::socket& socket,
                                               boost::asio::mutable_buffer buffer, Clock::time_point deadline);

// Reads exactly `buffer.size()` bytes before `deadline`; throws when the input ends first.
boost::asio::awaitable<void> read_exactly_until(boost::asio::ip::tcp::socket& socket,
                                                boost::asio::mutable_buffer buffer, Clock::time_point deadline);

// Writes all of `data` within `timeout`; throws on a time-out or a socket error.
boost::asio::awaitable<void> write_within(boost::asio::ip::tcp::socket& socket, std::string_view data,
                                          Clock::duration timeout);

}  // namespace sandbox_tools::model_proxy
