// Incremental UTF-8 decoding with replacement, for output that arrives in arbitrary pieces
// (job pipes, terminals): a character split between two pieces comes out whole, and each
// maximal subpart of an ill-formed sequence becomes one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace sandbox_tools::os {

class Utf8Decoder {
 public:
  // Gives the well-formed UTF-8 text for `bytes`. Without `final`, an incomplete character
  // at the end is held back for the next call; with it, that tail becomes one U+FFFD and
  // the decoder is left empty.
  std::string decode(std::string_view bytes, bool final = false);

  // Bytes of an incomplete character held back from the last call (at most three).
  size_t pending_bytes() const { return pending_.size(); }

 private:
  void decode_into(std::string& out, std::string_view bytes, bool final);
  size_t finish_pending(std::string& out, std::string_view bytes, bool final);

  std::string pending_;
};

}  // namespace sandbox_tools::os
