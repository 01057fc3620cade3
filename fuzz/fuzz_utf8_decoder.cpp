// Decoding in pieces must give the same text as decoding at once, and always valid UTF-8.
#include "os/utf8_decoder.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t step = data[0] % 7 + 1;

  sandbox_tools::os::Utf8Decoder whole;
  std::string at_once = whole.decode(bytes, true);

  sandbox_tools::os::Utf8Decoder pieces;
  std::string in_pieces;
  for (size_t pos = 0; pos < bytes.size(); pos += step) in_pieces += pieces.decode(bytes.substr(pos, step));
  in_pieces += pieces.decode({}, true);

  if (at_once != in_pieces) std::abort();
  nlohmann::json text = at_once;  // throws on invalid UTF-8 when dumped
  (void)text.dump();
  return 0;
}
