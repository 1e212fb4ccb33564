#ifndef RESIDENT_AUDIO_OUTPUT_H_
#define RESIDENT_AUDIO_OUTPUT_H_

// What the playback loop needs from an audio output: one stream kept
// running, and these operations, all called on the loop's thread.
//
//   bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error);
//     Blocks until the stream asks for audio, a requested timing arrives,
//     `wake_fd` is readable or, when deadline_usec is not 0, NowUsec
//     reaches it. False when the stream has failed.
//   std::uint64_t NowUsec();
//     The output's monotonic clock, the one ClipTiming::usec is read on.
//   std::size_t Writable();
//     Bytes the stream asks for now.
//   bool Write(const void* data, std::size_t bytes, int* error);
//     Appends to what is queued.
//   bool Start(const void* data, std::size_t bytes, int* error);
//     Writes at the stream's read pointer, replacing what is queued there, so
//     the first frame written is the next one played. It becomes frame 0 of
//     the clip that ClipTiming counts in.
//   bool Splice(std::size_t frame, const void* data, std::size_t bytes,
//               int* error);
//     Replaces what was written from clip frame `frame` on (at least a
//     timing's splice_from, at most what was written); writing goes on after
//     the spliced data.
//   void RequestTiming(std::uint64_t after_usec);
//     Asks for a ClipTiming taken `after_usec` from now (or later, up to the
//     moment `heard` next moves: nothing is learnt in between); a request
//     not yet answered is dropped.
//   void RequestSplice();
//     Asks for a ClipTiming at once, for a Splice or a Write to follow: from
//     the answer until that call the stream plays nothing from splice_from
//     on (silence, if it has to wait), so the splice is never too late.
//   TimingStatus TakeTiming(ClipTiming* timing, int* error);
//     kFresh once the requested timing has arrived, with *timing; kFailed
//     with *error when it cannot be had; kPending otherwise.
//   const char* ErrorText(int error) const;
//     The text for a code that one of the calls above left in *error.
//
// Failed writes and waits leave the server's code in *error. The loop has
// codes of its own (clip_timing.h) for a timing that does not come in time
// and for a latency above the limit.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "resident/clip_timing.h"

namespace resident {

template <class Output>
concept AudioOutput = requires(Output& output, const Output& const_output,
                               int fd, std::uint64_t usec, int* error,
                               const void* data, std::size_t bytes,
                               ClipTiming* timing) {
  { output.Wait(fd, usec, error) } -> std::same_as<bool>;
  { output.NowUsec() } -> std::same_as<std::uint64_t>;
  { output.Writable() } -> std::same_as<std::size_t>;
  { output.Write(data, bytes, error) } -> std::same_as<bool>;
  { output.Start(data, bytes, error) } -> std::same_as<bool>;
  { output.Splice(bytes, data, bytes, error) } -> std::same_as<bool>;
  { output.RequestTiming(usec) } -> std::same_as<void>;
  { output.RequestSplice() } -> std::same_as<void>;
  { output.TakeTiming(timing, error) } -> std::same_as<TimingStatus>;
  { const_output.ErrorText(*error) } -> std::same_as<const char*>;
};

}  // namespace resident

#endif  // RESIDENT_AUDIO_OUTPUT_H_
