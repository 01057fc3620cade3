/*
 * Builds one message from every problem of a ValidationError. Each problem gets its own line after
 * the fixed prefix, as its quoted dotted location and then its message. A problem with no location
 * adds only its message.
 */
#include "rpc/validation.hpp"

namespace sandbox_tools::rpc {

std::string pretty_validation_error(const ValidationError& error) {
  std::string text = "Invalid parameters: ";
  bool first = true;
  for (const auto& problem : error.problems()) {
    if (!first) text += '\n';
    first = false;
    if (problem.location.empty()) {
      text += problem.message;
      continue;
    }
    text += '\'';
    // Text parts print as they are and list indexes as numbers, so the location {"items", 2,
    // "pid"} prints as 'items.2.pid'.
    for (size_t i = 0; i < problem.location.size(); ++i) {
      if (i > 0) text += '.';
      const auto& item = problem.location[i];
      if (auto* name = std::get_if<std::string>(&item)) text += *name;
      else text += std::to_string(std::get<size_t>(item));
    }
    text += "' " + problem.message;
  }
  return text;
}

}  // namespace sandbox_tools::rpc
