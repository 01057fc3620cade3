// Drives one task on a test's event loop to its end and hands back its outcome, while the
// loop also runs whatever else the task started (reader tasks, timers).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>

namespace exec_remote_test {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  io.restart();  // the loop stops itself whenever it runs out of work
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("the event loop ran out of work before the task ended");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_task(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  io.restart();  // the loop stops itself whenever it runs out of work
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("the event loop ran out of work before the task ended");
  }
  if (failure) std::rethrow_exception(failure);
}

// Writes to a pipe whose reader is gone must fail with EPIPE, not end the test process,
// as they do in the servers.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

}  // namespace exec_remote_test
