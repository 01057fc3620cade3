/*
 * Each call writes a request file named by a fresh random id and then polls for a response file
 * with that id. Reads and writes use raw POSIX calls that retry on EINTR. A response is parsed
 * only when it is valid UTF-8 and complete JSON, is deleted once parsed, and becomes its result or
 * a BridgeError. Polling waits on an Asio timer, so waiting calls do not block the event loop.
 */
#include "model_proxy/bridge.hpp"

#include "rpc/errors.hpp"
#include "rpc/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sandbox_tools::model_proxy {
namespace {

namespace asio = boost::asio;

// Reads errno at the throw, so callers must keep it unchanged between the failing call and this
// one.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_whole_file(const std::filesystem::path& path, const std::string& text) {
  // Truncates an existing file; the 0666 mode is further narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("Cannot create " + path.string());
  for (size_t done = 0; done < text.size();) {
    ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // close() may overwrite errno, so the write error is saved and restored around it.
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("Cannot write " + path.string());
    }
    done += static_cast<size_t>(count);
  }
  // A failure reported by close() still counts as a failed write.
  if (::close(fd) != 0) throw_errno("Cannot write " + path.string());
}

// The whole file, or nullopt when it does not exist.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file gives nullopt; any other open failure throws.
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw_errno("Cannot read " + path.string());
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("Cannot read " + path.string());
    }
    if (count == 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return text;
}

// ASCII bytes step by one; any other byte must start a whole valid sequence, whose length gives
// the next position.
bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    rpc::DecodedChar d = rpc::decode_utf8_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::filesystem::path bridge_service_dir(const std::string& subdir) {
  std::filesystem::path dir = BRIDGE_MODEL_SERVICE_DIR;
  // An empty variable is ignored; with the value "a" the requests directory becomes
  // BRIDGE_MODEL_SERVICE_DIR/a/requests.
  if (const char* instance = std::getenv("BRIDGE_MODEL_SERVICE_INSTANCE"); instance && *instance) dir /= instance;
  return dir / subdir;
}

std::string write_bridge_request(const std::string& method, const Json& params) {
  std::filesystem::path dir = bridge_service_dir("requests");
  // Constructed on the first call and shared by every later one.
  static boost::uuids::random_generator generator;
  std::string id = boost::uuids::to_string(generator());
  Json request = {{"id", id}, {"method", method}, {"params", params}};
  write_whole_file(dir / (id + ".json"), rpc::write_json(request, true));
  return id;
}

namespace {

std::optional<Json> read_response_file(const std::filesystem::path& path, const std::string& method) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text) return std::nullopt;
  // Invalid UTF-8 fails at once and leaves the file in place, unlike unparsable JSON, which only
  // means "not yet".
  if (!is_valid_utf8(*text)) throw BridgeError("The response file " + path.string() + " is not UTF-8 text");
  Json response;
  try {
    response = rpc::parse_json(*text);
  } catch (const std::exception&) {
    return std::nullopt;  // most likely still being written: look again at the next poll
  }
  ::unlink(path.c_str());
  if (!response.is_object())
    throw BridgeError("The response for method " + method + " is not a JSON object");
  if (auto error = response.find("error"); error != response.end() && !error->is_null())
    throw BridgeError(error->is_string() ? error->get<std::string>() : rpc::write_json(*error, true));
  if (auto result = response.find("result"); result != response.end()) return std::move(*result);
  throw BridgeError("No error or result field in response for method " + method);
}

}  // namespace

std::optional<Json> read_bridge_response(const std::string& id, const std::string& method) {
  return read_response_file(bridge_service_dir("responses") / (id + ".json"), method);
}

asio::awaitable<Json> call_bridge_model_service(std::string method, Json params) {
  std::string id = write_bridge_request(method, params);
  // The path is fixed for the whole call; a thousand waiting calls poll ten times a second.
  const std::filesystem::path response = bridge_service_dir("responses") / (id + ".json");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The first look comes one interval after the request is written.
    timer.expires_after(BRIDGE_POLL_INTERVAL);
    co_await timer.async_wait(asio::use_awaitable);
    // A BridgeError or read failure ends the whole call; there is no retry.
    if (auto result = read_response_file(response, method)) co_return std::move(*result);
  }
}

void handle_model_proxy_error(std::exception_ptr error) {
  std::string message = rpc::failure_text(error);
  std::string report = "Unexpected error during model proxy call: " + message + "\n" +
                       rpc::failure_trace(error, "model proxy call");
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace sandbox_tools::model_proxy
