#ifndef RESIDENT_LOOP_H_
#define RESIDENT_LOOP_H_

// The resident mode's main loop, written against any AudioOutput
// (audio_output.h).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "resident/audio_output.h"
#include "resident/block.h"
#include "resident/clip_timing.h"
#include "resident/events.h"
#include "resident/reader.h"
#include "resident/state.h"

namespace resident {

// Writes the fade of the active clip where the stream can still take it,
// by `timing`: spliced over the clip audio already queued from
// timing.splice_from on, with silence over the rest of it, or appended when
// none of the clip is queued there. *fill says where the clip now ends.
template <AudioOutput Output>
bool SpliceFade(Output& output, State& state, const ClipTiming& timing,
                BlockFill* fill, int* error) {
  std::array<std::int16_t, kBlockSamples> block{};
  std::size_t at = 0;
  std::size_t written = 0;
  *fill = state.RewindToFade(timing.splice_from, block.data(), &at, &written);
  *error = 0;
  if (at == written) return output.Write(block.data(), kBlockBytes, error);
  if (!output.Splice(at, block.data(), kBlockBytes, error)) return false;
  // Clip audio queued past the spliced block must not play.
  block.fill(0);
  for (std::size_t covered = at + kBlockFrames; covered < written;
       covered += kBlockFrames) {
    if (!output.Write(block.data(), kBlockBytes, error)) return false;
  }
  return true;
}

// Keeps `output` fed with silence until state.quit is seen, and plays the
// active clip once a Play has been accepted: its first blocks replace the
// silence queued at the stream's read pointer, the rest is appended as the
// stream asks. A Stop splices the fade into what is queued, at the first
// frame the stream can still replace. Once the clip's last audible frame has
// been played, by the stream's own timing, it resets the state and queues
// "completed" on `events` (never waiting for the host to read it).
// Returns 0 when it saw quit: at once while idle, playing or placing a fade;
// a clip whose audio is all written completes first, if the stream says it
// was played within kMaxLatencyUsec of the quit. Returns 1, reported on
// `err`, after a failed write or wait, a timing that cannot be had, one
// that reports more than kMaxLatencyUsec of latency, or none in time: a
// Stop's within kMaxLatencyUsec, the first after the clip's audio is all
// written within kMaxLatencyUsec, and the clip played within
// kMaxLatencyUsec of when that first timing said it would be. No wait goes
// without one of these deadlines while a timing is awaited. Touches the
// state only through its operations, so never holds its mutex while it
// calls the output; allocates nothing.
template <AudioOutput Output>
int PlayClips(Output& output, State& state, EventQueue& events,
              std::FILE* err) {
  enum class Phase {
    kIdle,      // silence
    kPlaying,   // the clip is being written
    kStopping,  // a Stop came; waiting for the timing that places the fade
    kEnding,    // all of the clip is written; waiting for it to be played
  };
  std::array<std::int16_t, kStartBlocks * kBlockSamples> start;
  std::array<std::int16_t, kBlockSamples> block;
  const std::array<std::int16_t, kBlockSamples> silence{};
  Phase phase = Phase::kIdle;
  BlockFill clip{};    // the clip playing; clip.end once it is finished
  bool faded = false;  // the clip's fade is written
  // kStopping, kEnding: the timing awaited is late from then on.
  std::uint64_t give_up_usec = 0;
  bool due_known = false;  // kEnding: a timing has said when it is played
  bool quitting = false;   // kEnding: quit seen; return by quit_by_usec
  std::uint64_t quit_by_usec = 0;
  int error = 0;

  auto failed = [&](const char* what) {
    const char* text = LoopErrorText(error);
    std::fprintf(err, "TTS output %s: %s\n", what,
                 text != nullptr ? text : output.ErrorText(error));
    return 1;
  };
  auto finish = [&](const BlockFill& fill) {
    clip = fill;
    phase = Phase::kEnding;
    due_known = false;
    give_up_usec = output.NowUsec() + kMaxLatencyUsec;
    output.RequestTiming(0);
  };

  for (;;) {
    state.wakeup.Clear();
    if (state.quit) {
      if (phase != Phase::kEnding) return 0;
      if (!quitting) {
        quitting = true;
        quit_by_usec = output.NowUsec() + kMaxLatencyUsec;
      }
    }

    // A Play or a Stop since the last look.
    if (phase == Phase::kIdle) {
      start.fill(0);
      bool fade = false;
      const BlockFill fill = state.TakeStart(start.data(), kStartBlocks, &fade);
      if (fill.id != 0) {
        error = 0;
        if (!output.Start(start.data(), sizeof start, &error)) {
          return failed("write");
        }
        clip = fill;
        faded = fade;
        phase = Phase::kPlaying;
        if (fill.finished) finish(fill);
      }
    } else if (phase != Phase::kStopping && !faded) {
      // Until its last frame has been played, a clip can still be stopped.
      if (state.StopRequested()) {
        phase = Phase::kStopping;
        give_up_usec = output.NowUsec() + kMaxLatencyUsec;
        output.RequestSplice();
      }
    }

    if (phase == Phase::kStopping || phase == Phase::kEnding) {
      ClipTiming timing{};
      error = 0;
      switch (output.TakeTiming(&timing, &error)) {
        case TimingStatus::kFailed:
          if (error == 0) error = kErrorNoTiming;  // never "OK"
          return failed("latency unavailable");
        case TimingStatus::kPending:
          break;
        case TimingStatus::kFresh: {
          if (timing.latency_usec > kMaxLatencyUsec) {
            error = kErrorLatencyTooHigh;
            return failed("latency unavailable");
          }
          if (phase == Phase::kStopping) {
            BlockFill fill{};
            if (!SpliceFade(output, state, timing, &fill, &error)) {
              return failed("write");
            }
            faded = true;
            finish(fill);
            break;
          }
          const std::int64_t left =
              static_cast<std::int64_t>(clip.end) - timing.heard;
          if (left <= 0) {
            state.Complete(events);
            phase = Phase::kIdle;
            quitting = false;
            continue;  // quit, or a Play that came meanwhile
          }
          const std::uint64_t wait =
              FramesToUsec(static_cast<std::uint64_t>(left));
          if (!due_known) {
            due_known = true;
            give_up_usec = timing.usec + wait + kMaxLatencyUsec;
          }
          // A stream that has stopped playing is not asked more often.
          output.RequestTiming(std::max(wait, kMinTimingUsec));
          break;
        }
      }
    }

    // What the stream asks for: the clip while it plays, silence otherwise.
    // While a Stop waits for its timing the clip goes on; the fade replaces
    // it from the right frame.
    while (output.Writable() >= kBlockBytes) {
      const std::int16_t* data = silence.data();
      if (phase == Phase::kPlaying || phase == Phase::kStopping) {
        block.fill(0);
        const BlockFill fill = state.TakeFrames(block.data());
        data = block.data();
        if (fill.finished && phase == Phase::kPlaying) finish(fill);
      }
      error = 0;
      if (!output.Write(data, kBlockBytes, &error)) return failed("write");
    }

    // Waiting for a timing: never past the moment it is given up on.
    std::uint64_t deadline = 0;
    if (phase == Phase::kStopping || phase == Phase::kEnding) {
      deadline = give_up_usec;
      if (quitting) deadline = std::min(deadline, quit_by_usec);
      if (output.NowUsec() >= deadline) {
        if (quitting) return 0;
        error = kErrorNoTiming;
        return failed("latency unavailable");
      }
    }
    error = 0;
    if (!output.Wait(state.wakeup.fd, deadline, &error)) {
      return failed("write");
    }
  }
}

// How long a run that has ended gives the host to read the events it is
// still owed before the program leaves without them.
inline constexpr int kDrainEventsMsec = 2'000;

// The resident run: creates the shared state and the event queue with
// "ready" first in it, starts the command reader on `in` and the event
// writer on the descriptor `out` in detached threads, and plays until the
// control channel ends (0) or the output fails (1); then waits up to
// kDrainEventsMsec for the queued events to be written. The threads may
// outlive the call; each keeps its own references. A thread that cannot be
// started throws std::system_error before anything is written.
template <AudioOutput Output>
int Run(Output& output, std::FILE* in = stdin, int out = STDOUT_FILENO,
        std::FILE* err = stderr) {
  auto state = std::make_shared<State>();
  auto events = std::make_shared<EventQueue>();
  events->Push("ready", 0, 0);  // ahead of any answer to the host's frames
  std::thread(Commands, state, events, in).detach();
  std::thread(WriteEvents, events, out).detach();
  const int status = PlayClips(output, *state, *events, err);
  events->Drain(kDrainEventsMsec);
  events->Close();
  return status;
}

}  // namespace resident

#endif  // RESIDENT_LOOP_H_
