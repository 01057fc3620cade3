// The path of a job's output from its pipes to the poller: a capped byte buffer per
// stream, whose cap holds the reader (and so the child) back instead of losing output, and
// a decoding view over it that hands out text without splitting characters.
#pragma once

#include "async/level_event.hpp"
#include "os/utf8_decoder.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace sandbox_tools::exec_remote {

class BoundedByteBuffer {
 public:
  // Throws std::invalid_argument "max_bytes must be positive, got {max_bytes}".
  BoundedByteBuffer(boost::asio::any_io_executor executor, int64_t max_bytes);

  // Stores `data` whole, first waiting while the buffer holds `max_bytes` or more. Data
  // given to a closed buffer, or to one closed while the put waited, is dropped.
  boost::asio::awaitable<void> put(std::string data);

  // Takes up to `max_bytes` (all when absent) from the front; never waits.
  std::string drain(std::optional<size_t> max_bytes = std::nullopt);

  // Marks the buffer closed and releases a waiting put. Stored bytes can still be drained.
  void close();

  // For winding down a producer whose source has ended: from now on put never waits, and
  // keeps a chunk only while fewer than `max_bytes + allowance` bytes are stored. What was
  // still in flight is kept, and memory stays bounded even if the source goes on.
  void stop_holding_back(size_t allowance);

  size_t size() const { return stored_; }
  bool closed() const { return closed_; }

 private:
  void append(const std::string& data);

  size_t max_bytes_;
  std::optional<size_t> hard_limit_;  // set by stop_holding_back
  // Blocks of up to kBlockBytes: growing by appending and shrinking from the front costs
  // no copying of what stays, and small pieces do not each pay for an allocation.
  std::deque<std::string> blocks_;
  size_t front_offset_ = 0;  // bytes already taken from blocks_.front()
  size_t stored_ = 0;
  async::LevelEvent space_;
  bool closed_ = false;
};

class DecodingBuffer {
 public:
  explicit DecodingBuffer(BoundedByteBuffer& bytes) : bytes_(bytes) {}

  // Drains up to `max_bytes` bytes (not characters) and gives them as text. An incomplete
  // character at the end waits for the next drain unless `final` is set, when it becomes
  // U+FFFD.
  std::string drain(bool final = false, std::optional<size_t> max_bytes = std::nullopt);

 private:
  BoundedByteBuffer& bytes_;
  os::Utf8Decoder decoder_;
};

}  // namespace sandbox_tools::exec_remote
