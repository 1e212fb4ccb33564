// A bare playback stream with the player's parameters (s16le, 2 channels,
// 48 kHz, tlength 20 ms, minreq 10 ms, maxlength 40 ms, prebuf 0) into the
// announcement sink, fed one silent 10 ms block after another until killed.
// The cost of keeping such a stream running, without any player around it.
// Prints "ready" on stdout once the stream is open.
//
//   bare_stream               runs until killed
//   bare_stream latency N     writes N blocks, then exits; after each write
//                             prints the latency the stream reports (us):
//                             what a block written next sits behind

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  // 0: run until killed.
  const long probe_blocks =
      argc > 2 && std::strcmp(argv[1], "latency") == 0 ? std::atol(argv[2]) : 0;
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16LE;
  sample.rate = 48000;
  sample.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = 7680;
  attr.tlength = 3840;
  attr.prebuf = 0;
  attr.minreq = 1920;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(
      nullptr, "bench bare stream", PA_STREAM_PLAYBACK, "kestrune_announcement",
      "bare stream", &sample, nullptr, &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "bare_stream: open: %s\n", pa_strerror(error));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::array<std::int16_t, 960> silence{};
  long written = 0;
  while (pa_simple_write(stream, silence.data(), sizeof silence, &error) >= 0) {
    if (probe_blocks == 0) continue;
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    if (latency == static_cast<pa_usec_t>(-1)) {
      std::fprintf(stderr, "bare_stream: latency: %s\n", pa_strerror(error));
      pa_simple_free(stream);
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(latency));
    if (++written == probe_blocks) {
      pa_simple_free(stream);
      return 0;
    }
  }
  std::fprintf(stderr, "bare_stream: write: %s\n", pa_strerror(error));
  pa_simple_free(stream);
  return 1;
}
