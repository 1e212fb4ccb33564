/*
 * Checks MoveMarksToTheirSound on synthetic stereo audio. A mark in silence must move forward to
 * the first loud frame. It must not pass the next mark, and it stays put when only silence
 * follows. Samples within kQuietLevel of zero must count as silence.
 */
#include "speechd_module/mark_onset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speechd {
namespace {

// Audio of `frames` stereo frames, silent but for [loud_from, loud_to).
Utterance Audio(std::size_t frames,
                std::vector<std::pair<std::size_t, std::size_t>> loud) {
  Utterance u;
  // Two samples per frame, all zero; loud frames set only their left channel, so a frame is loud
  // when either channel is.
  u.pcm.assign(2 * frames, 0);
  for (auto [from, to] : loud) {
    for (std::size_t f = from; f < to; ++f) u.pcm[2 * f] = 1000;
  }
  return u;
}

TEST(MarkOnsetTest, AMarkInSilenceMovesToTheFirstSoundBeforeTheNextMark) {
  struct Case {
    std::string what;
    std::vector<std::size_t> marks, expected;
  };
  // Sound in [100, 200) and [500, 600) of 700 frames.
  const std::vector<Case> cases = {
      {"at the start, before the first word", {0}, {100}},
      {"inside sound: stays", {150}, {150}},
      {"in the pause before the second word", {250}, {500}},
      {"silent text between two marks: both move", {250, 300}, {500, 500}},
      {"sound between two marks: each to its own", {50, 300}, {100, 500}},
      {"only silence after it: stays", {650}, {650}},
      {"two marks at one place both move", {0, 0}, {100, 100}},
  };
  for (const Case& c : cases) {
    // A fresh Utterance for each case, because the marks are pushed onto it and moved in place.
    Utterance u = Audio(700, {{100, 200}, {500, 600}});
    for (std::size_t f : c.marks) u.marks.push_back({"m", f});
    MoveMarksToTheirSound(u);
    std::vector<std::size_t> got;
    for (const MarkAt& m : u.marks) got.push_back(m.frame);
    EXPECT_EQ(c.expected, got) << c.what;
  }
}

TEST(MarkOnsetTest, TheResamplersFaintRemainsCountAsSilence) {
  Utterance u = Audio(300, {{200, 300}});
  // Every right-channel sample before frame 200 sits at exactly -kQuietLevel, the edge still taken
  // as quiet, so the mark still moves from 0 to 200.
  for (std::size_t f = 0; f < 200; ++f) u.pcm[2 * f + 1] = -kQuietLevel;
  u.marks.push_back({"m", 0});
  MoveMarksToTheirSound(u);
  EXPECT_EQ(200u, u.marks[0].frame);
}

}  // namespace
}  // namespace speechd
