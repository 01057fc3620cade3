/*
 * Runs one background command: create spawns /bin/sh -c with pipes, and two reader coroutines copy
 * stdout and stderr into capped byte buffers whose text each call drains. poll, kill, write_stdin
 * and close_stdin drain new text and pass it through answer, which numbers it and returns every
 * chunk not yet acknowledged. State moves from running to completed when the child watch reports
 * an exit, or to killed through kill. cleanup and reap_when_ended let the readers finish, close
 * the pipes and reap the child.
 */
#include "tools/exec_remote/job.hpp"

#include "os/spawn.hpp"
#include "os/user_switch.hpp"
#include "rpc/errors.hpp"
#include "rpc/quoted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sandbox_tools::exec_remote {

namespace asio = boost::asio;

namespace {

// A descriptor owned until it is handed on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The moved-from Fd is left at -1, so only one owner ever closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Both ends are close-on-exec, so a program exec'd later does not keep them open under their own
  // descriptor numbers.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

// The server's environment, with `env` laid over it and HOME set for a switched user.
std::vector<std::string> child_environment(const JobOptions& options) {
  std::vector<std::string> entries = os::current_environment();
  // Replaces the first entry that starts with "NAME=", or appends one; e.g. entries {"PATH=/bin"}
  // with env {PATH: /usr/bin, X: 1} become {"PATH=/usr/bin", "X=1"}.
  auto set = [&](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (auto& entry : entries) {
      if (entry.starts_with(prefix)) {
        entry = prefix + value;
        return;
      }
    }
    entries.push_back(prefix + value);
  };
  if (options.env) {
    for (const auto& [name, value] : *options.env) set(name, value);
  }
  // A user missing from the database gets "/" here and fails later, in the child.
  if (options.user) set("HOME", os::get_home_dir(*options.user));
  return entries;
}

// Concatenates the stdout (first) or stderr (second) member of each chunk, sizing the string once;
// e.g. {("a","x"), ("bc","")} give "abc" and "x".
std::string joined(const std::vector<std::pair<std::string, std::string>>& chunks, bool first) {
  size_t size = 0;
  for (const auto& chunk : chunks) size += (first ? chunk.first : chunk.second).size();
  std::string out;
  out.reserve(size);
  for (const auto& chunk : chunks) out += first ? chunk.first : chunk.second;
  return out;
}

}  // namespace

Job::Job(Token, asio::any_io_executor executor, pid_t pid, int stdin_fd, int stdout_fd, int stderr_fd,
         int64_t buffer_cap)
    : executor_(executor),
      watch_(executor, pid),
      stdin_idle_(executor, true),
      stdout_pipe_(executor, stdout_fd),
      stderr_pipe_(executor, stderr_fd),
      stdout_bytes_(executor, buffer_cap),
      stderr_bytes_(executor, buffer_cap),
      stdout_text_(stdout_bytes_),
      stderr_text_(stderr_bytes_),
      readers_{Reader(executor), Reader(executor)} {
  // A stdin_fd of -1 leaves stdin_ empty, which write_stdin and close_stdin reject.
  if (stdin_fd >= 0) stdin_.emplace(executor, stdin_fd);
}

asio::awaitable<std::shared_ptr<Job>> Job::create(JobOptions options) {
  // Switching to the user the server already runs as is dropped, so it needs no root.
  if (options.user && os::is_current_user(*options.user)) options.user.reset();
  if (options.user && !options.can_switch_user) {
    throw rpc::ToolException("Cannot switch to user " + rpc::quoted(*options.user) +
                             ": server is not running as root");
  }
  std::optional<Pipe> input_pipe;
  if (options.input || options.stdin_open) input_pipe = make_pipe();
  Pipe out = make_pipe(), err = make_pipe();

  os::Preexec hook = os::make_preexec(options.user);
  os::SpawnRequest request;
  request.argv = {"/bin/sh", "-c", options.command};
  request.env = child_environment(options);
  request.cwd = options.cwd.value_or("");
  request.stdin_fd = input_pipe ? input_pipe->read_end.get() : -1;
  request.stdout_fd = out.write_end.get();
  request.stderr_fd = err.write_end.get();
  request.preexec = &hook;
  // Should the spawn throw, the Pipe locals close every end. Otherwise the ends the child uses
  // stay open here until create's frame ends.
  pid_t pid = os::spawn_process(request);

  auto executor = co_await asio::this_coro::executor;
  // release moves only the parent's ends into the Job; the child's ends remain with the locals.
  auto job = std::make_shared<Job>(Token{}, executor, pid, input_pipe ? input_pipe->write_end.release() : -1,
                                   out.read_end.release(), err.read_end.release(), options.buffer_cap);
  // Readers start before the input is written, so a child that fills its output pipe while reading
  // a large input cannot stall the write.
  job->start_readers();
  try {
    if (options.input) co_await job->write_input(std::move(*options.input));
  } catch (...) {
    // Nobody will hear of this job: let it end on its own and be reaped then.
    job->close_input();
    job->reap_when_ended();
    throw;
  }
  // Without stdin_open, stdin closes after the initial input so the child reads end of file.
  if (!options.stdin_open && job->stdin_) job->close_input();
  co_return job;
}

