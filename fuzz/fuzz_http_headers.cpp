// The model proxy's header parser must take any bytes without crashing.
#include "model_proxy/http_reader.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)sandbox_tools::model_proxy::parse_header_section(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // Refusing malformed input is the expected outcome; only crashes count.
  }
  return 0;
}
