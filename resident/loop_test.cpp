#include "resident/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "resident/test_util.h"

namespace resident {
namespace {

using Samples = std::vector<std::int16_t>;

// Records every block written and fails on request; `on_write` runs after
// each recorded write, on the loop's thread, to play the host's part.
struct FakeOutput {
  std::vector<Samples> blocks;
  int fail_write_at = -1;  // index of the write that fails, or -1
  bool latency_ok = true;
  std::uint64_t latency_us = 0;
  int latency_queries = 0;
  // When set, answers each query instead of latency_ok and latency_us; gets
  // the number of blocks written so far.
  std::function<bool(std::size_t blocks, std::uint64_t* usec)> latency_at;
  std::function<void(std::size_t index)> on_write;

  bool Write(const void* data, std::size_t bytes, int* error) {
    EXPECT_EQ(kBlockBytes, bytes);
    if (static_cast<int>(blocks.size()) == fail_write_at) {
      *error = 7;
      return false;
    }
    const auto* samples = static_cast<const std::int16_t*>(data);
    blocks.emplace_back(samples, samples + bytes / 2);
    if (on_write) on_write(blocks.size() - 1);
    return true;
  }
  bool Latency(std::uint64_t* usec, int* error) {
    ++latency_queries;
    if (latency_at) {
      if (latency_at(blocks.size(), usec)) return true;
      *error = 9;
      return false;
    }
    if (!latency_ok) {
      *error = 9;
      return false;
    }
    *usec = latency_us;
    return true;
  }
  const char* ErrorText(int error) const {
    return error == 7 ? "write refused" : error == 9 ? "no timing" : "OK";
  }
};

bool Silent(const Samples& block) {
  for (std::int16_t s : block) {
    if (s != 0) return false;
  }
  return true;
}

std::string Completed(std::uint32_t id) {
  return "{\"event\":\"completed\",\"id\":" + std::to_string(id) +
         ",\"frames\":0}\n";
}

// A clip that is loaded and playing, as the reader leaves it after a Play.
void StartClip(State& state, std::uint32_t id, Samples clip) {
  state.pcm = std::move(clip);
  state.loaded_id = state.active_id = id;
}

struct Result {
  int status;
  std::string events;
  std::string errors;
};

Result PlayWith(FakeOutput& output, State& state) {
  test::Output out, err;
  const int status = PlayBlocks(output, state, out.stream(), err.stream());
  return {status, out.Text(), err.Text()};
}

// Ends the run at the first drain write, which the loop finishes first.
void QuitOnWrite(FakeOutput& output, State& state, std::size_t index) {
  output.on_write = [&state, index](std::size_t i) {
    if (i == index) state.quit = true;
  };
}

TEST(PlayBlocks, PlaysAClipInWholeBlocksThenDrainsAndCompletes) {
  FakeOutput output;
  output.latency_us = 30000;
  State state;
  const Samples clip = test::CounterClip(24000, -12000);
  StartClip(state, 7, clip);
  QuitOnWrite(output, state, 50);

  const Result r = PlayWith(output, state);

  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Completed(7), r.events);
  EXPECT_EQ("", r.errors);
  ASSERT_EQ(50u + 4u, output.blocks.size());
  Samples played;
  for (std::size_t b = 0; b < 50; ++b) {
    played.insert(played.end(), output.blocks[b].begin(),
                  output.blocks[b].end());
  }
  EXPECT_EQ(clip, played);
  for (std::size_t b = 50; b < output.blocks.size(); ++b) {
    EXPECT_TRUE(Silent(output.blocks[b])) << "drain block " << b;
  }
  EXPECT_EQ(0u, state.active_id);
  EXPECT_EQ(0u, state.loaded_id);
  EXPECT_TRUE(state.pcm.empty());
}

TEST(PlayBlocks, DrainsForTheReportedLatency) {
  const struct {
    std::uint64_t latency_us;
    std::size_t drain_blocks;
  } kCases[] = {{0, 1},     {1, 2},     {10000, 2},
                {25000, 4}, {30000, 4}, {2000000, 201}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.latency_us);
    FakeOutput output;
    output.latency_us = c.latency_us;
    State state;
    StartClip(state, 3, test::CounterClip(1));
    QuitOnWrite(output, state, 1);
    const Result r = PlayWith(output, state);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Completed(3), r.events);
    EXPECT_EQ(1 + c.drain_blocks, output.blocks.size());
    EXPECT_EQ(1, output.latency_queries);
  }
}

