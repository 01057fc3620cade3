#include "os/utf8_decoder.hpp"

#include "rpc/utf8.hpp"

#include <algorithm>

namespace sandbox_tools::os {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_lead_byte(unsigned char byte) { return byte >= 0xC2 && byte <= 0xF4; }

// A sequence that is well-formed so far but cut off by the end of `text`.
bool is_truncated(std::string_view text, size_t pos, const rpc::DecodedChar& decoded) {
  return !decoded.valid && pos + decoded.length == text.size() &&
         is_lead_byte(static_cast<unsigned char>(text[pos]));
}

}  // namespace

std::string Utf8Decoder::decode(std::string_view bytes, bool final) {
  std::string out;
  out.reserve(bytes.size() + pending_.size() + 3);
  size_t used = finish_pending(out, bytes, final);
  decode_into(out, bytes.substr(used), final);
  return out;
}

// Completes the held-back character with the first bytes of `bytes`; gives how many of
// them it consumed. The held bytes are a well-formed prefix, so the character either
// completes, stays incomplete, or ends as one replacement covering exactly the held bytes.
size_t Utf8Decoder::finish_pending(std::string& out, std::string_view bytes, bool final) {
  if (pending_.empty()) return 0;
  size_t held = pending_.size();
  std::string joined = pending_ + std::string(bytes.substr(0, 4 - held));
  pending_.clear();
  auto decoded = rpc::decode_utf8_at(joined, 0);
  if (is_truncated(joined, 0, decoded) && !final) {
    pending_ = joined;
    return joined.size() - held;
  }
  if (decoded.valid) out.append(joined, 0, decoded.length);
  else out += kReplacement;
  return decoded.length - std::min(decoded.length, held);
}

void Utf8Decoder::decode_into(std::string& out, std::string_view bytes, bool final) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case; copy them whole.
    size_t run = pos;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + pos, run - pos);
    pos = run;
    if (pos == bytes.size()) break;
    auto decoded = rpc::decode_utf8_at(bytes, pos);
    if (is_truncated(bytes, pos, decoded) && !final) {
      pending_.assign(bytes.substr(pos));
      return;
    }
    if (decoded.valid) out.append(bytes.data() + pos, decoded.length);
    else out += kReplacement;
    pos += decoded.length;
  }
}

}  // namespace sandbox_tools::os
