#ifndef RESIDENT_LOOP_H_
#define RESIDENT_LOOP_H_

// The resident mode's main loop, written against any AudioOutput
// (audio_output.h).

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "resident/audio_output.h"
#include "resident/block.h"
#include "resident/clip_timing.h"
#include "resident/ending_thread.h"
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

// Where the playback loop is with the active clip.
enum class PlayPhase {
  kIdle,      // silence
  kPlaying,   // the clip is being written
  kStopping,  // a Stop came; waiting for the timing that places the fade
  kEnding,    // all of the clip is written; waiting for it to be played
};

// What the playback loop keeps between its steps.
struct PlayProgress {
  PlayPhase phase = PlayPhase::kIdle;
  BlockFill clip{};    // the clip playing; clip.end once it is finished
  bool faded = false;  // the clip's fade is written
  // kStopping, kEnding: the timing awaited is late from then on.
  std::uint64_t give_up_usec = 0;
  bool due_known = false;  // kEnding: a timing has said when it is played
  bool quitting = false;   // kEnding: quit seen; return by quit_by_usec
  std::uint64_t quit_by_usec = 0;

  bool AwaitsTiming() const {
    return phase == PlayPhase::kStopping || phase == PlayPhase::kEnding;
  }
};

// What the playback loop does once one of its steps is over.
enum class Next {
  kGoOn,          // on to the next step
  kLookAgain,     // the clip completed: quit and a new Play come first
  kQuit,          // return 0
  kWriteFailed,   // return 1 after "write" and the text for the error
  kTimingFailed,  // return 1 after "latency unavailable" and the text
};

// Prints the failure of `what` with the text for `error` on `err`; returns
// the run's status, 1.
template <AudioOutput Output>
int ReportFailure(const Output& output, const char* what, int error,
                  std::FILE* err) {
  const char* text = LoopErrorText(error);
  std::fprintf(err, "TTS output %s: %s\n", what,
               text != nullptr ? text : output.ErrorText(error));
  return 1;
}

// Quit ends the run at once, except while a clip whose audio is all written
// plays out: that one may still complete within kMaxLatencyUsec of the
// first quit seen. False when the run ends now.
template <AudioOutput Output>
bool HoldQuitForEnding(Output& output, PlayProgress& progress) {
  if (progress.phase != PlayPhase::kEnding) return false;
  if (!progress.quitting) {
    progress.quitting = true;
    progress.quit_by_usec = output.NowUsec() + kMaxLatencyUsec;
  }
  return true;
}

// All of the clip is written, its fade included if it has one: from here the
// loop waits for it to be played, by timings asked for from now on.
template <AudioOutput Output>
void EndWriting(Output& output, PlayProgress& progress, const BlockFill& fill) {
  progress.clip = fill;
  progress.phase = PlayPhase::kEnding;
  progress.due_known = false;
  progress.give_up_usec = output.NowUsec() + kMaxLatencyUsec;
  output.RequestTiming(0);
}

// Starts an accepted Play, if there is one: its first blocks replace the
// silence at the stream's read pointer.
template <AudioOutput Output>
Next StartClip(Output& output, State& state, PlayProgress& progress,
               int* error) {
  std::array<std::int16_t, kStartBlocks * kBlockSamples> start{};
  bool fade = false;
  const BlockFill fill = state.TakeStart(start.data(), kStartBlocks, &fade);
  if (fill.id == 0) return Next::kGoOn;
  *error = 0;
  if (!output.Start(start.data(), sizeof start, error)) {
    return Next::kWriteFailed;
  }
  progress.clip = fill;
  progress.faded = fade;
  progress.phase = PlayPhase::kPlaying;
  if (fill.finished) EndWriting(output, progress, fill);
  return Next::kGoOn;
}

// A Play or a Stop since the last look. A Stop asks for the timing that says
// where the fade can still go; until it comes the clip goes on.
template <AudioOutput Output>
Next TakeCommands(Output& output, State& state, PlayProgress& progress,
                  int* error) {
  if (progress.phase == PlayPhase::kIdle) {
    return StartClip(output, state, progress, error);
  }
  // Until its last frame has been played, a clip can still be stopped.
  if (progress.phase != PlayPhase::kStopping && !progress.faded &&
      state.StopRequested()) {
    progress.phase = PlayPhase::kStopping;
    progress.give_up_usec = output.NowUsec() + kMaxLatencyUsec;
    output.RequestSplice();
  }
  return Next::kGoOn;
}

// A Stop's timing has come: the fade goes where the stream can still take
// it, and the loop waits for it to be played.
template <AudioOutput Output>
Next PlaceFade(Output& output, State& state, const ClipTiming& timing,
               PlayProgress& progress, int* error) {
  BlockFill fill{};
  if (!SpliceFade(output, state, timing, &fill, error)) {
    return Next::kWriteFailed;
  }
  progress.faded = true;
  EndWriting(output, progress, fill);
  return Next::kGoOn;
}

// The clip is all written: completes it once `timing` says its last audible
// frame has been played. Until then the next timing is asked for when it
// should be played; the first one fixes the deadline for that.
template <AudioOutput Output>
Next CompleteOncePlayed(Output& output, State& state, EventQueue& events,
                        const ClipTiming& timing, PlayProgress& progress) {
  const std::int64_t left =
      static_cast<std::int64_t>(progress.clip.end) - timing.heard;
  if (left <= 0) {
    state.Complete(events);
    progress.phase = PlayPhase::kIdle;
    progress.quitting = false;
    return Next::kLookAgain;  // quit, or a Play that came meanwhile
  }
  const std::uint64_t wait = FramesToUsec(static_cast<std::uint64_t>(left));
  if (!progress.due_known) {
    progress.due_known = true;
    progress.give_up_usec = timing.usec + wait + kMaxLatencyUsec;
  }
  // A stream that has stopped playing is not asked more often.
  output.RequestTiming(std::max(wait, kMinTimingUsec));
  return Next::kGoOn;
}