TEST(PlayBlocks, StopFadesTheNextBlockAndEndsTheClip) {
  const struct {
    const char* name;
    std::size_t stop_after_write;  // -1: already stopped before the first fill
    std::size_t fade_block;
  } kCases[] = {{"stop before the first fill", SIZE_MAX, 0},
                {"stop mid-clip", 2, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOutput output;
    State state;
    StartClip(state, 5, Samples(24000 * 2, 1000));
    if (c.stop_after_write == SIZE_MAX) state.fade_out = true;
    output.on_write = [&](std::size_t i) {
      if (i == c.stop_after_write) state.fade_out = true;
      if (i == c.fade_block + 1) state.quit = true;
    };
    const Result r = PlayWith(output, state);
    EXPECT_EQ(Completed(5), r.events);
    ASSERT_EQ(c.fade_block + 2, output.blocks.size());  // fade + 1 drain
    const Samples& fade = output.blocks[c.fade_block];
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      const auto expected = static_cast<std::int16_t>(1000 * FadeGain(i, true));
      ASSERT_EQ(expected, fade[2 * i]) << "frame " << i;
      ASSERT_EQ(expected, fade[2 * i + 1]) << "frame " << i;
    }
    if (c.fade_block > 0) {
      EXPECT_EQ(1000, output.blocks[c.fade_block - 1][958]);
    }
  }
}

TEST(PlayBlocks, OutputFailuresEndTheRunWithoutCompleted) {
  const struct {
    const char* name;
    int fail_write_at;
    bool latency_ok;
    std::uint64_t latency_us;
    std::size_t blocks;
    const char* error;
  } kCases[] = {
      {"clip block", 0, true, 0, 0, "TTS output write: write refused\n"},
      {"drain block", 2, true, 20000, 2, "TTS output write: write refused\n"},
      {"latency query", -1, false, 0, 1,
       "TTS output latency unavailable: no timing\n"},
      {"latency above 2 s", -1, true, 2000001, 1,
       "TTS output latency unavailable: OK\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOutput output;
    output.fail_write_at = c.fail_write_at;
    output.latency_ok = c.latency_ok;
    output.latency_us = c.latency_us;
    State state;
    StartClip(state, 5, test::CounterClip(10));
    const Result r = PlayWith(output, state);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.events);
    EXPECT_EQ(c.error, r.errors);
    EXPECT_EQ(c.blocks, output.blocks.size());
    EXPECT_EQ(5u, state.active_id);  // the state is left as it was
  }
}

TEST(PlayBlocks, IdleWriteFailureEndsTheRun) {
  FakeOutput output;
  output.fail_write_at = 3;
  State state;
  const Result r = PlayWith(output, state);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("TTS output write: write refused\n", r.errors);
  ASSERT_EQ(3u, output.blocks.size());
  for (const Samples& block : output.blocks) EXPECT_TRUE(Silent(block));
}

TEST(PlayBlocks, QuitDuringAClipStopsAtTheNextBlockWithoutDrain) {
  FakeOutput output;
  State state;
  StartClip(state, 5, test::CounterClip(24000));
  QuitOnWrite(output, state, 1);
  const Result r = PlayWith(output, state);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.events);
  EXPECT_EQ(2u, output.blocks.size());
  EXPECT_EQ(0, output.latency_queries);
  EXPECT_FALSE(Silent(output.blocks[1]));  // no fade either
  EXPECT_EQ(test::CounterClip(24000)[1919], output.blocks[1][959]);
}

TEST(PlayBlocks, IdleReadingsLengthenADrainWhoseReadingIsLow) {
  // Idle for 20 blocks, where the latency reads 35 ms or fails (a failed
  // reading is left out and ends nothing); then the clip's one block, whose
  // drain reads 18 ms: 30 ms is waited out (4 blocks), not 18 (3).
  FakeOutput output;
  output.latency_at = [](std::size_t blocks, std::uint64_t* usec) {
    *usec = blocks > 20 ? 18000 : 35000;
    return blocks > 1;
  };
  State state;
  output.on_write = [&state](std::size_t i) {
    if (i == 19) StartClip(state, 4, test::CounterClip(480));
    if (i == 21) state.quit = true;
  };
  const Result r = PlayWith(output, state);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Completed(4), r.events);
  EXPECT_EQ("", r.errors);
  EXPECT_EQ(20u + 1u + 4u, output.blocks.size());
  EXPECT_GE(output.latency_queries, 3);  // a failed and a good idle reading
}

