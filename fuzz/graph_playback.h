#ifndef FUZZ_GRAPH_PLAYBACK_H_
#define FUZZ_GRAPH_PLAYBACK_H_

// The playback fuzzer's second stream model: the same input drives the real
// reader and the playback loop on a stream that a graph pulls a cycle at a
// time (resident/fake_graph_output.h, over the real GraphStream). The
// header's bytes choose the latency past the graph (n * 350 frames, up to
// 1.86 s) and the cycle (64 to 2048 frames); frames reach the reader as in
// the first model, after (byte & 0x0f) waits, at the next write with bit
// 0x10; of the stream's records only "the next write fails" applies.
//
// Checks, against what the graph took: every accepted Play's clip starts at
// the cycle after its Play and runs unaltered up to its fade, the fade from
// the first frame the graph had not taken when the Stop's timing came,
// silence around clips. Every clip completes exactly once, after its last
// audible frame has been played and within two cycles of it, unless a write
// failed or the channel ended first; the run returns 0, or 1 with the write
// failure's message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/checks.h"
#include "fuzz/frame_model.h"
#include "fuzz/stream_records.h"
#include "resident/block.h"
#include "resident/fake_graph_output.h"
#include "resident/loop.h"
#include "resident/reader.h"
#include "resident/state.h"

namespace fuzz {

class GraphSession {
 public:
  GraphSession(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), pos_(records::kStreamBytes) {
    output_.delay = data[0] * 350;
    output_.cycle = std::int64_t{64} << (data[3] % 6);  // 64 to 2048
    output_.on_wait = [this](resident::test::FakeGraphOutput&) { OnWait(); };
  }

  void Run() {
    Deliver(false);
    char* text = nullptr;
    std::size_t text_size = 0;
    std::FILE* errors = open_memstream(&text, &text_size);
    const int status =
        resident::PlayClips(*this, state_, events_.queue(), errors);
    std::fclose(errors);
    const std::string error_text(text, text_size);
    std::free(text);
    TakeEvents();
    const std::string want =
        write_failed_ ? "TTS output write: write refused\n" : "";
    FUZZ_CHECK(error_text == want, "stderr: got \"" + error_text + "\"");
    FUZZ_CHECK(status == (write_failed_ ? 1 : 0),
               "status " + std::to_string(status));
    for (std::size_t i = 0; i + 1 < clips_.size(); ++i) {
      FUZZ_CHECK(clips_[i].completed,
                 "clip " + std::to_string(clips_[i].id) + " never completed");
    }
    CheckSink();
  }

