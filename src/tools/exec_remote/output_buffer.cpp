/*
 * Implements the capped per-stream byte buffer and its decoding view. A put waits on the space_
 * event while stored bytes reach the cap, and drain, close and stop_holding_back each set the
 * event so a waiting put checks again. Bytes are drained from the front block, with front_offset_
 * marking what was already taken.
 */
#include "tools/exec_remote/output_buffer.hpp"

#include <algorithm>
#include <stdexcept>

namespace sandbox_tools::exec_remote {
namespace {

constexpr size_t kBlockBytes = 64 * 1024;

size_t checked_cap(int64_t max_bytes) {
  if (max_bytes <= 0) throw std::invalid_argument("max_bytes must be positive, got " + std::to_string(max_bytes));
  return static_cast<size_t>(max_bytes);
}

}  // namespace

BoundedByteBuffer::BoundedByteBuffer(boost::asio::any_io_executor executor, int64_t max_bytes)
    : max_bytes_(checked_cap(max_bytes)), space_(executor, true) {}

boost::asio::awaitable<void> BoundedByteBuffer::put(std::string data) {
  if (data.empty()) co_return;
  // Clearing before waiting blocks the put until the next set; the loop checks again because a
  // drain with a small max_bytes may leave the buffer at the cap.
  while (stored_ >= max_bytes_ && !closed_ && !hard_limit_) {
    space_.clear();
    co_await space_.wait();
  }
  // After the wait, a closed buffer drops the chunk, and under a hard limit a chunk is dropped
  // only when stored bytes already reach it; a chunk below it is kept whole even if that passes
  // the limit.
  if (closed_ || (hard_limit_ && stored_ >= *hard_limit_)) co_return;
  append(data);
}

void BoundedByteBuffer::append(const std::string& data) {
  if (!blocks_.empty() && blocks_.back().size() + data.size() <= kBlockBytes) {
    blocks_.back() += data;
  } else if (data.size() >= kBlockBytes) {
    blocks_.push_back(data);
  } else {
    blocks_.emplace_back().reserve(kBlockBytes);
    blocks_.back() = data;
  }
  stored_ += data.size();
}

std::string BoundedByteBuffer::drain(std::optional<size_t> max_bytes) {
  size_t take = std::min(stored_, max_bytes.value_or(stored_));
  std::string out;
  out.reserve(take);
  while (out.size() < take) {
    std::string& front = blocks_.front();
    size_t n = std::min(front.size() - front_offset_, take - out.size());
    out.append(front, front_offset_, n);
    front_offset_ += n;
    if (front_offset_ == front.size()) {
      blocks_.pop_front();
      front_offset_ = 0;
    }
  }
  stored_ -= take;
  space_.set();  // even when still at the cap: a waiting put checks again
  return out;
}

void BoundedByteBuffer::close() {
  closed_ = true;
  space_.set();
}

void BoundedByteBuffer::stop_holding_back(size_t allowance) {
  if (!hard_limit_) hard_limit_ = max_bytes_ + allowance;
  space_.set();
}

std::string DecodingBuffer::drain(bool final, std::optional<size_t> max_bytes) {
  return decoder_.decode(bytes_.drain(max_bytes), final);
}

}  // namespace sandbox_tools::exec_remote
