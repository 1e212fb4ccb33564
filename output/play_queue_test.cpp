#include "output/play_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

// Frames whose left sample is the value `first + i` and right its negative:
// every frame differs from its neighbours and none is silent.
Samples Counter(std::int64_t frames, std::int16_t first) {
  Samples out;
  for (std::int64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(first + i);
    out.push_back(v);
    out.push_back(static_cast<std::int16_t>(-v));
  }
  return out;
}

Samples Silence(std::int64_t frames) {
  return Samples(static_cast<std::size_t>(frames) * 2, 0);
}

// Frames [from, to) of `s`.
Samples Part(const Samples& s, std::int64_t from, std::int64_t to) {
  return Samples(s.begin() + from * 2, s.begin() + to * 2);
}

Samples Concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One cycle of the player at `now`: `frames` frames, heard at `heard_at`.
Samples Cycle(PlayQueue& q, std::int64_t frames, std::int64_t now = 0,
              std::int64_t heard_at = 1) {
  Samples out(static_cast<std::size_t>(frames) * 2, 1);
  q.Pull(out.data(), frames, now, heard_at);
  return out;
}

TEST(PlayQueue, AStartIsPlayedAtTheNextCycleOverWhatWasQueued) {
  PlayQueue q;
  ASSERT_TRUE(q.Append(Silence(1000).data(), 1000));
  EXPECT_EQ(Silence(256), Cycle(q, 256));
  const Samples clip = Counter(600, 1);
  ASSERT_TRUE(q.Start(clip.data(), 500));
  ASSERT_TRUE(q.Append(clip.data() + 1000, 100));
  EXPECT_EQ(0, q.Read());
  // The silence the Start skips no longer counts as queued.
  EXPECT_EQ(PlayQueue::kTarget - 600, q.Wanted());

  EXPECT_EQ(Part(clip, 0, 512), Cycle(q, 256 * 2));
  EXPECT_EQ(512, q.Read());
  // The queue runs dry: silence, and the clip goes on where it stopped.
  EXPECT_EQ(Concat({Part(clip, 512, 600), Silence(168)}), Cycle(q, 256));
  EXPECT_EQ(600, q.Read());
  ASSERT_TRUE(q.Append(Silence(10).data(), 10));
  EXPECT_EQ(Silence(10), Samples(Cycle(q, 10)));
  EXPECT_EQ(610, q.Read());
}

