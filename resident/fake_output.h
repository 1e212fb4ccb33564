#ifndef RESIDENT_FAKE_OUTPUT_H_
#define RESIDENT_FAKE_OUTPUT_H_

// A stand-in for the sound server's stream, for the playback loop's tests
// and fuzz target: a queue with a read pointer that a clock moves on, a
// write index that Start and Splice move, and a record of every frame the
// read pointer has passed (what a sink's monitor would have recorded). Each
// Wait moves the clock by `step` frames, or less, to the moment a requested
// timing is due or to the Wait's deadline; `on_wait` runs first, on the loop's
// thread, to play the host's part, and when it leaves the wake fd readable (as
// the reader does after a Play or a Stop) the Wait returns at once, the clock
// unmoved. The read pointer moves with the clock while the stream is `reading`.
// Frames are played `delay` frames after they are read. A `silent` stream never
// answers a timing request, as a server that has stopped answering.

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "resident/audio_output.h"
#include "resident/block.h"
#include "resident/clip_timing.h"

namespace resident::test {

struct FakeOutput {
  // Settings.
  std::int64_t step = static_cast<std::int64_t>(kBlockFrames);
  std::int64_t target = 960;  // frames the stream asks to have queued
  std::int64_t delay = 0;     // read → played
  std::int64_t margin = 48;   // splice_from - read
  int fail_write_at = -1;     // index of the write call that fails
  int fail_wait_at = -1;      // index of the Wait call that fails
  bool timing_fails = false;
  bool silent = false;  // timing requests are never answered
  bool reading = true;  // false: the server takes nothing (a suspended sink)
  std::function<void(FakeOutput&)> on_wait;

  // The stream, in frames from its start.
  std::vector<std::int16_t> stream;  // interleaved; index < read: played out
  std::int64_t clock = 0;            // frames of time since the stream began
  std::int64_t read = 0;
  std::int64_t write = 0;
  std::int64_t clip_start = -1;      // where the last Start put its first frame
  std::int64_t underrun_frames = 0;  // read past everything written
  std::int64_t lost_frames = 0;      // written where the reader had passed
  int writes = 0;
  int waits = 0;
  int starts = 0;
  int splices = 0;

  // The pending timing request.
  bool timing_pending = false;
  std::int64_t timing_due = 0;  // on the clock

  bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error) {
    if (waits++ == fail_wait_at) {
      *error = 8;
      return false;
    }
    if (on_wait) on_wait(*this);
    pollfd wake{wake_fd, POLLIN, 0};
    if (poll(&wake, 1, 0) == 1) return true;
    std::int64_t next = clock + step;
    if (timing_pending && !silent && timing_due >= clock) {
      next = std::min(next, timing_due);
    }
    if (deadline_usec != 0) {
      const auto deadline = static_cast<std::int64_t>(
          (deadline_usec * kFrameRate + 999'999) / 1'000'000);
      next = std::min(next, std::max(deadline, clock));
    }
    Advance(next);
    return true;
  }

  std::uint64_t NowUsec() const {
    return static_cast<std::uint64_t>(clock) * 1'000'000 / kFrameRate;
  }

  std::size_t Writable() const {
    const std::int64_t missing = read + target - write;
    return missing > 0 ? static_cast<std::size_t>(missing) * 4 : 0;
  }

  bool Write(const void* data, std::size_t bytes, int* error) {
    if (writes++ == fail_write_at) {
      *error = 7;
      return false;
    }
    Put(write, data, bytes);
    return true;
  }

  bool Start(const void* data, std::size_t bytes, int* error) {
    if (writes++ == fail_write_at) {
      *error = 7;
      return false;
    }
    ++starts;
    clip_start = read;
    Put(read, data, bytes);
    return true;
  }

  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error) {
    if (writes++ == fail_write_at) {
      *error = 7;
      return false;
    }
    ++splices;
    Put(clip_start + static_cast<std::int64_t>(frame), data, bytes);
    return true;
  }

  // Nothing reads on between the answer and the next write: `margin` is all
  // the splice needs.
  void RequestSplice() { RequestTiming(0); }

  void RequestTiming(std::uint64_t after_usec) {
    timing_pending = true;
    timing_due = clock + static_cast<std::int64_t>(
                             (after_usec * kFrameRate + 999'999) / 1'000'000);
  }

  TimingStatus TakeTiming(ClipTiming* timing, int* error) {
    if (!timing_pending || silent || clock < timing_due) {
      return TimingStatus::kPending;
    }
    timing_pending = false;
    if (timing_fails) {
      *error = 9;
      return TimingStatus::kFailed;
    }
    *timing = ClipTiming{read - clip_start, read + margin - clip_start,
                         Heard() - clip_start, NowUsec(),
                         FramesToUsec(static_cast<std::uint64_t>(delay))};
    return TimingStatus::kFresh;
  }

  const char* ErrorText(int error) const {
    return error == 7   ? "write refused"
           : error == 8 ? "connection lost"
           : error == 9 ? "no timing"
                        : "OK";
  }

  // Frames played out so far.
  std::int64_t Heard() const { return std::max<std::int64_t>(0, read - delay); }

  // Frame `frame` of the stream (left, right), as read; 0 where nothing was.
  std::int16_t Sample(std::int64_t frame, int channel) const {
    const std::size_t i =
        static_cast<std::size_t>(frame) * 2 + static_cast<std::size_t>(channel);
    return i < stream.size() ? stream[i] : 0;
  }

  // The samples read from frame `from` up to frame `to`.
  std::vector<std::int16_t> Played(std::int64_t from, std::int64_t to) const {
    std::vector<std::int16_t> out;
    for (std::int64_t f = from; f < to; ++f) {
      out.push_back(Sample(f, 0));
      out.push_back(Sample(f, 1));
    }
    return out;
  }

 private:
  void Put(std::int64_t at, const void* data, std::size_t bytes) {
    const auto* samples = static_cast<const std::int16_t*>(data);
    const auto frames = static_cast<std::int64_t>(bytes / 4);
    if (stream.size() < static_cast<std::size_t>(at + frames) * 2) {
      stream.resize(static_cast<std::size_t>(at + frames) * 2, 0);
    }
    for (std::int64_t f = 0; f < frames; ++f) {
      if (at + f < read) {  // the reader has passed: dropped, as a server does
        ++lost_frames;
        continue;
      }
      stream[static_cast<std::size_t>(at + f) * 2] = samples[2 * f];
      stream[static_cast<std::size_t>(at + f) * 2 + 1] = samples[2 * f + 1];
    }
    write = at + frames;
  }

  void Advance(std::int64_t clock_to) {
    const std::int64_t to = reading ? read + clock_to - clock : read;
    clock = clock_to;
    if (to > write) underrun_frames += to - std::max(read, write);
    if (stream.size() < static_cast<std::size_t>(to) * 2) {
      stream.resize(static_cast<std::size_t>(to) * 2, 0);
    }
    read = to;
  }
};

static_assert(AudioOutput<FakeOutput>);

}  // namespace resident::test

#endif  // RESIDENT_FAKE_OUTPUT_H_
