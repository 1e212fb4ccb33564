#ifndef CLIENT_FRAMES_H_
#define CLIENT_FRAMES_H_

// Control frames as the player reads them, written byte by byte: a 16-byte
// header of four unsigned 32-bit little-endian fields (magic "KSTA", type,
// clip id, payload length), and for a Load a payload of s16le stereo PCM at
// 48 kHz. The layout is announcement-resident/protocol.h; this encoding is
// the library's own, not installed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "announcement-resident/protocol.h"

namespace announcement_resident {

using Header = std::array<std::byte, kHeaderBytes>;

// The header bytes, little-endian whatever this machine's byte order.
Header EncodeHeader(std::uint32_t type, std::uint32_t id, std::uint32_t length);

// Writes samples as signed 16-bit little-endian into `out`, which holds
// 2 * samples.size() bytes.
void EncodeSamples(std::span<const std::int16_t> samples, std::byte* out);

// Why a Load of `bytes` bytes would be refused (the player ends the control
// channel on such a frame), or "" when it is fine.
std::string LoadSizeProblem(std::size_t bytes);

}  // namespace announcement_resident

#endif  // CLIENT_FRAMES_H_