TEST(PlayBlocks, AClipRightAfterTheStartIsCheckedAgainstEveryReadingSoFar) {
  // The stream reads 35 ms only after its 4th block, as pipewire-pulse's
  // climbing first readings do, and 18 ms at the drain of a clip played at
  // once: 30 ms is waited out (4 blocks). Every 10th block would have missed
  // the one high reading.
  FakeOutput output;
  output.latency_at = [](std::size_t blocks, std::uint64_t* usec) {
    *usec = blocks == 4 ? 35000 : 18000;
    return true;
  };
  State state;
  output.on_write = [&state](std::size_t i) {
    if (i == 5) StartClip(state, 4, test::CounterClip(480));
    if (i == 7) state.quit = true;
  };
  const Result r = PlayWith(output, state);
  EXPECT_EQ(Completed(4), r.events);
  EXPECT_EQ(6u + 1u + 4u, output.blocks.size());
}

TEST(PlayBlocks, AClipLongerThanTheWindowKeepsTheReadingsBeforeIt) {
  // Idle readings of 35 ms, then a 6 s clip (600 blocks, more than the 500
  // the readings are kept for) whose drain reads 18 ms: still 4 blocks.
  FakeOutput output;
  output.latency_at = [](std::size_t blocks, std::uint64_t* usec) {
    *usec = blocks > 20 ? 18000 : 35000;
    return true;
  };
  State state;
  output.on_write = [&state](std::size_t i) {
    if (i == 19) StartClip(state, 4, test::CounterClip(600 * 480));
    if (i == 620) state.quit = true;
  };
  const Result r = PlayWith(output, state);
  EXPECT_EQ(Completed(4), r.events);
  EXPECT_EQ(20u + 600u + 4u, output.blocks.size());
}

TEST(PlayBlocks, QuitBeforeTheFirstBlockWritesNothing) {
  FakeOutput output;
  State state;
  state.quit = true;
  const Result r = PlayWith(output, state);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(output.blocks.empty());
}

TEST(Run, ServesTheHostFromReadyToCompleted) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::FILE* in = fdopen(fds[0], "rb");
  const test::Bytes frames =
      test::Concat({test::Load(7, test::CounterClip(300)), test::Play(7)});
  FakeOutput output;
  std::size_t clip_block = SIZE_MAX;
  output.on_write = [&](std::size_t i) {
    if (i == 0) {  // "ready" has gone out; now the host speaks
      ASSERT_EQ(static_cast<ssize_t>(frames.size()),
                write(fds[1], frames.data(), frames.size()));
    }
    if (clip_block == SIZE_MAX && !Silent(output.blocks[i])) {
      clip_block = i;
      close(fds[1]);  // end of input while the clip drains
    }
    std::this_thread::yield();
  };
  test::Output out, err;

  const int status = resident::Run(output, in, out.stream(), err.stream());

  EXPECT_EQ(0, status);
  EXPECT_EQ(
      "{\"event\":\"ready\",\"id\":0,\"frames\":0}\n"
      "{\"event\":\"loaded\",\"id\":7,\"frames\":300}\n" +
          Completed(7),
      out.Text());
  EXPECT_EQ("", err.Text());
  ASSERT_NE(SIZE_MAX, clip_block);
  // The clip, one drain block, then silence until the loop sees quit.
  ASSERT_LE(clip_block + 2, output.blocks.size());
  Samples expected = test::CounterClip(300);
  expected.resize(kBlockSamples, 0);
  EXPECT_EQ(expected, output.blocks[clip_block]);
  for (std::size_t b = clip_block + 1; b < output.blocks.size(); ++b) {
    EXPECT_TRUE(Silent(output.blocks[b])) << "block " << b;
  }
  std::fclose(in);
}

}  // namespace
}  // namespace resident
