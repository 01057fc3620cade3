// The failures a tool handler raises. ToolException carries a message meant for the agent;
// every other exception is a general failure that is reported with its kind and trace.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace sandbox_tools::rpc {

class ToolException : public std::runtime_error {
 public:
  explicit ToolException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A general failure with an explicit kind name, for failures that no standard exception
// type describes well (a timed-out command, an undecodable file).
class GeneralError : public std::runtime_error {
 public:
  GeneralError(std::string kind, const std::string& text)
      : std::runtime_error(text), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Short name of the kind of failure `error` is, such as "OSError" or "LookupError".
std::string failure_kind(const std::exception& error);

// "{kind}({quoted text})": the one-line form of a general failure.
std::string failure_repr(const std::exception& error);

// The text of a failure caught as an exception_ptr ("unknown failure" when it is not an
// std::exception).
std::string failure_text(std::exception_ptr error);

// A multi-line description of the failure and of the failures nested inside it, with
// `context` (for example the method name) saying where it was caught.
std::string failure_trace(std::exception_ptr error, const std::string& context);

}  // namespace sandbox_tools::rpc