// Acts on the timing awaited, if it has come: one that reports too much
// latency, or none that can be had, ends the run.
template <AudioOutput Output>
Next ActOnTiming(Output& output, State& state, EventQueue& events,
                 PlayProgress& progress, int* error) {
  ClipTiming timing{};
  *error = 0;
  switch (output.TakeTiming(&timing, error)) {
    case TimingStatus::kFailed:
      if (*error == 0) *error = kErrorNoTiming;  // never "OK"
      return Next::kTimingFailed;
    case TimingStatus::kPending:
      return Next::kGoOn;
    case TimingStatus::kFresh:
      break;
  }
  if (timing.latency_usec > kMaxLatencyUsec) {
    *error = kErrorLatencyTooHigh;
    return Next::kTimingFailed;
  }
  if (progress.phase == PlayPhase::kStopping) {
    return PlaceFade(output, state, timing, progress, error);
  }
  return CompleteOncePlayed(output, state, events, timing, progress);
}

// What the stream asks for: the clip while it plays, silence otherwise.
// While a Stop waits for its timing the clip goes on; the fade replaces it
// from the right frame.
template <AudioOutput Output>
Next FeedStream(Output& output, State& state, PlayProgress& progress,
                int* error) {
  static constexpr std::array<std::int16_t, kBlockSamples> kSilence{};
  std::array<std::int16_t, kBlockSamples> block;
  while (output.Writable() >= kBlockBytes) {
    const std::int16_t* data = kSilence.data();
    if (progress.phase == PlayPhase::kPlaying ||
        progress.phase == PlayPhase::kStopping) {
      block.fill(0);
      const BlockFill fill = state.TakeFrames(block.data());
      data = block.data();
      if (fill.finished && progress.phase == PlayPhase::kPlaying) {
        EndWriting(output, progress, fill);
      }
    }
    *error = 0;
    if (!output.Write(data, kBlockBytes, error)) return Next::kWriteFailed;
  }
  return Next::kGoOn;
}

// Waits for the stream, a command or a timing. Waiting for a timing: never
// past the moment it is given up on, or the moment a quit ends the run.
template <AudioOutput Output>
Next WaitForWork(Output& output, State& state, const PlayProgress& progress,
                 int* error) {
  std::uint64_t deadline = 0;
  if (progress.AwaitsTiming()) {
    deadline = progress.give_up_usec;
    if (progress.quitting) {
      deadline = std::min(deadline, progress.quit_by_usec);
    }
    if (output.NowUsec() >= deadline) {
      if (progress.quitting) return Next::kQuit;
      *error = kErrorNoTiming;
      return Next::kTimingFailed;
    }
  }
  *error = 0;
  if (!output.Wait(state.wakeup.fd, deadline, error)) {
    return Next::kWriteFailed;
  }
  return Next::kGoOn;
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
  PlayProgress progress;
  int error = 0;
  for (;;) {
    state.wakeup.Clear();
    if (state.quit && !HoldQuitForEnding(output, progress)) return 0;
    Next next = TakeCommands(output, state, progress, &error);
    if (next == Next::kGoOn && progress.AwaitsTiming()) {
      next = ActOnTiming(output, state, events, progress, &error);
    }
    if (next == Next::kGoOn) {
      next = FeedStream(output, state, progress, &error);
    }
    if (next == Next::kGoOn) {
      next = WaitForWork(output, state, progress, &error);
    }
    switch (next) {
      case Next::kGoOn:
      case Next::kLookAgain:
        break;
      case Next::kQuit:
        return 0;
      case Next::kWriteFailed:
        return ReportFailure(output, "write", error, err);
      case Next::kTimingFailed:
        return ReportFailure(output, "latency unavailable", error, err);
    }
  }
}

// How long a run that has ended gives the host to read the events it is
// still owed before the program leaves without them.
inline constexpr int kDrainEventsMsec = 2'000;
// How long it then gives the reader and the writer to end, so that they
// are joined; one still waiting on the host is left to itself.
inline constexpr std::chrono::milliseconds kThreadEnd{100};

// The resident run: creates the shared state and the event queue with
// "ready" first in it, starts the command reader on `in` and the event
// writer on the descriptor `out` on threads of their own, and plays until
// the control channel ends (0) or the output fails (1); then waits up to
// kDrainEventsMsec for the queued events to be written, and joins the
// threads that end within kThreadEnd. A thread still waiting on the host
// may outlive the call; each keeps its own references. A thread that
// cannot be started throws std::system_error before anything is written.
template <AudioOutput Output>
int Run(Output& output, std::FILE* in = stdin, int out = STDOUT_FILENO,
        std::FILE* err = stderr) {
  auto state = std::make_shared<State>();
  auto events = std::make_shared<EventQueue>();
  events->Push("ready", 0, 0);  // ahead of any answer to the host's frames
  EndingThread reader([state, events, in] { Commands(state, events, in); });
  EndingThread writer([events, out] { WriteEvents(events, out); });
  const int status = PlayClips(output, *state, *events, err);
  events->Drain(kDrainEventsMsec);
  events->Close();
  writer.JoinWithin(kThreadEnd);
  reader.JoinWithin(kThreadEnd);
  return status;
}

}  // namespace resident

#endif  // RESIDENT_LOOP_H_
