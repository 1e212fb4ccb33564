// announcement-resident: a resident player for announcement clips.
//
//   announcement-resident --resident-protocol   prints the protocol identifier
//   announcement-resident --resident            plays what the host sends
//
// Any other command line exits with status 2 and prints nothing.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "output/pipewire_output.h"
#include "output/pulse_output.h"
#include "resident/audio_output.h"
#include "resident/loop.h"
#include "resident/protocol.h"

namespace {

static_assert(resident::AudioOutput<PipeWireOutput>);
static_assert(resident::AudioOutput<PulseOutput>);

template <class Output>
int Play(Output& output) {
  try {
    return resident::Run(output);
  } catch (const std::exception& e) {
    // Only the standard library throws (no memory, no thread); the stream is
    // still closed on the way out.
    std::fprintf(stderr, "announcement-resident: %s\n", e.what());
    return 1;
  }
}

int RunResident() {
  // A host that closed our standard output must make event writes fail,
  // not kill the player.
  std::signal(SIGPIPE, SIG_IGN);

  // PipeWire natively where its daemon plays audio; PulseAudio (or
  // PipeWire's PulseAudio server) everywhere else.
  int error = 0;
  {
    PipeWireOutput output;
    if (output.Open(&error)) return Play(output);
    if (output.Reachable()) {
      std::fprintf(stderr, "TTS output open: %s\n", output.ErrorText(error));
      return 1;
    }
  }
  PulseOutput output;
  if (!output.Open(&error)) {
    std::fprintf(stderr, "TTS output open: %s\n", output.ErrorText(error));
    return 1;
  }
  return Play(output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "--resident-protocol") == 0) {
    std::printf("%s\n", resident::kProtocolId);
    return 0;
  }
  if (std::strcmp(argv[1], "--resident") == 0) return RunResident();
  return 2;
}
