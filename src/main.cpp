// Entry of every process of the program: the front end (exec, healthcheck, start-server),
// the tool server (server) and the model proxy (model_proxy).
#include "model_proxy/command.hpp"
#include "os/user_switch.hpp"
#include "rpc/json.hpp"
#include "server/client.hpp"
#include "server/tool_server.hpp"
#include "tools/load_tools.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace st = sandbox_tools;

namespace {

void write_stderr_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Writes all of `text` to standard output; the host reads the answer from there.
void write_stdout(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string read_trimmed_stdin() {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  const char* space = " \t\n\r\f\v";
  size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::string json_kind_name(const st::rpc::Json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "boolean";
  if (value.is_array()) return "array";
  return "object";
}

// Consumes a non-null `_run_as_user` parameter: the request loses the member and the whole
// process becomes that user. Throws with the message to show when that is impossible.
void apply_run_as_user(std::string& request_text) {
  st::rpc::Json request = st::rpc::parse_json(request_text);
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return;
  auto member = params->find("_run_as_user");
  if (member == params->end()) return;
  st::rpc::Json user = *member;
  if (user.is_null()) return;
  if (!user.is_string()) throw std::runtime_error("_run_as_user must be a string, got " + json_kind_name(user));
  params->erase("_run_as_user");
  request_text = st::rpc::write_json(request);
  st::os::switch_user(user.get<std::string>());
  setenv("HOME", st::os::get_home_dir(user.get<std::string>()).c_str(), 1);
}

std::string dispatch_in_process(std::string request_text) {
  boost::asio::io_context context;
  std::string response;
  boost::asio::co_spawn(context, st::tools::tool_dispatcher().dispatch(std::move(request_text)),
                        [&](std::exception_ptr error, std::string answer) {
                          if (error) std::rethrow_exception(error);
                          response = std::move(answer);
                        });
  context.run();
  return response;
}

// One tool call: envelope check, then in this process or in the tool server.
int run_exec(const std::optional<std::string>& argument) {
  auto in_process = st::tools::load_tools(st::tools::kInProcessTools);
  std::string request = argument && !argument->empty() ? *argument : read_trimmed_stdin();
  std::string response;
  try {
    std::string method = st::rpc::check_envelope(request);
    if (in_process.count(method)) {
      apply_run_as_user(request);
      response = dispatch_in_process(std::move(request));
    } else {
      st::server::ensure_server_is_running();
      response = st::server::json_rpc_unix_call(request);
    }
  } catch (const std::exception& error) {
    write_stderr_line(error.what());
    return 1;
  }
  write_stdout(response + "\n");
  return 0;
}

int run_healthcheck() {
  if (int status = run_exec(R"({"jsonrpc": "2.0", "method": "version", "id": 666})")) return status;
  return run_exec(R"({"jsonrpc": "2.0", "method": "remote_version", "id": 667})");
}

int run_start_server() {
  try {
    st::server::ensure_server_is_running();
  } catch (const std::exception& error) {
    write_stderr_line(error.what());
    return 1;
  }
  return run_healthcheck();
}

}  // namespace

int main(int argc, char** argv) {
  // No start-up environment clean-up: this is a static executable started directly, with no
  // launcher in front of it that could have changed the environment its children inherit.

  CLI::App app("Quoril Tool Support CLI");
  std::string command;
  std::optional<std::string> request;
  app.add_option("command", command, "Command to execute")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>{"exec", "start-server", "server", "healthcheck", "model_proxy"}));
  app.add_option("request", request, "The JSON-RPC request (exec only); read from standard input when absent");

  try {
    app.parse(argc, argv);
    if (request && command != "exec") throw CLI::ExtrasError({*request});
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  if (command == "exec") return run_exec(request);
  if (command == "healthcheck") return run_healthcheck();
  if (command == "start-server") return run_start_server();
  if (command == "server") return st::server::run_tool_server(argv[0]);
  return st::model_proxy::run_model_proxy_command();
}
