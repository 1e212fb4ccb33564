// A bare playback stream with the player's parameters (s16le, 2 channels,
// 48 kHz, tlength 20 ms, minreq 10 ms, maxlength 40 ms, prebuf 0) into the
// announcement sink, fed one silent 10 ms block after another until killed.
// The cost of keeping such a stream running, without any player around it.
// Prints "ready" on stdout once the stream is open.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cstdint>
#include <cstdio>

int main() {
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
  while (pa_simple_write(stream, silence.data(), sizeof silence, &error) >= 0) {
  }
  std::fprintf(stderr, "bare_stream: write: %s\n", pa_strerror(error));
  pa_simple_free(stream);
  return 1;
}
