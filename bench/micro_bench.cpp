// Per-block cost of the playback loop's own work: filling a block from the
// clip (at full level, a plain copy; fading, a multiply per sample) and
// decoding a frame header. A block lasts 10 ms; these take well under 1 us.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "resident/block.h"
#include "resident/protocol.h"
#include "resident/state.h"

namespace {

// A playing clip long enough that every iteration fills a whole block.
void StartClip(resident::Playback& state, bool fade_out) {
  state.pcm.assign(resident::kBlockSamples * 64, 12345);
  state.loaded_id = 1;
  state.active_id = 1;
  state.position = 0;
  state.fade_out = fade_out;
}

void FillBlockCase(benchmark::State& bench, bool fade_out) {
  resident::Playback state;
  StartClip(state, fade_out);
  std::array<std::int16_t, resident::kBlockSamples> block{};
  for (auto _ : bench) {
    // The loop clears the block before every fill; so does the benchmark.
    block.fill(0);
    resident::FillBlock(state, block.data(), fade_out);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
    if (state.position + resident::kBlockFrames > state.pcm.size() / 2) {
      state.position = 0;
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) *
                          static_cast<std::int64_t>(resident::kBlockBytes));
}

void BM_FillBlockFullLevel(benchmark::State& bench) {
  FillBlockCase(bench, false);
}
BENCHMARK(BM_FillBlockFullLevel);

void BM_FillBlockFade(benchmark::State& bench) { FillBlockCase(bench, true); }
BENCHMARK(BM_FillBlockFade);

void BM_FillBlockIdle(benchmark::State& bench) {
  resident::Playback state;
  std::array<std::int16_t, resident::kBlockSamples> block{};
  for (auto _ : bench) {
    block.fill(0);
    resident::FillBlock(state, block.data(), false);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillBlockIdle);

void BM_DecodeHeader(benchmark::State& bench) {
  const unsigned char bytes[resident::kHeaderBytes] = {
      'K', 'S', 'T', 'A', 1, 0, 0, 0, 7, 0, 0, 0, 0, 0xEE, 0x02, 0};
  for (auto _ : bench) {
    benchmark::DoNotOptimize(bytes);
    const resident::Header header = resident::DecodeHeader(bytes);
    benchmark::DoNotOptimize(resident::Classify(header));
  }
}
BENCHMARK(BM_DecodeHeader);

}  // namespace

BENCHMARK_MAIN();
