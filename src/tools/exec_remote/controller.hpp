// The live jobs of the tool server by process id, and the rule that a job leaves once its
// final state has been reported or it was killed.
#pragma once

#include "tools/exec_remote/job.hpp"
#include "tools/exec_remote/tool_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace sandbox_tools::exec_remote {

class Controller {
 public:
  boost::asio::awaitable<int64_t> submit(JobOptions options);
  boost::asio::awaitable<PollResult> poll(int64_t pid, int64_t ack_seq);
  boost::asio::awaitable<KillResult> kill(int64_t pid, int64_t ack_seq);
  boost::asio::awaitable<WriteStdinResult> write_stdin(int64_t pid, std::string data, int64_t ack_seq);
  boost::asio::awaitable<CloseStdinResult> close_stdin(int64_t pid, int64_t ack_seq);

  size_t job_count() const { return jobs_.size(); }

 private:
  // Throws ToolException "No job found with pid {pid}".
  std::shared_ptr<Job> get_job(int64_t pid) const;
  // Removes `job` if it is still registered; gives whether this call removed it.
  bool remove(int64_t pid, const std::shared_ptr<Job>& job);

  std::map<int64_t, std::shared_ptr<Job>> jobs_;
};

}  // namespace sandbox_tools::exec_remote
