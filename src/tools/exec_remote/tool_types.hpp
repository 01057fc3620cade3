// Parameter and result records of the background job methods. Every parameter record
// refuses fields it does not list.
#pragma once

#include "rpc/validation.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace sandbox_tools::exec_remote {

using rpc::optional;
using rpc::required;

// The job start record: command is its only required field.
struct SubmitParams {
  std::string command;
  std::optional<std::string> input;
  bool stdin_open = false;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::optional<std::string> user;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("command", &SubmitParams::command), optional("input", &SubmitParams::input),
                      optional("stdin_open", &SubmitParams::stdin_open), optional("env", &SubmitParams::env),
                      optional("cwd", &SubmitParams::cwd), optional("user", &SubmitParams::user)};
  }
};

// Poll names a job by the pid that start returned, together with ack_seq; both are required and
// passed to the controller unchanged.
struct PollParams {
  int64_t pid = 0;
  int64_t ack_seq = 0;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("pid", &PollParams::pid), required("ack_seq", &PollParams::ack_seq)};
  }
};

// Kill takes the same two required fields as poll.
struct KillParams {
  int64_t pid = 0;
  int64_t ack_seq = 0;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("pid", &KillParams::pid), required("ack_seq", &KillParams::ack_seq)};
  }
};

// Writing to stdin needs a data string in addition to pid and ack_seq; all three fields are
// required.
struct WriteStdinParams {
  int64_t pid = 0;
  std::string data;
  int64_t ack_seq = 0;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("pid", &WriteStdinParams::pid), required("data", &WriteStdinParams::data),
                      required("ack_seq", &WriteStdinParams::ack_seq)};
  }
};

// Closing stdin takes the same two required fields as poll.
struct CloseStdinParams {
  int64_t pid = 0;
  int64_t ack_seq = 0;
  static constexpr bool forbid_extra = true;
  static auto fields() {
    return std::tuple{required("pid", &CloseStdinParams::pid), required("ack_seq", &CloseStdinParams::ack_seq)};
  }
};

// Start answers with the pid alone.
struct SubmitResult {
  int64_t pid = 0;
  static auto fields() { return std::tuple{required("pid", &SubmitResult::pid)}; }
};

// Poll adds the job's state and exit code to the fields of the output answer.
struct PollResult {
  std::string state;  // "running", "completed" or "killed"
  std::optional<int64_t> exit_code;
  int64_t seq = 0;
  std::string stdout_text;
  std::string stderr_text;
  static auto fields() {
    // The text members go out under the names stdout and stderr, not under their member names.
    return std::tuple{required("state", &PollResult::state), required("exit_code", &PollResult::exit_code),
                      required("seq", &PollResult::seq), required("stdout", &PollResult::stdout_text),
                      required("stderr", &PollResult::stderr_text)};
  }
};

// The answer of every other call on a job: the newest chunk's number and the output
// not yet acknowledged.
struct OutputResult {
  int64_t seq = 0;
  std::string stdout_text;
  std::string stderr_text;
  // Kill, write and close answers, as well as output chunks, all use this one record, so each of
  // them reports the sequence number and the unacknowledged output.
  static auto fields() {
    return std::tuple{required("seq", &OutputResult::seq), required("stdout", &OutputResult::stdout_text),
                      required("stderr", &OutputResult::stderr_text)};
  }
};

using OutputChunk = OutputResult;
using KillResult = OutputResult;
using WriteStdinResult = OutputResult;
using CloseStdinResult = OutputResult;

}  // namespace sandbox_tools::exec_remote
