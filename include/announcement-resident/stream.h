#ifndef ANNOUNCEMENT_RESIDENT_STREAM_H_
#define ANNOUNCEMENT_RESIDENT_STREAM_H_

// The audio the player takes and plays, and where it plays it: every clip
// and the player's one playback stream are interleaved stereo frames of two
// signed 16-bit little-endian samples at kSampleRate, and the stream goes to
// the sink (or PipeWire node) kSinkName, shown as kClientName / kStreamName.
// None of it can be changed at run time.

#include <cstddef>
#include <cstdint>

namespace announcement_resident {

inline constexpr unsigned kSampleRate = 48000;
inline constexpr unsigned kChannels = 2;
inline constexpr std::size_t kBytesPerFrame = 4;  // one s16le sample a channel

inline constexpr char kSinkName[] = "kestrune_announcement";
// The sink's monitor source, where what it played can be recorded.
inline constexpr char kSinkMonitorName[] = "kestrune_announcement.monitor";
inline constexpr char kClientName[] = "Kestrune TTS";
inline constexpr char kStreamName[] = "Resident announcements";
// The graph cycle the stream asks for on PipeWire: 256 frames (5.3 ms), as
// the node's latency property spells it.
inline constexpr char kPipeWireLatency[] = "256/48000";

// The most latency the player accepts from its stream, and the longest it
// waits for the stream to say a clip was played past when it was due; past
// either it fails (exit status 1) rather than report "completed" on a guess.
inline constexpr std::uint64_t kMaxLatencyUsec = 2'000'000;

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_STREAM_H_
