#include "resident/block.h"

#include <algorithm>
#include <cstring>

#include "resident/state.h"

namespace resident {

double FadeGain(std::size_t i, bool fade_out) {
  if (!fade_out) return 1.0;
  if (i >= kFadeFrames) return 0.0;
  return static_cast<double>(kFadeFrames - 1 - i) /
         static_cast<double>(kFadeFrames - 1);
}

BlockFill FillBlock(State& state, std::int16_t* block) {
  if (state.active_id == 0) return BlockFill{0, false};
  const std::size_t total = state.pcm.size() / 2;
  const std::size_t frames = std::min(kBlockFrames, total - state.position);
  const std::int16_t* from = state.pcm.data() + state.position * 2;
  if (!state.fade_out) {
    // A gain of exactly 1 leaves every sample as it is.
    std::memcpy(block, from, frames * 2 * sizeof(std::int16_t));
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      const double gain = FadeGain(i, true);
      block[2 * i] = static_cast<std::int16_t>(from[2 * i] * gain);
      block[2 * i + 1] = static_cast<std::int16_t>(from[2 * i + 1] * gain);
    }
  }
  state.position += frames;
  return BlockFill{state.active_id, state.fade_out || state.position == total};
}

std::size_t DrainBlocks(std::uint64_t latency_usec) {
  return static_cast<std::size_t>((latency_usec + kBlockUsec - 1) /
                                  kBlockUsec) +
         1;
}

void LatencyHistory::Add(std::uint64_t latency_usec) {
  readings[next] = latency_usec;
  next = (next + 1) % readings.size();
  if (added < kStartReadingBlocks) ++added;
}

std::uint64_t LatencyHistory::Highest() const {
  return *std::max_element(readings.begin(), readings.end());
}

std::uint64_t DrainLatency(std::uint64_t reading,
                           const LatencyHistory& history) {
  const std::uint64_t highest = history.Highest();
  if (highest <= reading + kLatencySpreadUsec) return reading;
  return highest - kLatencySpreadUsec;
}

}  // namespace resident
