/*
 * Keeps the live jobs keyed by pid and routes each tool call to its job, so an unknown pid raises
 * a ToolException. A poll that reports a final state, or any kill, removes the job and awaits its
 * cleanup, after which calls on that pid fail.
 */
#include "tools/exec_remote/controller.hpp"

#include "rpc/errors.hpp"

#include <string>

namespace sandbox_tools::exec_remote {

namespace asio = boost::asio;

std::shared_ptr<Job> Controller::get_job(int64_t pid) const {
  auto found = jobs_.find(pid);
  if (found == jobs_.end()) throw rpc::ToolException("No job found with pid " + std::to_string(pid));
  return found->second;
}

bool Controller::remove(int64_t pid, const std::shared_ptr<Job>& job) {
  auto found = jobs_.find(pid);
  // Comparing the pointer leaves alone a different job now registered under the same pid.
  if (found == jobs_.end() || found->second != job) return false;
  jobs_.erase(found);
  return true;
}

asio::awaitable<int64_t> Controller::submit(JobOptions options) {
  auto job = co_await Job::create(std::move(options));
  jobs_[job->pid()] = job;
  co_return job->pid();
}

asio::awaitable<PollResult> Controller::poll(int64_t pid, int64_t ack_seq) {
  auto job = get_job(pid);
  PollResult result = co_await job->poll(ack_seq);
  // Only the call whose remove succeeds runs cleanup, so two calls that both see the end never
  // clean up the same job twice.
  if (result.state != "running" && remove(pid, job)) co_await job->cleanup();
  co_return result;
}

asio::awaitable<KillResult> Controller::kill(int64_t pid, int64_t ack_seq) {
  auto job = get_job(pid);
  OutputChunk chunk = co_await job->kill(ack_seq);
  if (remove(pid, job)) co_await job->cleanup();
  co_return chunk;
}

asio::awaitable<WriteStdinResult> Controller::write_stdin(int64_t pid, std::string data, int64_t ack_seq) {
  auto job = get_job(pid);
  co_return co_await job->write_stdin(std::move(data), ack_seq);
}

asio::awaitable<CloseStdinResult> Controller::close_stdin(int64_t pid, int64_t ack_seq) {
  auto job = get_job(pid);
  co_return co_await job->close_stdin(ack_seq);
}

}  // namespace sandbox_tools::exec_remote
