/*
 * Checks the pure block steps against worked numbers: the fade gain at its ends and midpoint,
 * FillBlock copying whole and partial blocks, fading both channels with truncation, and
 * FramesToUsec rounding up. Each FillBlock test builds its own Playback and a zeroed block, so any
 * frame left unwritten reads as zero.
 */
#include "resident/block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "resident/state.h"
#include "resident/test_util.h"

namespace resident {
namespace {

using Block = std::array<std::int16_t, kBlockSamples>;

TEST(FadeGain, FallsFromOneToExactlyZeroOver240Frames) {
  EXPECT_EQ(1.0, FadeGain(0, false));
  EXPECT_EQ(1.0, FadeGain(479, false));
  EXPECT_EQ(1.0, FadeGain(0, true));
  // Frame 120 sits midway: (239 - 120) / 239; frame 239 is the first one that is exactly silent.
  EXPECT_EQ(119.0 / 239.0, FadeGain(120, true));
  EXPECT_EQ(1.0 / 239.0, FadeGain(238, true));
  EXPECT_EQ(0.0, FadeGain(239, true));
  EXPECT_EQ(0.0, FadeGain(240, true));
  EXPECT_EQ(0.0, FadeGain(479, true));
}

TEST(FillBlock, SilentAndUnchangedWhileIdle) {
  Playback state;
  state.pcm = test::CounterClip(10);
  state.loaded_id = 3;
  Block block{};
  // Only loaded_id is set and active_id stays 0, so FillBlock returns early, leaving both the
  // block and position untouched.
  const BlockFill fill = FillBlock(state, block.data(), state.fade_out);
  EXPECT_EQ(0u, fill.id);
  EXPECT_FALSE(fill.finished);
  EXPECT_EQ(Block{}, block);
  EXPECT_EQ(0u, state.position);
}

TEST(FillBlock, CopiesTheClipBlockByBlock) {
  const struct {
    std::size_t clip_frames;
    std::size_t position;
    std::size_t copied;
    bool finished;
  } kCases[] = {
      {24000, 0, 480, false},     // first of 50 blocks
      {24000, 23520, 480, true},  // the 50th block ends it
      {1, 0, 1, true},            // one frame, then silence
      {480, 0, 480, true},        // exactly one block
      {481, 480, 1, true},       {1000, 960, 40, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.clip_frames << "@" << c.position);
    Playback state;
    state.pcm = test::CounterClip(c.clip_frames, -12000);
    state.loaded_id = state.active_id = 9;
    state.position = c.position;
    Block block{};
    const BlockFill fill = FillBlock(state, block.data(), state.fade_out);
    EXPECT_EQ(9u, fill.id);
    EXPECT_EQ(c.finished, fill.finished);
    EXPECT_EQ(c.position + c.copied, state.position);
    // fill.end is checked only for finished cases, where the last block ends at the clip's length.
    if (c.finished) {
      EXPECT_EQ(c.clip_frames, fill.end);
    }
    for (std::size_t i = 0; i < kBlockSamples; ++i) {
      // Samples past the copied frames must keep the zero the block started with.
      const std::int16_t expected =
          i < c.copied * 2 ? state.pcm[c.position * 2 + i] : 0;
      ASSERT_EQ(expected, block[i]) << "sample " << i;
    }
  }
}

TEST(FillBlock, FadeScalesBothChannelsAndTruncates) {
  Playback state;
  state.pcm.assign(480 * 2, 1000);
  // Full-scale samples at frame 0 show that a gain of exactly 1 leaves the extremes as they are.
  state.pcm[0] = -32768;  // left of frame 0
  state.pcm[1] = 32767;
  state.loaded_id = state.active_id = 4;
  state.fade_out = true;
  Block block{};
  const BlockFill fill = FillBlock(state, block.data(), state.fade_out);
  EXPECT_TRUE(fill.finished);
  EXPECT_EQ(240u, fill.end);  // the fade's last frame is its first silent one
  EXPECT_EQ(-32768, block[0]);
  EXPECT_EQ(32767, block[1]);
  EXPECT_EQ(497, block[240]);  // frame 120: 1000 * 119 / 239 = 497.9
  EXPECT_EQ(497, block[241]);
  EXPECT_EQ(4, block[2 * 238]);  // 1000 / 239 = 4.18
  // From frame 239 on (sample 478) every sample is zero, even though the clip has 480 frames.
  for (std::size_t i = 239 * 2; i < kBlockSamples; ++i) {
    ASSERT_EQ(0, block[i]) << "sample " << i;
  }
}

TEST(FillBlock, FadeTowardZeroForNegativeSamples) {
  Playback state;
  state.pcm.assign(2 * 2, -1000);
  state.position = 0;
  state.loaded_id = state.active_id = 4;
  state.fade_out = true;
  Block block{};
  FillBlock(state, block.data(), state.fade_out);
  EXPECT_EQ(-1000, block[0]);
  // Truncation moves negative samples toward zero too, giving -995 rather than -996.
  EXPECT_EQ(-995, block[2]);  // -1000 * 238 / 239 = -995.8
}

TEST(FillBlock, StopWithFewFramesLeftFadesOnlyThose) {
  Playback state;
  state.pcm.assign(1100 * 2, 1000);
  // With 100 frames left, fill.end is 1100 rather than start + 240, and frames 100 to 479 stay
  // silent.
  state.position = 1000;  // 100 frames left
  state.loaded_id = state.active_id = 4;
  state.fade_out = true;
  Block block{};
  const BlockFill fill = FillBlock(state, block.data(), state.fade_out);
  EXPECT_TRUE(fill.finished);
  EXPECT_EQ(1100u, fill.end);
  EXPECT_EQ(1100u, state.position);
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    const auto expected =
        i < 100 ? static_cast<std::int16_t>(1000 * FadeGain(i, true)) : 0;
    ASSERT_EQ(expected, block[2 * i]) << "frame " << i;
    ASSERT_EQ(expected, block[2 * i + 1]) << "frame " << i;
  }
}

TEST(FramesToUsec, RoundsUp) {
  EXPECT_EQ(0u, FramesToUsec(0));
  // One frame takes 1,000,000 / 48,000 = 20.83 us; adding kFrameRate - 1 before dividing lifts it
  // to 21.
  EXPECT_EQ(21u, FramesToUsec(1));  // 20.83 us
  EXPECT_EQ(10'000u, FramesToUsec(480));
  EXPECT_EQ(2'000'000u, FramesToUsec(96'000));
}

}  // namespace
}  // namespace resident
