// A synchronous generator coroutine (co_yield values, pull them with next()), and its
// adapter to the server's block producer. Synthesized streams are written as generators so
// that a long stream is built one event at a time, as the client takes it.
#pragma once

#include "model_proxy/http_types.hpp"

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace sandbox_tools::model_proxy {

template <class T>
class Generator {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;

    Generator get_return_object() { return Generator(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(T&& item) {
      value = std::move(item);
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Generator& operator=(Generator&&) = delete;
  ~Generator() {
    if (handle_) handle_.destroy();
  }

  // The next value, or nullopt at the end; rethrows what the body threw.
  std::optional<T> next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.promise().value.reset();
    handle_.resume();
    if (auto error = std::exchange(handle_.promise().error, nullptr)) std::rethrow_exception(error);
    if (handle_.done()) return std::nullopt;
    return std::move(handle_.promise().value);
  }

 private:
  explicit Generator(Handle handle) : handle_(handle) {}
  Handle handle_;
};

class GeneratorProducer : public BlockProducer {
 public:
  explicit GeneratorProducer(Generator<std::string> generator) : generator_(std::move(generator)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override { co_return generator_.next(); }

 private:
  Generator<std::string> generator_;
};

}  // namespace sandbox_tools::model_proxy