const char* Job::state() const {
  switch (state_) {
    case State::running: return "running";
    case State::completed: return "completed";
    case State::killed: return "killed";
  }
  return "running";
}

void Job::start_readers() {
  // The completion handler holds self, so the Job lives until both readers end even if the
  // controller drops it.
  auto self = shared_from_this();
  std::array<std::pair<asio::posix::stream_descriptor*, BoundedByteBuffer*>, 2> streams{
      std::pair{&stdout_pipe_, &stdout_bytes_}, std::pair{&stderr_pipe_, &stderr_bytes_}};
  for (size_t i = 0; i < streams.size(); ++i) {
    auto [pipe, bytes] = streams[i];
    // Each reader uses its own cancellation slot and sets its done event however it ends,
    // including by cancellation or an exception.
    asio::co_spawn(executor_, read_stream(*pipe, *bytes),
                   asio::bind_cancellation_slot(readers_[i].cancel.slot(),
                                                [self, i](std::exception_ptr) { self->readers_[i].done.set(); }));
  }
}

asio::awaitable<void> Job::read_stream(asio::posix::stream_descriptor& pipe, BoundedByteBuffer& bytes) {
  std::string piece(kReadBytes, '\0');
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // A read error or end of file ends the reader; e.g. every writer closing the pipe gives n ==
    // 0.
    if (error || n == 0) co_return;
    // put may hold the reader back at the cap, leaving the pipe to fill and slow the child down.
    co_await bytes.put(piece.substr(0, n));
  }
}

// Unlike a plain close of the buffers, this keeps what the ended child left in its pipes:
// a reader held back at the cap may still have a piece and a full pipe to hand over.
asio::awaitable<void> Job::wait_for_readers() {
  stdout_bytes_.stop_holding_back(kInFlightAllowance);
  stderr_bytes_.stop_holding_back(kInFlightAllowance);
  for (auto& reader : readers_) {
    if (reader.done.is_set()) continue;
    // A reader still not done after kReaderWait (for instance, because another process keeps the
    // write end open) is cancelled terminally. The wait afterwards lets its handler set done
    // before the buffers close.
    if (!co_await async::wait_for(reader.done, kReaderWait)) {
      reader.cancel.emit(asio::cancellation_type::terminal);
      co_await reader.done.wait();
    }
  }
  stdout_bytes_.close();
  stderr_bytes_.close();
}

Job::TextPair Job::drain_text(bool final, std::optional<size_t> max_bytes) {
  return {stdout_text_.drain(final, max_bytes), stderr_text_.drain(final, max_bytes)};
}

// E.g. chunks 1 and 2 held, fresh output pushed as 3, ack_seq 1: chunk 1 is forgotten and the
// answer has seq 3 with chunks 2 and 3 joined.
OutputChunk Job::answer(TextPair fresh, int64_t ack_seq) {
  acked_.push(std::move(fresh));
  auto collected = acked_.collect(ack_seq);
  return {collected.seq, joined(collected.chunks, true), joined(collected.chunks, false)};
}

asio::awaitable<PollResult> Job::poll(int64_t ack_seq) {
  // self keeps the job alive across the waits below even if the controller removes it meanwhile.
  auto self = shared_from_this();
  if (state_ == State::running) {
    if (auto status = watch_.poll()) {
      state_ = State::completed;
      exit_code_ = *status;
      // Output written before the exit is collected before the exit is reported.
      co_await wait_for_readers();
    }
  } else if (state_ == State::completed && !readers_done()) {
    // Another call noticed the exit and is still collecting the last output.
    co_await wait_for_readers();
  }
  // After an exit, poll still reports running while output remains, handing over at most
  // MAX_POLL_OUTPUT_BYTES per stream each time. Only a drain that finds both streams empty reports
  // the final state and exit code.
  auto fresh = drain_text(false, MAX_POLL_OUTPUT_BYTES);
  const char* reported = "running";
  std::optional<int64_t> code;
  if (state_ != State::running && fresh.first.empty() && fresh.second.empty()) {
    // This last drain has no limit and takes whatever the text buffers still hold.
    fresh = drain_text(true, std::nullopt);
    reported = state();
    if (exit_code_) code = *exit_code_;
  }
  auto chunk = answer(std::move(fresh), ack_seq);
  co_return PollResult{reported, code, chunk.seq, std::move(chunk.stdout_text), std::move(chunk.stderr_text)};
}

