#ifndef ANNOUNCEMENT_RESIDENT_PROTOCOL_H_
#define ANNOUNCEMENT_RESIDENT_PROTOCOL_H_

// The wire between a host and announcement-resident, as both sides build it.
//
// The host writes frames to the player's standard input: a header of
// kHeaderBytes bytes, four unsigned 32-bit fields each stored least
// significant byte first (magic, type, id, length), then `length` bytes of
// payload for a Load only. A Load's payload is the clip: interleaved stereo
// frames of two signed 16-bit little-endian samples, kSampleRate frames a
// second (stream.h). The player answers with one JSON event line per event on
// its standard output: {"event":NAME,"id":N,"frames":N}.

#include <cstddef>
#include <cstdint>

#include "announcement-resident/stream.h"

namespace announcement_resident {

// Printed, with a newline, by "announcement-resident --resident-protocol".
inline constexpr char kProtocolId[] = "kestrune-resident-pcm-v1";

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMagic = 0x4154534B;  // "KSTA" read as LE
inline constexpr std::uint32_t kTypeLoad = 1;
inline constexpr std::uint32_t kTypePlay = 2;
inline constexpr std::uint32_t kTypeStop = 3;
inline constexpr std::uint32_t kTypeQuit = 4;

// The longest Load the player takes: 16,777,216 frames, 349.5 s.
inline constexpr std::uint32_t kMaxLoadBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxClipFrames = kMaxLoadBytes / kBytesPerFrame;

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_PROTOCOL_H_