TEST(PlayQueue, ASpliceReplacesTheClipFromItsFrameOn) {
  const struct {
    const char* name;
    std::int64_t taken;   // clip frames played before the hold
    std::int64_t splice;  // where the splice goes
  } kCases[] = {
      {"at the read position", 256, 256},
      {"further on", 256, 300},
      {"before the player took the Start", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlayQueue q;
    const Samples clip = Counter(2000, 1);
    const Samples fade = Counter(480, 5000);
    ASSERT_TRUE(q.Start(clip.data(), 2000));
    if (c.taken > 0) Cycle(q, c.taken);

    EXPECT_EQ(c.taken, q.Hold());
    // Held: nothing more of the clip is played, not even what is queued.
    EXPECT_EQ(Silence(256), Cycle(q, 256));
    EXPECT_EQ(c.taken, q.Read());
    ASSERT_TRUE(q.Splice(c.splice, fade.data(), 480));
    ASSERT_TRUE(q.Append(Silence(600).data(), 600));

    EXPECT_EQ(Concat({Part(clip, c.taken, c.splice), fade, Silence(600)}),
              Cycle(q, c.splice - c.taken + 480 + 600));
    EXPECT_EQ(c.splice + 480 + 600, q.Read());
  }
}

TEST(PlayQueue, AHoldWaitsForTheCycleUnderWay) {
  // The player runs cycles on its own thread; wherever a hold falls, the
  // frames it reports taken are all the player plays before the splice.
  for (int round = 0; round < 50; ++round) {
    PlayQueue q;
    const Samples clip = Counter(8000, 1);
    ASSERT_TRUE(q.Start(clip.data(), 8000));
    const Samples fade = Counter(100, 20000);
    std::atomic<bool> stop{false};
    Samples played;
    std::thread player([&] {
      Samples cycle(64 * 2);
      while (!stop) {
        q.Pull(cycle.data(), 64, 0, 1);
        played.insert(played.end(), cycle.begin(), cycle.end());
        std::this_thread::yield();
      }
    });
    while (q.Read() < 64 * (round % 7 + 1)) std::this_thread::yield();
    const std::int64_t at = q.Hold();
    ASSERT_TRUE(q.Splice(at, fade.data(), 100));
    while (q.Read() < at + 100) std::this_thread::yield();
    stop = true;
    player.join();

    // The clip up to the hold, maybe silence while it held, the fade.
    ASSERT_GE(played.size(), static_cast<std::size_t>(at + 100) * 2);
    EXPECT_EQ(Part(clip, 0, at), Part(played, 0, at));
    auto rest = played.begin() + at * 2;
    while (rest != played.end() && *rest == 0) ++rest;
    ASSERT_GE(played.end() - rest, 200);
    EXPECT_EQ(fade, Samples(rest, rest + 200));
  }
}

TEST(PlayQueue, HeardCountsACycleOnceItsTimeHasCome) {
  constexpr std::int64_t kMs = 1'000'000;
  PlayQueue q;
  const Samples clip = Counter(1000, 1);
  ASSERT_TRUE(q.Append(Silence(100).data(), 100));
  Cycle(q, 100, 0, 5 * kMs);  // before the Start: not the clip's
  ASSERT_TRUE(q.Start(clip.data(), 1000));
  Cycle(q, 256, 6 * kMs, 10 * kMs);
  Cycle(q, 256, 7 * kMs, 20 * kMs);
  const struct {
    std::int64_t now;
    std::int64_t heard;
    std::int64_t next;
  } kCases[] = {
      {10 * kMs - 1, 0, 10 * kMs},
      {10 * kMs, 256, 10 * kMs},
      // The cycle due at 20 ms is not the one due next yet.
      {20 * kMs - 1, 256, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(c.heard, q.Heard(c.now));
    EXPECT_EQ(c.next, q.NextHeardAt(c.now));
  }
  // A cycle at 15 ms finds the first due and the second next.
  Cycle(q, 0, 15 * kMs, 30 * kMs);
  EXPECT_EQ(256, q.Heard(20 * kMs - 1));
  EXPECT_EQ(512, q.Heard(20 * kMs));
  EXPECT_EQ(20 * kMs, q.NextHeardAt(15 * kMs));
  // A new clip starts from nothing heard.
  ASSERT_TRUE(q.Start(clip.data(), 10));
  EXPECT_EQ(0, q.Heard(50 * kMs));
  Cycle(q, 256, 50 * kMs, 60 * kMs);
  EXPECT_EQ(10, q.Heard(60 * kMs));
}

TEST(PlayQueue, HeardFollowsAnyLatencyUpToTwoSecondsNeverEarly) {
  // The player runs cycles of `quantum` frames, each heard a cycle after it
  // began plus `delay`; the writer keeps the queue fed. At any moment
  // between two cycles Heard counts exactly the frames of the cycles due by
  // then, and NextHeardAt says when the count moves next.
  const struct {
    std::int64_t quantum;  // frames
    std::int64_t delay_ms;
  } kCases[] = {{64, 0},    {256, 0},   {64, 100},
                {256, 100}, {64, 2000}, {256, 2000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.quantum << " frames, " << c.delay_ms << " ms");
    const std::int64_t cycle_ns = c.quantum * 1'000'000'000 / 48000;
    const std::int64_t delay_ns = c.delay_ms * 1'000'000;
    const std::int64_t t0 = 1'000'000'000;
    auto due = [&](std::int64_t k) {
      return t0 + (k + 1) * cycle_ns + delay_ns;
    };
    // Clip frames heard at `t`: those of the cycles due by then.
    auto truth = [&](std::int64_t t) {
      std::int64_t k = 0;
      while (due(k) <= t) ++k;
      return k * c.quantum;
    };
    PlayQueue q;
    const Samples fill = Counter(PlayQueue::kTarget, 1);
    ASSERT_TRUE(q.Start(fill.data(), PlayQueue::kTarget));
    const std::int64_t cycles = (delay_ns + 500'000'000) / cycle_ns;
    bool exact = true;
    for (std::int64_t k = 0; k < cycles && exact; ++k) {
      const std::int64_t now = t0 + k * cycle_ns;
      Cycle(q, c.quantum, now, due(k));
      ASSERT_TRUE(q.Append(fill.data(), q.Wanted()));
      for (std::int64_t t : {now, now + cycle_ns / 2, now + cycle_ns - 1}) {
        exact = exact && q.Heard(t) == truth(t);
      }
      std::int64_t next = 0;  // the cycle due next
      while (due(next) <= now) ++next;
      exact = exact && q.NextHeardAt(now) == due(next);
      if (!exact) ADD_FAILURE() << "cycle " << k;
    }
    EXPECT_GT(q.Heard(due(cycles)), 0);
  }
}

TEST(PlayQueue, MoreCyclesThanNotesCountHeardLateNeverEarly) {
  // 16-frame cycles and 2 s: three times as many cycles under way as the
  // player keeps notes of. Merged notes make "heard" a little late: by the
  // span of a note and a cycle.
  constexpr std::int64_t kQuantum = 16;
  constexpr std::int64_t kCycleNs = kQuantum * 1'000'000'000 / 48000;
  constexpr std::int64_t kDelayNs = 2'000'000'000;
  constexpr std::int64_t kT0 = 1'000'000'000;
  auto due = [](std::int64_t k) { return kT0 + (k + 1) * kCycleNs + kDelayNs; };
  auto truth = [&](std::int64_t t) {
    return t < due(0) ? 0 : ((t - due(0)) / kCycleNs + 1) * kQuantum;
  };
  PlayQueue q;
  const Samples fill = Counter(PlayQueue::kTarget, 1);
  ASSERT_TRUE(q.Start(fill.data(), PlayQueue::kTarget));
  std::int64_t early = 0;
  std::int64_t worst_lag_ns = 0;
  for (std::int64_t k = 0; k < 3 * kDelayNs / kCycleNs; ++k) {
    const std::int64_t now = kT0 + k * kCycleNs;
    Cycle(q, kQuantum, now, due(k));
    ASSERT_TRUE(q.Append(fill.data(), q.Wanted()));
    const std::int64_t heard = q.Heard(now);
    if (heard > truth(now)) ++early;
    // How long ago the last frame counted heard was really heard.
    if (now > due(0) + kDelayNs) {
      const std::int64_t lag_frames = truth(now) - heard;
      worst_lag_ns = std::max(worst_lag_ns, lag_frames * 1'000'000'000 / 48000);
    }
  }
  EXPECT_EQ(0, early);
  EXPECT_LE(worst_lag_ns, PlayQueue::kNoteSpanNs + kCycleNs);
}

TEST(PlayQueue, KeepsTheWriterWithinTheRing) {
  constexpr std::int64_t kRing = PlayQueue::kCapacity;
  PlayQueue q;
  EXPECT_EQ(PlayQueue::kTarget, q.Wanted());
  const Samples frames = Counter(2 * kRing, 1);
  auto at = [&](std::int64_t frame) { return frames.data() + frame * 2; };
  ASSERT_TRUE(q.Append(at(0), kRing - 10));
  EXPECT_EQ(0, q.Wanted());
  EXPECT_FALSE(q.Append(at(kRing - 10), 11));
  EXPECT_FALSE(q.Start(at(kRing - 10), 11));
  ASSERT_TRUE(q.Append(at(kRing - 10), 10));
  // Frames played make room; across the ring's end they come out whole.
  Samples out(2 * 1000);
  q.Pull(out.data(), 1000, 0, 1);
  ASSERT_TRUE(q.Append(at(kRing), 1000));
  EXPECT_FALSE(q.Append(at(kRing + 1000), 1));
  Samples rest(static_cast<std::size_t>(kRing - 1010) * 2);
  q.Pull(rest.data(), kRing - 1010, 0, 1);
  q.Pull(out.data(), 1000, 0, 1);
  EXPECT_EQ(Samples(at(kRing - 10), at(kRing + 990)), out);
}

TEST(PlayQueue, AsksForMoreBelowTheLowWaterMark) {
  PlayQueue q;
  const Samples silence = Silence(PlayQueue::kTarget);
  ASSERT_TRUE(q.Append(silence.data(), PlayQueue::kTarget));
  Samples out(2 * 2400);
  EXPECT_FALSE(q.Pull(out.data(), 2400, 0, 1));
  EXPECT_TRUE(q.Pull(out.data(), 1, 0, 1));
  EXPECT_EQ(2401, q.Wanted());
}

}  // namespace
