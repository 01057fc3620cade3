/*
 * Registers the five JSON-RPC methods of the background job tool on a dispatcher. Each handler
 * takes its validated parameter record and forwards it to one Controller shared by all handlers.
 * The start handler builds job options from the submit record and the process-wide user-switch
 * flag, and answers with the controller's pid. Poll, kill, stdin writes and stdin close pass the
 * pid and ack_seq straight through.
 */
#include "tools/exec_remote/methods.hpp"

#include "rpc/validated_method.hpp"
#include "tools/exec_remote/controller.hpp"
#include "tools/exec_remote/tool_types.hpp"

#include <unistd.h>

namespace sandbox_tools::exec_remote {

namespace asio = boost::asio;

void register_methods(rpc::Dispatcher& dispatcher) {
  // One registry for the life of the process; the switch rule is fixed at start.
  static Controller controller;
  // Switching to another user is allowed only when this process runs as uid 0; the start lambda
  // captures this value, while the static controller needs no capture.
  const bool can_switch_user = ::getuid() == 0;

  rpc::validated_json_rpc_method<SubmitParams>(
      dispatcher, "exec_remote_start", [can_switch_user](SubmitParams p) -> asio::awaitable<SubmitResult> {
        JobOptions options{std::move(p.command), std::move(p.input), p.stdin_open, std::move(p.env),
                           std::move(p.cwd),     std::move(p.user),  can_switch_user};
        co_return SubmitResult{co_await controller.submit(std::move(options))};
      });
  rpc::validated_json_rpc_method<PollParams>(dispatcher, "exec_remote_poll",
                                             [](PollParams p) -> asio::awaitable<PollResult> {
                                               co_return co_await controller.poll(p.pid, p.ack_seq);
                                             });
  rpc::validated_json_rpc_method<KillParams>(dispatcher, "exec_remote_kill",
                                             [](KillParams p) -> asio::awaitable<KillResult> {
                                               co_return co_await controller.kill(p.pid, p.ack_seq);
                                             });
  rpc::validated_json_rpc_method<WriteStdinParams>(
      dispatcher, "exec_remote_write_stdin", [](WriteStdinParams p) -> asio::awaitable<WriteStdinResult> {
        co_return co_await controller.write_stdin(p.pid, std::move(p.data), p.ack_seq);
      });
  rpc::validated_json_rpc_method<CloseStdinParams>(
      dispatcher, "exec_remote_close_stdin", [](CloseStdinParams p) -> asio::awaitable<CloseStdinResult> {
        co_return co_await controller.close_stdin(p.pid, p.ack_seq);
      });
}

}  // namespace sandbox_tools::exec_remote
