#ifndef RESIDENT_BLOCK_H_
#define RESIDENT_BLOCK_H_

// The unit of every audio write, and the pure steps of the playback loop:
// filling a block from the clip, the fade-out gain, the drain's length.

#include <cstddef>
#include <cstdint>

namespace resident {

struct State;

inline constexpr std::size_t kBlockFrames = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kBlockSamples = kBlockFrames * 2;
inline constexpr std::size_t kBlockBytes = kBlockSamples * 2;  // 1,920
inline constexpr std::size_t kFadeFrames = 240;  // 5 ms, 1 down to exactly 0
inline constexpr std::uint64_t kMaxLatencyUsec = 2'000'000;
inline constexpr std::uint64_t kBlockUsec = 10'000;

// Gain of frame `i` of a block (counted from the block's start): 1 without a
// fade; with one, (239 - i) / 239 for i below 240 and 0 after that.
double FadeGain(std::size_t i, bool fade_out);

// What one fill did to the active clip.
struct BlockFill {
  std::uint32_t id;  // the clip that was active, 0 if none
  bool finished;     // the clip ended or was stopped with this block
};

// Copies the next block of the active clip into `block` (kBlockSamples
// samples, already silent), scaled by FadeGain when the clip is being stopped,
// and advances state.position. Frames past the clip's end stay silent. The
// caller holds state.mutex.
BlockFill FillBlock(State& state, std::int16_t* block);

// Silent blocks written after a clip's last block so that it has been played
// out: the latency rounded up to whole blocks, plus one.
std::size_t DrainBlocks(std::uint64_t latency_usec);

}  // namespace resident

#endif  // RESIDENT_BLOCK_H_
