/*
 * Names and describes failures for error replies and logs: failure_kind maps an exception to a
 * short kind name, which both failure_repr and the multi-line trace built by describe_chain use.
 */
#include "rpc/errors.hpp"

#include "rpc/quoted.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <ios>
#include <new>
#include <system_error>

namespace sandbox_tools::rpc {

// GeneralError and ToolException are tested first because both derive from std::runtime_error;
// anything matching no test falls to "RuntimeError".
std::string failure_kind(const std::exception& error) {
  if (auto* general = dynamic_cast<const GeneralError*>(&error)) return general->kind();
  if (dynamic_cast<const ToolException*>(&error)) return "ToolException";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::ios_base::failure*>(&error)) return "OSError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "LookupError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) return "JSONError";
  return "RuntimeError";
}

std::string failure_repr(const std::exception& error) {
  return failure_kind(error) + "(" + quoted(error.what()) + ")";
}

namespace {

// Follows std::nested_exception links recursively, one line per level; only the first line lacks
// the "caused by " prefix, e.g. "ValueError: bad\ncaused by OSError: no such file\n".
void describe_chain(std::string& out, std::exception_ptr error, int depth) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += (depth == 0 ? "" : "caused by ") + failure_kind(e) + ": " + e.what() + "\n";
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr())
      describe_chain(out, nested->nested_ptr(), depth + 1);
  } catch (...) {
    out += "unknown failure\n";
  }
}

}  // namespace

std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string failure_trace(std::exception_ptr error, const std::string& context) {
  std::string out = "Failure in " + context + ":\n";
  describe_chain(out, error, 0);
  return out;
}

}  // namespace sandbox_tools::rpc
