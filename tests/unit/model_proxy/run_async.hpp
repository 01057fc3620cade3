// Runs coroutines of the proxy to completion on a test's own io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace proxy_test {

// Runs `task` until it completes and gives back its value or rethrows its failure.
template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T result) {
    failure = error;
    if (!error) value.emplace(std::move(result));
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (!done) throw std::runtime_error("the task did not complete in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace proxy_test
