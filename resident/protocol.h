#ifndef RESIDENT_PROTOCOL_H_
#define RESIDENT_PROTOCOL_H_

// The control channel: frames the host writes to standard input, event lines
// the program writes to standard output. Their layout, the constants below,
// is the client library's public announcement-resident/protocol.h, so that
// both sides build the same wire.

#include <cstdint>

#include "announcement-resident/protocol.h"

namespace resident {

using announcement_resident::kBytesPerFrame;
using announcement_resident::kHeaderBytes;
using announcement_resident::kMagic;
using announcement_resident::kMaxLoadBytes;
using announcement_resident::kProtocolId;
using announcement_resident::kTypeLoad;
using announcement_resident::kTypePlay;
using announcement_resident::kTypeQuit;
using announcement_resident::kTypeStop;

struct Header {
  std::uint32_t magic;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t length;
};

// Decodes 16 header bytes, little-endian whatever the host's byte order.
Header DecodeHeader(const unsigned char* bytes);

enum class Command { kMalformed, kLoad, kPlay, kStop, kQuit };

// What a header asks for. Malformed: a wrong magic, a type outside 1..4, a
// Load whose length is 0, above kMaxLoadBytes or not a multiple of 4, or a
// Play or Stop with a payload. A Quit's length is not examined.
Command Classify(const Header& header);

}  // namespace resident

#endif  // RESIDENT_PROTOCOL_H_
