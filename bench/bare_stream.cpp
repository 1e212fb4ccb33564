// A bare playback stream with the player's parameters (s16le, 2 channels,
// 48 kHz, tlength 20 ms, minreq 10 ms, maxlength 40 ms, prebuf 0) into the
// announcement sink, fed one 10 ms block after another until killed.
// The cost of keeping such a stream running, without any player around it.
// Prints "ready" on stdout once the stream is open.
//
//   bare_stream               silence until killed
//   bare_stream latency N     N silent blocks, then exits; after each write
//                             prints the latency the stream reports (us):
//                             what a block written next sits behind
//   bare_stream trace N       N blocks of counter frames (frame k holds
//                             k & 0xffff and (k >> 16) ^ 0x5555, from k = 1,
//                             as the tests' counter clips), then exits; after
//                             each write prints the CLOCK_MONOTONIC time the
//                             write returned (ns) and the latency (us), so a
//                             recording of the sink tells how far each
//                             reading was from the block's real path

#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "announcement-resident/stream.h"

namespace {

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void FillCounter(std::array<std::int16_t, 960>& block, std::uint32_t& next) {
  for (std::size_t i = 0; i < block.size(); i += 2, ++next) {
    block[i] = static_cast<std::int16_t>(next & 0xffff);
    block[i + 1] = static_cast<std::int16_t>((next >> 16) ^ 0x5555);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // 0: run until killed.
  const bool probe = argc > 2 && (std::strcmp(argv[1], "latency") == 0 ||
                                  std::strcmp(argv[1], "trace") == 0);
  const bool trace = probe && std::strcmp(argv[1], "trace") == 0;
  const long probe_blocks = probe ? std::atol(argv[2]) : 0;
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16LE;
  sample.rate = announcement_resident::kSampleRate;
  sample.channels = announcement_resident::kChannels;
  pa_buffer_attr attr{};
  attr.maxlength = 7680;
  attr.tlength = 3840;
  attr.prebuf = 0;
  attr.minreq = 1920;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "bench bare stream", PA_STREAM_PLAYBACK,
                    announcement_resident::kSinkName, "bare stream", &sample,
                    nullptr, &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "bare_stream: open: %s\n", pa_strerror(error));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::array<std::int16_t, 960> block{};
  std::uint32_t next_frame = 1;
  long written = 0;
  if (trace) FillCounter(block, next_frame);
  while (pa_simple_write(stream, block.data(), sizeof block, &error) >= 0) {
    if (probe_blocks == 0) continue;
    const long long returned_ns = MonotonicNs();
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    if (latency == static_cast<pa_usec_t>(-1)) {
      std::fprintf(stderr, "bare_stream: latency: %s\n", pa_strerror(error));
      pa_simple_free(stream);
      return 1;
    }
    if (trace) {
      std::printf("%lld %llu\n", returned_ns,
                  static_cast<unsigned long long>(latency));
      FillCounter(block, next_frame);
    } else {
      std::printf("%llu\n", static_cast<unsigned long long>(latency));
    }
    if (++written == probe_blocks) {
      pa_simple_free(stream);
      return 0;
    }
  }
  std::fprintf(stderr, "bare_stream: write: %s\n", pa_strerror(error));
  pa_simple_free(stream);
  return 1;
}