asio::awaitable<OutputChunk> Job::kill(int64_t ack_seq, std::chrono::seconds timeout) {
  auto self = shared_from_this();
  if (state_ == State::completed) {
    // The exit was seen but not all output was reported yet: hand the rest over rather
    // than let it go with the job.
    co_await wait_for_readers();
    co_return answer(drain_text(true, std::nullopt), ack_seq);
  }
  // A repeated kill sends no signal and returns only unacknowledged output.
  if (state_ == State::killed) co_return answer({}, ack_seq);
  // Set before the first wait, so calls made during the kill see killed.
  state_ = State::killed;
  // A negative pid signals the child's whole process group. If that fails, the job goes straight
  // to collecting output.
  if (::kill(-pid(), SIGTERM) == 0) {
    // When the grace period (kKillGracePeriod by default) passes without an exit, SIGKILL follows
    // and the wait has no limit.
    if (!co_await wait_for_exit(timeout)) {
      ::kill(-pid(), SIGKILL);
      co_await watch_.wait();
    }
  }
  co_await wait_for_readers();
  co_return answer(drain_text(true, std::nullopt), ack_seq);
}

asio::awaitable<bool> Job::wait_for_exit(std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor_, limit);
  // The || operator cancels whichever side finishes second; index 0 means the child ended before
  // the timer.
  auto outcome = co_await (watch_.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.index() == 0;
}

asio::awaitable<void> Job::write_input(std::string data) {
  // The loop rechecks because another waiting writer may take the slot first. Clearing before
  // waiting makes the wait last until the current write ends.
  while (stdin_busy_) {
    stdin_idle_.clear();
    co_await stdin_idle_.wait();
  }
  // Checked after waiting, since close_input may have run in the meantime.
  if (stdin_closed_) throw rpc::ToolException("stdin is already closed");
  stdin_busy_ = true;
  auto [error, written] = co_await asio::async_write(*stdin_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  stdin_busy_ = false;
  stdin_idle_.set();
  // The flag and event are restored before throwing, so a failed write does not block later
  // writers.
  if (error) throw boost::system::system_error(error, "write to stdin");
}

// A write still in progress ends with a failure of its own.
void Job::close_input() {
  // Closing again is a no-op, so close_stdin may be called twice without error.
  if (!stdin_ || stdin_closed_) return;
  stdin_closed_ = true;
  boost::system::error_code ignored;
  stdin_->close(ignored);
}

asio::awaitable<OutputChunk> Job::write_stdin(std::string data, int64_t ack_seq) {
  auto self = shared_from_this();
  if (!stdin_) throw rpc::ToolException("stdin is not available (process started without stdin_open=True)");
  if (stdin_closed_) throw rpc::ToolException("stdin is already closed");
  // These checks run before any wait; write_input checks the closed flag again once it gets the
  // slot.
  if (state_ != State::running) throw rpc::ToolException(std::string("Cannot write to stdin: process is ") + state());
  co_await write_input(std::move(data));
  co_return answer(drain_text(false, std::nullopt), ack_seq);
}

asio::awaitable<OutputChunk> Job::close_stdin(int64_t ack_seq) {
  auto self = shared_from_this();
  if (!stdin_) throw rpc::ToolException("stdin is not available (process started without stdin_open=True)");
  close_input();
  co_return answer(drain_text(false, std::nullopt), ack_seq);
}

asio::awaitable<void> Job::cleanup() {
  auto self = shared_from_this();
  // The readers end and the buffers close before the pipes they read from are closed.
  co_await wait_for_readers();
  boost::system::error_code ignored;
  stdout_pipe_.close(ignored);
  stderr_pipe_.close(ignored);
  reap_when_ended();
}

// A child that outlives its job (a kill that found no process group, a failed start)
// would otherwise stay a zombie for the life of the server.
void Job::reap_when_ended() {
  // A child whose status is already available needs no waiter, and reaping_ keeps a second call
  // from spawning another.
  if (reaping_ || watch_.poll()) return;
  reaping_ = true;
  // The detached coroutine holds self until the child ends.
  asio::co_spawn(
      executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->watch_.wait(); },
      asio::detached);
}

}  // namespace sandbox_tools::exec_remote
