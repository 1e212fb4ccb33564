#include "client/testing/clip_match.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace announcement_resident::testing {
namespace {

// Recordings built from pieces of a counter clip and silence.
class ClipMatchTest : public ::testing::Test {
 protected:
  std::vector<std::int16_t> clip_ = CounterClip(1000, 500);

  // Grows the recording first and copies into it: GCC 12 at -O3 misjudges
  // the bounds of a range insert into a growing vector (-Warray-bounds).
  void Append(std::vector<std::int16_t>& r, std::size_t from, std::size_t to) {
    std::size_t at = r.size();
    r.resize(at + 2 * (to - from));
    std::copy(clip_.begin() + static_cast<std::ptrdiff_t>(2 * from),
              clip_.begin() + static_cast<std::ptrdiff_t>(2 * to),
              r.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void Silence(std::vector<std::int16_t>& r, std::size_t frames) {
    r.insert(r.end(), 2 * frames, 0);
  }
};

TEST_F(ClipMatchTest, FindsAWholeClipAmidSilence) {
  std::vector<std::int16_t> r;
  Silence(r, 300);
  Append(r, 0, 1000);
  Silence(r, 50);
  ClipMatch m = MatchClip(r, clip_);
  EXPECT_TRUE(m.Complete()) << m.Summary();
  EXPECT_EQ(m.first_pos, 300u);
  EXPECT_EQ(m.last_pos, 1299u);
}

TEST_F(ClipMatchTest, CountsDropsGapsWrongFramesAndMissingEnds) {
  std::vector<std::int16_t> r;
  Append(r, 10, 200);
  Append(r, 260, 400);  // 60 frames dropped
  Silence(r, 30);       // a silent gap
  Append(r, 400, 600);
  r.insert(r.end(), {7, 7, 7, 7});  // two frames from nowhere
  Append(r, 600, 700);
  Silence(r, 20);  // an underrun: silence, and the clip resumes further on
  Append(r, 720, 990);
  ClipMatch m = MatchClip(r, clip_);
  EXPECT_EQ(m.head_missing, 10u);
  EXPECT_EQ(m.tail_missing, 10u);
  ASSERT_EQ(m.drops.size(), 2u);
  EXPECT_EQ(m.drops[0], std::make_pair(std::size_t{200}, std::size_t{60}));
  EXPECT_EQ(m.drops[1], std::make_pair(std::size_t{700}, std::size_t{20}));
  ASSERT_EQ(m.gaps.size(), 2u);
  EXPECT_EQ(m.gaps[0].second, 30u);
  EXPECT_EQ(m.gaps[1].second, 20u);
  EXPECT_EQ(m.wrong, 2u);
  EXPECT_EQ(m.found, 900u);
  EXPECT_EQ(m.Disturbances(), 6u);  // head, tail and four breaks
  EXPECT_FALSE(m.Complete());
}

TEST_F(ClipMatchTest, ClipThatNeverArrived) {
  std::vector<std::int16_t> r;
  Silence(r, 2000);
  ClipMatch m = MatchClip(r, clip_);
  EXPECT_EQ(m.found, 0u);
  EXPECT_EQ(m.head_missing, 1000u);
}

}  // namespace
}  // namespace announcement_resident::testing
