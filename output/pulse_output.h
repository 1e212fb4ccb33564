#ifndef OUTPUT_PULSE_OUTPUT_H_
#define OUTPUT_PULSE_OUTPUT_H_

// The program's one audio output: a blocking playback stream on the default
// PulseAudio server, into the sink "kestrune_announcement", s16le stereo at
// 48 kHz, with a 20 ms target buffer, 10 ms requests and no pre-buffering.

#include <pulse/simple.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct PaSimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};

struct PulseOutput {
  // Freed (without draining) when the object goes, on every path; null when
  // the open failed.
  std::unique_ptr<pa_simple, PaSimpleFree> stream;

  // Writes one block; returns once the server has taken it, blocking while
  // the stream's buffer is full. False on failure, with the code in *error.
  bool Write(const void* data, std::size_t bytes, int* error);

  // Total latency of the stream in microseconds. False on failure, with the
  // code in *error.
  bool Latency(std::uint64_t* usec, int* error);

  // The server's text for an error code.
  const char* ErrorText(int error) const;
};

// Opens the stream. On failure the returned output's stream is null and
// *error holds the server's code.
PulseOutput OpenPulseOutput(int* error);

#endif  // OUTPUT_PULSE_OUTPUT_H_
