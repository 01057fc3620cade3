// The three output buffers, on a real event loop.
#include "run_task.hpp"
#include "tools/exec_remote/acked_chunk_buffer.hpp"
#include "tools/exec_remote/output_buffer.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <string>

namespace sandbox_tools::exec_remote {
namespace {

namespace asio = boost::asio;
using exec_remote_test::run_task;

// This is the expected output for an unfinished character once a drain is marked final.
const std::string kReplacement = "\xEF\xBF\xBD";

class BoundedByteBufferTest : public ::testing::Test {
 protected:
  // Starts a put as a task of its own; `done` turns true when it returns.
  void start_put(BoundedByteBuffer& buffer, std::string data, bool& done) {
    asio::co_spawn(
        io_,
        [&buffer, data = std::move(data), &done]() -> asio::awaitable<void> {
          co_await buffer.put(data);
          done = true;
        },
        asio::detached);
    // The put has already run as far as it can without blocking, so `done` shows whether it
    // finished or is waiting for room.
    settle();
  }
  void settle() {
    // poll leaves the context stopped when it runs out of work, and restart is needed before it
    // can run handlers again.
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
};

TEST_F(BoundedByteBufferTest, CapMustBePositive) {
  // Both zero and a negative cap must be refused by the constructor, with the value in the
  // message.
  for (int64_t cap : {0, -5}) {
    try {
      BoundedByteBuffer buffer(io_.get_executor(), cap);
      FAIL() << "a cap of " << cap << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "max_bytes must be positive, got " + std::to_string(cap));
    }
  }
}

// A put of nothing must not wait, even when the buffer is at its cap of 4.
TEST_F(BoundedByteBufferTest, EmptyPutReturnsAtOnceOnAFullBuffer) {
  BoundedByteBuffer buffer(io_.get_executor(), 4);
  run_task(io_, buffer.put("full"));
  bool done = false;
  start_put(buffer, "", done);
  EXPECT_TRUE(done);
  EXPECT_EQ(buffer.size(), 4u);
}

// Trace with a cap of 10: 9 stored is below the cap, so the 4096-byte put is stored whole, giving
// 4105. The late put then waits until the size drops below 10.
TEST_F(BoundedByteBufferTest, AChunkIsNeverSplitAndTheNextPutWaitsUntilBelowTheCap) {
  BoundedByteBuffer buffer(io_.get_executor(), 10);
  run_task(io_, buffer.put(std::string(9, 'a')));
  run_task(io_, buffer.put(std::string(4096, 'b')));  // under the cap: taken whole
  EXPECT_EQ(buffer.size(), 9u + 4096u);

  bool done = false;
  start_put(buffer, "late", done);
  EXPECT_FALSE(done);
  EXPECT_EQ(buffer.drain(1), "a");  // wakes the put, which finds the buffer still full
  settle();
  EXPECT_FALSE(done);
  // After 1 + 4094 bytes are drained, 10 remain, which equals the cap.
  EXPECT_TRUE(buffer.drain(4094) == std::string(8, 'a') + std::string(4086, 'b'));
  settle();
  EXPECT_FALSE(done);  // exactly at the cap is still full
  EXPECT_EQ(buffer.drain(1), "b");
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(buffer.drain(), std::string(9, 'b') + "late");
  EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(BoundedByteBufferTest, CloseReleasesAWaitingPutAndDropsItsData) {
  BoundedByteBuffer buffer(io_.get_executor(), 3);
  run_task(io_, buffer.put("kept"));
  bool done = false;
  start_put(buffer, "dropped", done);
  EXPECT_FALSE(done);
  // Closing wakes the waiting put and discards its data. Later puts are ignored as well, but data
  // stored before the close can still be drained.
  buffer.close();
  buffer.close();  // harmless twice
  settle();
  EXPECT_TRUE(done);
  run_task(io_, buffer.put("after"));
  EXPECT_EQ(buffer.drain(), "kept");
  EXPECT_TRUE(buffer.closed());
}

TEST_F(BoundedByteBufferTest, StopHoldingBackKeepsInFlightDataUpToTheAllowance) {
  BoundedByteBuffer buffer(io_.get_executor(), 4);
  run_task(io_, buffer.put("full"));
  bool done = false;
  start_put(buffer, "in flight", done);
  EXPECT_FALSE(done);
  // The waiting 9-byte put is stored because 4 is under 4 + 8. A put that would start at or past
  // that sum stores nothing, as the next lines show.
  buffer.stop_holding_back(8);
  settle();
  EXPECT_TRUE(done);
  run_task(io_, buffer.put("dropped"));  // 13 stored, past the limit of 4 + 8: no growth
  EXPECT_EQ(buffer.drain(), "fullin flight");
  run_task(io_, buffer.put("more"));  // and no waiting any more
  EXPECT_EQ(buffer.drain(), "more");
}

TEST_F(BoundedByteBufferTest, DrainsInOrderAcrossPiecesOfEverySize) {
  BoundedByteBuffer buffer(io_.get_executor(), 1 << 30);
  std::string all;
  for (int i = 0; i < 300; ++i) {
    // Piece lengths follow (i * 7919) % 70000, so they include zero and sizes up to nearly 70000.
    // The drain sizes 1, 4, 13, 40 and so on cut the pieces at many offsets.
    std::string piece(static_cast<size_t>((i * 7919) % 70000), static_cast<char>('a' + i % 26));
    all += piece;
    run_task(io_, buffer.put(piece));
  }
  std::string out;
  for (size_t take = 1; buffer.size() > 0; take = take * 3 + 1) out += buffer.drain(take);
  EXPECT_TRUE(out == all);
  // Draining an empty buffer returns an empty string at once.
  EXPECT_EQ(buffer.drain(), "");
}

TEST_F(BoundedByteBufferTest, DecodingBufferHoldsASplitCharacterAndEndsItAsFinal) {
  BoundedByteBuffer bytes(io_.get_executor(), 100);
  // DecodingBuffer takes bytes from `bytes` and hands out only whole characters. When a byte limit
  // would split a character, it returns the text before that character.
  DecodingBuffer text(bytes);
  run_task(io_, bytes.put("ab\xE2\x82\xAC" "c"));
  EXPECT_EQ(text.drain(false, 3), "ab");  // the limit cut the euro sign after its first byte
  EXPECT_EQ(text.drain(false, 2), "\xE2\x82\xAC");
  EXPECT_EQ(text.drain(false, 10), "c");
  run_task(io_, bytes.put("z\xF0"));
  // Without the final flag, the trailing unfinished byte stays held back. A final drain turns it
  // into one replacement, and a second final drain is empty.
  EXPECT_EQ(text.drain(), "z");
  EXPECT_EQ(text.drain(true), kReplacement);
  EXPECT_EQ(text.drain(true), "");
}

// collect(ack) drops chunks numbered up to ack for good and returns the rest with the newest
// number. A lower ack, even a negative one, brings nothing back, and an ack past the end leaves no
// chunks.
TEST(AckedChunkBuffer, CollectDropsAcknowledgedChunksForGood) {
  AckedChunkBuffer<std::string> buffer;
  buffer.push("one");
  buffer.push("two");
  buffer.push("three");
  auto all = buffer.collect(0);
  EXPECT_EQ(all.seq, 3);
  EXPECT_EQ(all.chunks, (std::vector<std::string>{"one", "two", "three"}));
  auto after_two = buffer.collect(2);
  EXPECT_EQ(after_two.seq, 3);
  EXPECT_EQ(after_two.chunks, (std::vector<std::string>{"three"}));
  EXPECT_EQ(buffer.collect(1).chunks, (std::vector<std::string>{"three"}));
  EXPECT_EQ(buffer.collect(-4).chunks, (std::vector<std::string>{"three"}));
  buffer.push("four");
  auto ahead = buffer.collect(99);
  EXPECT_EQ(ahead.seq, 4);
  EXPECT_TRUE(ahead.chunks.empty());
}

}  // namespace
}  // namespace sandbox_tools::exec_remote
