#ifndef RESIDENT_CLIP_TIMING_H_
#define RESIDENT_CLIP_TIMING_H_

// What an output tells the playback loop about where the stream stands,
// counted in frames of the clip it started last (frame 0 is the first frame
// it wrote with Start; before that frame the counts are negative).

#include <cstdint>

namespace resident {

struct ClipTiming {
  // Frames the server has taken from the stream so far; those cannot be
  // replaced any more.
  std::int64_t read;
  // The first frame that can still be replaced safely: read plus a margin
  // for the time the answer and the next write take.
  std::int64_t splice_from;
  // Every frame below this one has been played out. Never ahead of the truth:
  // an output that cannot tell exactly counts low.
  std::int64_t heard;
  // When the answer was had, on the output's monotonic clock (NowUsec).
  std::uint64_t usec;
  // The latency the output went by for `heard`: how long after being read
  // a frame is played, as the server reports it.
  std::uint64_t latency_usec;
};

enum class TimingStatus {
  kPending,  // asked for, not answered yet (or not asked for)
  kFresh,    // answered; taken once
  kFailed,   // the stream could not tell
};

// Error codes of the playback loop's own, outside the range of every
// server's codes, for failures that no server call reported.
inline constexpr int kErrorNoTiming = 1 << 20;
inline constexpr int kErrorLatencyTooHigh = (1 << 20) + 1;

// The text for one of the loop's own codes; nullptr for any other code.
inline const char* LoopErrorText(int error) {
  switch (error) {
    case kErrorNoTiming:
      return "the sound server did not say within 2 s when the audio was "
             "played";
    case kErrorLatencyTooHigh:
      return "the sound server reports a latency above 2 s";
    default:
      return nullptr;
  }
}

}  // namespace resident

#endif  // RESIDENT_CLIP_TIMING_H_
