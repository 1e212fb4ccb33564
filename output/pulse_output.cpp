#include "output/pulse_output.h"

#include <pulse/error.h>

namespace {

constexpr char kClientName[] = "Kestrune TTS";
constexpr char kStreamName[] = "Resident announcements";
constexpr char kSinkName[] = "kestrune_announcement";

}  // namespace

PulseOutput OpenPulseOutput(int* error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = 48000;
  spec.channels = 2;

  pa_buffer_attr attr{};
  attr.maxlength = 7680;  // 40 ms
  attr.tlength = 3840;    // 20 ms: two blocks
  attr.prebuf = 0;        // start at once, never wait for a full buffer
  attr.minreq = 1920;     // 10 ms: one block
  attr.fragsize = static_cast<std::uint32_t>(-1);  // the server's choice

  *error = 0;
  PulseOutput output;
  output.stream.reset(pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK,
                                    kSinkName, kStreamName, &spec, nullptr,
                                    &attr, error));
  return output;
}

bool PulseOutput::Write(const void* data, std::size_t bytes, int* error) {
  *error = 0;
  return pa_simple_write(stream.get(), data, bytes, error) >= 0;
}

bool PulseOutput::Latency(std::uint64_t* usec, int* error) {
  *error = 0;
  const pa_usec_t latency = pa_simple_get_latency(stream.get(), error);
  if (latency == static_cast<pa_usec_t>(-1)) return false;
  *usec = latency;
  return true;
}

const char* PulseOutput::ErrorText(int error) const {
  return pa_strerror(error);
}