  // The output the loop drives: the fake graph, watched.
  bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error) {
    TakeEvents();
    ++waits_since_write_;
    const bool ok = output_.Wait(wake_fd, deadline_usec, error);
    notified_ = false;  // the loop's next pass clears the wake
    return ok;
  }
  std::uint64_t NowUsec() const { return output_.NowUsec(); }
  std::size_t Writable() const { return output_.Writable(); }
  bool Write(const void* data, std::size_t bytes, int* error) {
    waits_since_write_ = 0;
    Deliver(true);
    return Written(output_.Write(data, bytes, error));
  }
  bool Start(const void* data, std::size_t bytes, int* error) {
    Clip* clip = Playing();
    FUZZ_CHECK(clip != nullptr && clip->start < 0,
               "a Start with no Play waiting for it");
    FUZZ_CHECK(output_.Frames() == clip->sink_at_play,
               "a clip starts cycles after its Play");
    clip->start = output_.Frames();
    if (clip->stopped) clip->fade = 0;  // the Stop came first
    Deliver(true);
    return Written(output_.Start(data, bytes, error));
  }
  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error) {
    const Clip* clip = Playing();
    FUZZ_CHECK(
        clip != nullptr && static_cast<std::int64_t>(frame) == clip->fade,
        "the fade spliced at clip frame " + std::to_string(frame));
    Deliver(true);
    return Written(output_.Splice(frame, data, bytes, error));
  }
  void RequestTiming(std::uint64_t after_usec) {
    splice_asked_ = false;
    output_.RequestTiming(after_usec);
  }
  void RequestSplice() {
    splice_asked_ = true;
    output_.RequestSplice();
  }
  resident::TimingStatus TakeTiming(resident::ClipTiming* timing, int* error) {
    const auto status = output_.TakeTiming(timing, error);
    Clip* clip = Playing();
    if (status == resident::TimingStatus::kFresh && splice_asked_ &&
        clip != nullptr && clip->fade < 0) {
      // The fade goes where the graph stands: nothing it took is replaced.
      clip->fade = std::min(output_.Frames() - clip->start, clip->frames);
      FUZZ_CHECK(timing->splice_from == output_.Frames() - clip->start,
                 "a splice's timing is not where the graph stands");
    }
    return status;
  }
  const char* ErrorText(int error) const { return output_.ErrorText(error); }

 private:
  struct Clip {
    std::uint32_t id;
    const std::uint8_t* pcm;
    std::int64_t frames;
    std::int64_t sink_at_play;
    std::int64_t start = -1;
    std::int64_t fade = -1;
    bool stopped = false;  // a Stop for it reached the reader
    bool completed = false;

    std::int64_t End() const {
      return fade < 0
                 ? frames
                 : std::min(frames, fade + std::int64_t{resident::kFadeFrames});
    }
    std::int16_t Heard(std::int64_t f, int channel) const {
      if (f >= End()) return 0;
      const std::int16_t sample = Le16(pcm + f * 4 + channel * 2);
      if (fade < 0 || f < fade) return sample;
      return static_cast<std::int16_t>(
          sample *
          resident::FadeGain(static_cast<std::size_t>(f - fade), true));
    }
  };

  Clip* Playing() {
    return clips_.empty() || clips_.back().completed ? nullptr : &clips_.back();
  }

  bool Written(bool ok) {
    if (!ok) write_failed_ = true;
    return ok;
  }

  void OnWait() {
    TakeEvents();
    Deliver(false);
  }

  // "completed" for the clip playing, once its last audible frame is heard.
  void TakeEvents() {
    const std::string fresh = events_.Take();
    if (fresh.empty()) return;
    Clip* clip = Playing();
    FUZZ_CHECK(clip != nullptr && fresh == EventLine("completed", clip->id, 0),
               "the loop wrote \"" + fresh + "\"");
    const std::int64_t heard = output_.Heard() - clip->start;
    FUZZ_CHECK(heard >= clip->End(),
               "clip " + std::to_string(clip->id) + " completed at " +
                   std::to_string(heard) + " frames heard of " +
                   std::to_string(clip->End()));
    FUZZ_CHECK(heard <= clip->End() + 2 * output_.cycle + 48,
               "clip " + std::to_string(clip->id) + " completed late, at " +
                   std::to_string(heard) + " frames heard of " +
                   std::to_string(clip->End()));
    clip->completed = true;
    model_.Complete();
  }

  // The frames due now reach the reader; with the input used up, the host
  // ends the channel once no clip plays, or after 4 s of the graph's time.
  void Deliver(bool at_write) {
    while (!state_.quit) {
      if (!next_) {
        while (pos_ < size_ && data_[pos_] >= records::kFailWrite) {
          if (data_[pos_] == records::kFailWrite) {
            output_.fail_write_at = output_.writes;
          }
          pos_ += records::TakesArgument(data_[pos_]) ? 2 : 1;
        }
        if (pos_ >= size_) {
          if (at_write) return;
          if (used_up_ns_ < 0) used_up_ns_ = output_.now_ns;
          if (model_.active_id != 0 &&
              output_.now_ns - used_up_ns_ < 4'000'000'000) {
            return;
          }
          state_.quit = true;
          state_.wakeup.Notify();
          return;
        }
        const std::uint8_t record = data_[pos_++];
        next_ = NextFrame(data_ + pos_, size_ - pos_);
        pos_ += next_->available;
        waits_left_ = record & 0x0f;
        at_write_ = (record & 0x10) != 0;
      }
      if (waits_left_ > 0) {
        if (!at_write) --waits_left_;
        return;
      }
      // A frame meant for a write comes at a wait only once the loop has
      // stopped writing; one meant for a wait never comes at a write.
      if (at_write_ && !at_write && waits_since_write_ < 3) return;
      if (!at_write_ && at_write) return;
      Apply(*next_);
      next_.reset();
    }
  }

  void Apply(const Frame& frame) {
    std::FILE* in =
        fmemopen(const_cast<std::uint8_t*>(frame.start), frame.available, "rb");
    FUZZ_CHECK(in != nullptr, "fmemopen failed");
    resident::ReadCommands(in, events_.queue(), state_);
    std::fclose(in);
    if (frame.ends_channel()) {
      events_.Expect("");
      return;
    }
    state_.quit = false;  // the channel goes on
    const std::uint32_t was_active = model_.active_id;
    events_.Expect(model_.Apply(frame));
    if (was_active == 0 && model_.active_id != 0) {
      clips_.push_back(Clip{model_.active_id, model_.clip,
                            static_cast<std::int64_t>(model_.clip_frames),
                            output_.Frames()});
    }
    if (Clip* clip = Playing();
        clip != nullptr && frame.kind == Kind::kStop && model_.fade_out) {
      clip->stopped = true;
    }
    if (frame.kind != Kind::kPlay && frame.kind != Kind::kStop && !notified_) {
      state_.wakeup.Clear();
    } else {
      notified_ = true;
    }
  }

  // Every frame the graph took against the clips as they must be heard.
  void CheckSink() const {
    std::size_t next = 0;
    const Clip* clip = nullptr;
    for (std::int64_t f = 0; f < output_.Frames(); ++f) {
      while (next < clips_.size() && clips_[next].start >= 0 &&
             clips_[next].start <= f) {
        clip = &clips_[next++];
      }
      for (int channel = 0; channel < 2; ++channel) {
        const std::int16_t want =
            clip != nullptr ? clip->Heard(f - clip->start, channel) : 0;
        const std::int16_t got =
            output_.sink[static_cast<std::size_t>(f * 2 + channel)];
        FUZZ_CHECK(got == want, "sink frame " + std::to_string(f) + " is " +
                                    std::to_string(got) + ", want " +
                                    std::to_string(want));
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  resident::test::FakeGraphOutput output_;
  resident::State state_;
  ReaderModel model_;
  EventLog events_;
  std::optional<Frame> next_;
  int waits_left_ = 0;
  bool at_write_ = false;
  bool notified_ = false;
  bool splice_asked_ = false;
  bool write_failed_ = false;
  int waits_since_write_ = 0;
  std::int64_t used_up_ns_ = -1;
  std::vector<Clip> clips_;
};

}  // namespace fuzz

#endif  // FUZZ_GRAPH_PLAYBACK_H_
