/*
 * Produces control-frame bytes with shifts, so the output does not depend on the host's byte
 * order. LoadSizeProblem checks a Load's byte size against the same rules the player applies
 * before anything is sent.
 */
#include "client/frames.h"

namespace announcement_resident {
namespace {

// Byte i takes bits 8i to 8i+7, lowest first: 0x01020304 becomes 04 03 02 01.
void PutFixed32(std::uint32_t v, std::byte* p) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
  }
}

}  // namespace

Header EncodeHeader(std::uint32_t type, std::uint32_t id,
                    std::uint32_t length) {
  Header h;
  PutFixed32(kMagic, h.data());
  PutFixed32(type, h.data() + 4);
  PutFixed32(id, h.data() + 8);
  PutFixed32(length, h.data() + 12);
  return h;
}

void EncodeSamples(std::span<const std::int16_t> samples, std::byte* out) {
  for (std::int16_t s : samples) {
    // The unsigned cast keeps the two's-complement bits: -2 becomes 0xFFFE and is written FE FF.
    auto u = static_cast<std::uint16_t>(s);
    *out++ = static_cast<std::byte>(u & 0xFF);
    *out++ = static_cast<std::byte>(u >> 8);
  }
}

// The checks run in order (empty, a partial frame, too long), so 6 bytes is reported as not whole
// frames.
std::string LoadSizeProblem(std::size_t bytes) {
  if (bytes == 0) return "an empty clip";
  if (bytes % kBytesPerFrame != 0) {
    return "a clip of " + std::to_string(bytes) +
           " bytes is not whole frames of 4 bytes";
  }
  if (bytes > kMaxLoadBytes) {
    // The size is reported in frames, the unit the limit is stated in.
    return "a clip of " + std::to_string(bytes / kBytesPerFrame) +
           " frames is longer than the player takes (" +
           std::to_string(kMaxClipFrames) + " frames, 349.5 s)";
  }
  return "";
}

}  // namespace announcement_resident
