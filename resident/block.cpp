/*
 * Fills the playback loop's 10 ms blocks from the active clip's interleaved stereo PCM and applies
 * the fade-out gain. Each FillBlock call advances the shared Playback position by one block.
 */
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

BlockFill FillBlock(Playback& playback, std::int16_t* block, bool fade) {
  if (playback.active_id == 0) return BlockFill{0, false, 0};
  const std::size_t total = playback.pcm.size() / 2;
  const std::size_t start = playback.position;
  // pcm holds two samples per frame, so total counts frames; frames falls below 480 only near the
  // clip's end, e.g. 1000 frames from 960 copies 40.
  const std::size_t frames = std::min(kBlockFrames, total - start);
  const std::int16_t* from = playback.pcm.data() + start * 2;
  if (!fade) {
    // A gain of exactly 1 leaves every sample as it is.
    std::memcpy(block, from, frames * 2 * sizeof(std::int16_t));
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      const double gain = FadeGain(i, true);
      // The cast truncates toward zero: 1000 * 119/239 = 497.9 becomes 497, and -995.8 becomes
      // -995.
      block[2 * i] = static_cast<std::int16_t>(from[2 * i] * gain);
      block[2 * i + 1] = static_cast<std::int16_t>(from[2 * i + 1] * gain);
    }
  }
  playback.position = start + frames;
  // A fade finishes the clip at once: its audio ends after at most 240 frames, though position has
  // already moved past the whole block.
  if (fade) {
    return BlockFill{playback.active_id, true,
                     start + std::min(frames, kFadeFrames)};
  }
  return BlockFill{playback.active_id, playback.position == total,
                   playback.position};
}

std::uint64_t FramesToUsec(std::uint64_t frames) {
  return (frames * 1'000'000 + kFrameRate - 1) / kFrameRate;
}

}  // namespace resident
