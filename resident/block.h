#ifndef RESIDENT_BLOCK_H_
#define RESIDENT_BLOCK_H_

// The unit of every audio write, and the pure steps of the playback loop:
// filling a block from the clip and the fade-out gain.

#include <cstddef>
#include <cstdint>

#include "announcement-resident/stream.h"

namespace resident {

struct Playback;

inline constexpr std::size_t kFrameRate = announcement_resident::kSampleRate;
inline constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kBlockSamples = kBlockFrames * 2;
inline constexpr std::size_t kBlockBytes = kBlockSamples * 2;  // 1,920
inline constexpr std::size_t kFadeFrames = 240;  // 5 ms, 1 down to exactly 0
// A clip's first two blocks go in at once, replacing the silence queued
// ahead of it: as much as the stream's 20 ms target holds.
inline constexpr std::size_t kStartBlocks = 2;
// The most latency a stream may report, and the longest the loop waits for
// a timing beyond what the stream said: past it the run fails (or, after a
// quit, ends) rather than wait on.
using announcement_resident::kMaxLatencyUsec;
// The least time between two timing updates while a clip plays out.
inline constexpr std::uint64_t kMinTimingUsec = 1'000;

// Gain of frame `i` of a block (counted from the block's start): 1 without a
// fade; with one, (239 - i) / 239 for i below 240 and 0 after that.
double FadeGain(std::size_t i, bool fade_out);

// What one fill did to the active clip.
struct BlockFill {
  std::uint32_t id;  // the clip that was active, 0 if none
  bool finished;     // the clip ended or was stopped with this block
  std::size_t end;   // when finished: the clip frame its audio ends before
};

// Copies the next block of the active clip into `block` (kBlockSamples
// samples, already silent) from playback.position on, faded out by FadeGain
// when `fade` is set, and advances playback.position. Frames past the
// clip's end stay silent; a faded block finishes the clip.
// REQUIRES: the state's mutex held, when `playback` is the state's.
BlockFill FillBlock(Playback& playback, std::int16_t* block, bool fade);

// Whole microseconds that `frames` take to play, rounded up.
std::uint64_t FramesToUsec(std::uint64_t frames);

}  // namespace resident

#endif  // RESIDENT_BLOCK_H_
