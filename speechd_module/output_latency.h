#ifndef SPEECHD_MODULE_OUTPUT_LATENCY_H_
#define SPEECHD_MODULE_OUTPUT_LATENCY_H_

// From a Play to the clip's first frame at the sink, as the session times
// marks and pause points by it (SessionOptions::output_latency). The player
// says nothing of when a clip starts to sound, and its protocol stays as it
// is, so the module takes the most this has been measured to take on the
// sound server the player will play to (docs/performance.md): a mark is
// then written a little after its word starts, never before.
//
// The player plays to PipeWire natively where a PipeWire daemon answers on
// its socket, and through PulseAudio's protocol everywhere else; the module
// looks the same way. A daemon that carries no audio sends the player to
// PulseAudio while the module takes PipeWire's figure: marks a few
// milliseconds late there, never early.

#include <chrono>
#include <string>

namespace speechd {

// Play -> sound on PulseAudio (pipewire-pulse included): 0.4 ms at the
// median, 0.8 ms at p95.
inline constexpr std::chrono::microseconds kPulseOutputLatency{1000};
// On native PipeWire the clip starts with the graph's next 5.3 ms cycle:
// 2.4 ms at the median, 5.1 ms at p95, 5.5 ms at most.
inline constexpr std::chrono::microseconds kPipeWireOutputLatency{6000};

// The PipeWire socket the player would connect to, from the values of
// PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR and XDG_RUNTIME_DIR (null: unset),
// as libpipewire picks it; empty when there is none to look at.
std::string PipeWireSocket(const char* remote, const char* runtime_dir,
                           const char* xdg_runtime_dir);

// kPipeWireOutputLatency when something listens on `socket`, else
// kPulseOutputLatency.
std::chrono::microseconds OutputLatencyFor(const std::string& socket);

}  // namespace speechd

#endif  // SPEECHD_MODULE_OUTPUT_LATENCY_H_
