#ifndef RESIDENT_BLOCK_H_
#define RESIDENT_BLOCK_H_

// The unit of every audio write, and the pure steps of the playback loop:
// filling a block from the clip, the fade-out gain, the drain's length.

#include <array>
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
// A latency reading more than this below the highest of the last 500 idle
// and drain blocks (5 s) is not trusted, and the drain takes that highest less
// this instead. PulseAudio's readings stay within 1.5 ms of each other, so
// there the drain always follows the reading at hand; pipewire-pulse's wander
// by up to 35 ms for seconds after a glitch while the stream's real path stays
// at 25-35 ms.
inline constexpr std::uint64_t kLatencySpreadUsec = 5'000;
inline constexpr std::size_t kLatencyHistoryBlocks = 500;
// While idle the latency is read every 10th block: the readings drift over
// seconds, and at some 5 us a reading, one per block would add 3-5 % to the
// stream's own CPU.
inline constexpr std::size_t kIdleReadingBlocks = 10;
// Except over the stream's first 100 idle and drain blocks (1 s), after each
// of which it is read: while the buffer fills the readings climb, and
// pipewire-pulse's first ones already run some 5 ms below the real path, so a
// clip played right after "ready" needs every one of them to find the highest.
inline constexpr std::size_t kStartReadingBlocks = 100;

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

// The latency readings of the stream's last kLatencyHistoryBlocks idle and
// drain blocks, one slot per block written, 0 where none was taken.
struct LatencyHistory {
  std::array<std::uint64_t, kLatencyHistoryBlocks> readings{};
  std::size_t next = 0;
  std::size_t added = 0;  // counts up to kStartReadingBlocks, then stays

  // Whether the block just written, if idle, is one to read the latency
  // after.
  bool ReadingDue() const {
    return added < kStartReadingBlocks || next % kIdleReadingBlocks == 0;
  }
  // Records the block just written, with its reading or 0.
  void Add(std::uint64_t latency_usec);
  std::uint64_t Highest() const;
};

// The latency a drain waits out: `reading`, or the highest recent reading
// less kLatencySpreadUsec when that is more.
std::uint64_t DrainLatency(std::uint64_t reading,
                           const LatencyHistory& history);

}  // namespace resident

#endif  // RESIDENT_BLOCK_H_
