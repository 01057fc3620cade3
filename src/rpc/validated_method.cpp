/*
 * Builds the error for a non-tool failure: code -32098, the one-line failure form, and the trace
 * as data.
 */
#include "rpc/validated_method.hpp"

namespace sandbox_tools::rpc {

MethodError general_failure_error(std::exception_ptr error, const std::exception& what, const std::string& method) {
  return MethodError{kGeneralError, failure_repr(what), Json(failure_trace(error, "method " + method))};
}

}  // namespace sandbox_tools::rpc
