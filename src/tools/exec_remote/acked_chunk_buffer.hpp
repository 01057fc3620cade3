// Output handed to a poller is kept until the poller acknowledges it, so that an answer
// lost on the way is delivered again with the next call.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace sandbox_tools::exec_remote {

template <class Chunk>
class AckedChunkBuffer {
 public:
  struct Collected {
    int64_t seq;                // number of the newest chunk
    std::vector<Chunk> chunks;  // every chunk not yet acknowledged, oldest first
  };

  void push(Chunk chunk) { held_.emplace_back(++seq_, std::move(chunk)); }

  // Forgets, for good, every chunk numbered `ack_seq` or less.
  Collected collect(int64_t ack_seq) {
    while (!held_.empty() && held_.front().first <= ack_seq) held_.pop_front();
    Collected out{seq_, {}};
    out.chunks.reserve(held_.size());
    for (const auto& [number, chunk] : held_) out.chunks.push_back(chunk);
    return out;
  }

  int64_t seq() const { return seq_; }

 private:
  int64_t seq_ = 0;
  std::deque<std::pair<int64_t, Chunk>> held_;
};

}  // namespace sandbox_tools::exec_remote
