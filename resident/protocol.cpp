/*
 * Turns the 16 raw bytes of a host frame's header into fields, then sorts a header into one
 * command. Any header whose magic, type or payload length breaks the wire rules is reported as
 * malformed.
 */
#include "resident/protocol.h"

namespace resident {
namespace {

// Byte 0 is the least significant on any host, so the bytes 01 02 00 00 decode to 0x0201, which is
// 513.
std::uint32_t DecodeFixed32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Header DecodeHeader(const unsigned char* bytes) {
  return Header{DecodeFixed32(bytes), DecodeFixed32(bytes + 4),
                DecodeFixed32(bytes + 8), DecodeFixed32(bytes + 12)};
}

Command Classify(const Header& header) {
  // The magic is checked first, so a bad magic is malformed whatever the type.
  if (header.magic != kMagic) return Command::kMalformed;
  switch (header.type) {
    case kTypeLoad:
      if (header.length == 0 || header.length > kMaxLoadBytes ||
          header.length % kBytesPerFrame != 0) {
        return Command::kMalformed;
      }
      return Command::kLoad;
    case kTypePlay:
      return header.length == 0 ? Command::kPlay : Command::kMalformed;
    case kTypeStop:
      return header.length == 0 ? Command::kStop : Command::kMalformed;
    case kTypeQuit:
      return Command::kQuit;
    default:
      return Command::kMalformed;
  }
}

}  // namespace resident
