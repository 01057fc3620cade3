// One background command: /bin/sh -c in a session of its own, its output copied by two
// reader tasks into capped buffers, and every operation answering with the output not yet
// acknowledged (see AckedChunkBuffer).
#pragma once

#include "async/level_event.hpp"
#include "os/child_watch.hpp"
#include "tools/exec_remote/acked_chunk_buffer.hpp"
#include "tools/exec_remote/output_buffer.hpp"
#include "tools/exec_remote/tool_types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace sandbox_tools::exec_remote {

inline constexpr int64_t BACKPRESSURE_BUFFER_SIZE = 100 * 1024 * 1024;
inline constexpr size_t MAX_POLL_OUTPUT_BYTES = 1024 * 1024;
inline constexpr size_t kReadBytes = 4096;
inline constexpr std::chrono::seconds kKillGracePeriod{5};
inline constexpr std::chrono::milliseconds kReaderWait{1000};
// What a stream may still hold beyond its cap once its process has ended: the most that
// a pipe can hold, plus one read.
inline constexpr size_t kInFlightAllowance = 1024 * 1024 + kReadBytes;

struct JobOptions {
  std::string command;
  std::optional<std::string> input;
  bool stdin_open = false;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  bool can_switch_user = false;
  int64_t buffer_cap = BACKPRESSURE_BUFFER_SIZE;  // per stream; smaller only in tests
};

class Job : public std::enable_shared_from_this<Job> {
  struct Token {};

 public:
  // Starts the command. Throws ToolException for a user switch that this server may not
  // make, and the start failure (std::system_error) when the command cannot be started.
  static boost::asio::awaitable<std::shared_ptr<Job>> create(JobOptions options);

  pid_t pid() const { return watch_.pid(); }
  const char* state() const;

  boost::asio::awaitable<PollResult> poll(int64_t ack_seq);
  boost::asio::awaitable<OutputChunk> kill(int64_t ack_seq, std::chrono::seconds timeout = kKillGracePeriod);
  boost::asio::awaitable<OutputChunk> write_stdin(std::string data, int64_t ack_seq);
  boost::asio::awaitable<OutputChunk> close_stdin(int64_t ack_seq);

  // Ends the reader tasks and releases the pipes; the child is reaped whenever it ends.
  boost::asio::awaitable<void> cleanup();

  Job(Token, boost::asio::any_io_executor executor, pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd,
      int64_t buffer_cap);

 private:
  enum class State { running, completed, killed };
  using TextPair = std::pair<std::string, std::string>;

  struct Reader {
    explicit Reader(boost::asio::any_io_executor executor) : done(executor) {}
    boost::asio::cancellation_signal cancel;
    async::LevelEvent done;
  };

  void start_readers();
  boost::asio::awaitable<void> read_stream(boost::asio::posix::stream_descriptor& pipe, BoundedByteBuffer& bytes);
  boost::asio::awaitable<void> wait_for_readers();
  bool readers_done() const { return readers_[0].done.is_set() && readers_[1].done.is_set(); }
  boost::asio::awaitable<void> write_input(std::string data);
  void close_input();
  boost::asio::awaitable<bool> wait_for_exit(std::chrono::seconds limit);
  void reap_when_ended();

  TextPair drain_text(bool final, std::optional<size_t> max_bytes);
  // Pushes the new output and collects with `ack_seq`; the caller does the drain and this
  // in one step, without a waiting point in between.
  OutputChunk answer(TextPair fresh, int64_t ack_seq);

  boost::asio::any_io_executor executor_;
  os::ChildWatch watch_;
  std::optional<boost::asio::posix::stream_descriptor> stdin_;  // present when the child has a pipe
  bool stdin_closed_ = false;
  bool stdin_busy_ = false;  // one write at a time, so that two inputs never interleave
  async::LevelEvent stdin_idle_;
  boost::asio::posix::stream_descriptor stdout_pipe_;
  boost::asio::posix::stream_descriptor stderr_pipe_;
  BoundedByteBuffer stdout_bytes_;
  BoundedByteBuffer stderr_bytes_;
  DecodingBuffer stdout_text_;
  DecodingBuffer stderr_text_;
  State state_ = State::running;
  std::optional<int> exit_code_;
  AckedChunkBuffer<TextPair> acked_;
  std::array<Reader, 2> readers_;
  bool reaping_ = false;
};

}  // namespace sandbox_tools::exec_remote
