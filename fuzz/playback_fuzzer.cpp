// Interleaves the command reader's frames with the playback loop's calls on
// its output, a fake stream (resident/fake_output.h) whose clock, delay from
// read to played, splice margin, timing answers and failures the input
// chooses. Frames reach the real reader at the loop's waits or amid its
// writes, so commands land anywhere: before a clip starts, while it is
// written, while a Stop waits for its timing, while the loop waits for the
// clip to be played.
//
// Checks, against what the fake stream actually read: every accepted Play's
// clip starts at the read pointer of its Play and runs unaltered up to its
// fade, the fade sample-exact from the first frame the stream could still
// take when the Stop's timing came, silence around clips; nothing lost or run
// dry while the loop keeps the stream fed. Every accepted Play ends in
// exactly one "completed", written once the clip's last audible frame has
// been played and no later than the timing answers allow, unless the channel
// ended or the output failed while it played, or the stream has not played
// it 2 s after it was due. A quit while a clip is played out lets it
// complete within 2 s, or ends the run without it. The loop returns 0 or 1
// exactly when it should, with the right message, and calls nothing after
// that.
//
// Input: four bytes for the stream (delay from read to played, n * 400
// frames; splice margin, n * 8 frames; timing answers n * 0.5 ms late; clock
// step per wait, 16 to 481 frames, never more than the loop keeps queued),
// then records. A record below 0xF0 is a schedule byte and a frame: the frame
// reaches the reader after (byte & 0x0f) waits, at the next wait or, with bit
// 0x10 set, at the next write (at a wait, should the stream stop asking for
// audio). From 0xF0 on, a record changes the stream where the frame before
// it reached the reader (see Control). With the input used up, the host
// closes the channel once the loop is idle and what it queued has been read,
// or 4 s after, whatever the loop is doing.
//
// Each input then runs again on the second stream model, a graph that pulls
// the stream a cycle at a time (fuzz/graph_playback.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/checks.h"
#include "fuzz/frame_model.h"
#include "fuzz/graph_playback.h"
#include "fuzz/stream_records.h"
#include "resident/block.h"
#include "resident/clip_timing.h"
#include "resident/fake_output.h"
#include "resident/loop.h"
#include "resident/protocol.h"
#include "resident/reader.h"
#include "resident/state.h"

namespace {

using resident::TimingStatus;
using namespace fuzz::records;

constexpr std::int64_t kBlockFrames = resident::kBlockFrames;
constexpr std::int64_t kFadeFrames = resident::kFadeFrames;
constexpr std::int64_t kMaxLatencyFrames = static_cast<std::int64_t>(
    resident::kMaxLatencyUsec * resident::kFrameRate / 1'000'000);
constexpr std::int64_t kMinTimingFrames = static_cast<std::int64_t>(
    resident::kMinTimingUsec * resident::kFrameRate / 1'000'000);
constexpr std::int64_t kHostPatience =  // 4 s, in frames
    4 * static_cast<std::int64_t>(resident::kFrameRate);

std::int64_t DelayFrames(std::uint8_t n) { return n * 400; }  // 241: > 2 s
std::int64_t MarginFrames(std::uint8_t n) { return n * 8; }
std::uint64_t LagUsec(std::uint8_t n) { return n * 500ull; }  // 24 frames
std::int64_t StepFrames(std::uint8_t n) { return 16 + n * 465 / 255; }

// One accepted Play, as the host and the stream see it.
struct Clip {
  std::uint32_t id;
  const std::uint8_t* pcm;  // in the input
  std::int64_t frames;
  std::int64_t read_at_play;      // the stream's read pointer at the Play
  std::int64_t start = -1;        // stream frame of its frame 0, once started
  int stop_seen_at = -1;          // the loop's pass that first sees its Stop
  std::int64_t fade = -1;         // clip frame its fade starts at, once written
  std::int64_t ending_from = -1;  // clock once all its audio is written
  std::int64_t due = -1;  // clock it should have been played by, from the
                          // first timing after that
  bool completed = false;

  // The clip frame its audible audio ends before.
  std::int64_t End() const {
    return fade < 0 ? frames : std::min(frames, fade + kFadeFrames);
  }

  // Frame `f` of the clip, channel `channel`, as it must be heard.
  std::int16_t Heard(std::int64_t f, int channel) const {
    if (f >= End()) return 0;
    const std::int16_t sample = fuzz::Le16(pcm + f * 4 + channel * 2);
    if (fade < 0 || f < fade) return sample;
    return static_cast<std::int16_t>(
        sample * resident::FadeGain(static_cast<std::size_t>(f - fade), true));
  }
};

class Session {
 public:
  Session(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), pos_(kStreamBytes) {
    stream_.delay = DelayFrames(data[0]);
    stream_.margin = MarginFrames(data[1]);
    lag_usec_ = LagUsec(data[2]);
    max_lag_frames_ = data[2] * 24;
    stream_.step = StepFrames(data[3]);
  }

  int Run() {
    Deliver(Hook::kBeforeStart);
    if (state_.quit) return_due_ = true;
    pass_ = 1;
    std::FILE* errors = open_memstream(&error_text_, &error_size_);
    const int status =
        resident::PlayClips(*this, state_, events_.queue(), errors);
    std::fclose(errors);
    const std::string error_text(error_text_, error_size_);
    std::free(error_text_);
    Finish(status, error_text);
    return status;
  }

  // The output the loop drives: the fake stream, watched.

  bool Wait(int wake_fd, std::uint64_t deadline_usec, int* error) {
    Observe();
    FUZZ_CHECK(stream_.Writable() < resident::kBlockBytes,
               "the loop waits while the stream asks for " +
                   std::to_string(stream_.Writable()) + " bytes");
    Deliver(Hook::kWait);
    const bool ending = Ending();
    const std::int64_t clock = stream_.clock;
    const std::int64_t read = stream_.read;
    const std::int64_t queued = stream_.write - read;
    const std::int64_t step = stream_.step;
    if (stall_ > 0) stream_.step = stall_;
    const bool ok = stream_.Wait(wake_fd, deadline_usec, error);
    stream_.step = step;
    if (!ok) return Failed("write", *error);

    const std::int64_t moved = stream_.read - read;
    if (stream_.clock > clock) stall_ = 0;  // the wake may cut a wait short
    if (paused_) stream_.delay += moved;
    if (moved > queued) {
      stalled_ = true;
      dry_.emplace_back(std::max(read, stream_.write), stream_.read);
    }
    standing_ = stream_.clock == clock ? standing_ + 1 : 0;
    FUZZ_CHECK(standing_ < 1000, "the loop waits on and on, the clock still");
    if (Clip* clip = Playing(); clip != nullptr && ending) {
      if (clip->ending_from < 0) clip->ending_from = clock;
      const std::int64_t limit =
          4 * (kMaxLatencyFrames + stream_.delay + 3 * max_lag_frames_ +
               2 * kBlockFrames + 6144);
      FUZZ_CHECK(
          stream_.clock - clip->ending_from <= limit,
          "clip " + std::to_string(clip->id) + " neither completes nor fails");
    }
    // The loop's next pass begins: it clears the wake and looks at quit,
    // which ends the run unless the clip's audio is all written.
    ++pass_;
    notified_ = false;
    if (state_.quit && !ending) return_due_ = true;
    if (state_.quit && ending && quit_from_ < 0) quit_from_ = stream_.clock;
    return true;
  }

  // The loop reads its clock to place its deadlines and to find them past:
  // a clip 2 s late to be played, or 2 s since a quit while it played out.
  std::uint64_t NowUsec() {
    if (const Clip* clip = Playing(); clip != nullptr && Ending()) {
      if (clip->due >= 0 &&
          stream_.clock - clip->due - kMaxLatencyFrames >= -1) {
        give_up_allowed_ = true;
      }
      if (quit_from_ >= 0 &&
          stream_.clock - quit_from_ - kMaxLatencyFrames >= -1) {
        quit_return_allowed_ = true;
      }
    }
    return stream_.NowUsec();
  }

  std::size_t Writable() const { return stream_.Writable(); }

  bool Write(const void* data, std::size_t bytes, int* error) {
    Observe();
    last_write_clock_ = stream_.clock;
    FUZZ_CHECK(!splice_due_,
               "the fade was appended where the stream could still take it "
               "at clip frame " +
                   std::to_string(Playing()->fade));
    Deliver(Hook::kWrite);
    return Written(stream_.Write(data, bytes, error), error);
  }

  bool Start(const void* data, std::size_t bytes, int* error) {
    Observe();
    last_write_clock_ = stream_.clock;
    Clip* clip = Playing();
    FUZZ_CHECK(clip != nullptr && clip->start < 0,
               "a Start with no Play waiting for it");
    FUZZ_CHECK(stream_.read == clip->read_at_play,
               "clip " + std::to_string(clip->id) + " starts " +
                   std::to_string(stream_.read - clip->read_at_play) +
                   " frames after its Play");
    clip->start = stream_.read;
    if (StopSeen(*clip)) clip->fade = 0;  // the Stop came first
    Deliver(Hook::kWrite);
    return Written(stream_.Start(data, bytes, error), error);
  }

  bool Splice(std::size_t frame, const void* data, std::size_t bytes,
              int* error) {
    Observe();
    last_write_clock_ = stream_.clock;
    const Clip* clip = Playing();
    FUZZ_CHECK(splice_due_, "a Splice at clip frame " + std::to_string(frame) +
                                " with no Stop's timing to place it");
    FUZZ_CHECK(static_cast<std::int64_t>(frame) == clip->fade,
               "the fade spliced at clip frame " + std::to_string(frame) +
                   ", want " + std::to_string(clip->fade));
    splice_due_ = false;
    Deliver(Hook::kWrite);
    return Written(stream_.Splice(frame, data, bytes, error), error);
  }

  // The fake stream's splice margin keeps what a fade replaces from being
  // played before it comes, so a splice's timing is any other.
  void RequestSplice() { RequestTiming(0); }

  void RequestTiming(std::uint64_t after_usec) {
    Observe();
    request_pass_ = pass_;
    stream_.RequestTiming(after_usec + lag_usec_);
  }

  TimingStatus TakeTiming(resident::ClipTiming* timing, int* error) {
    Observe();
    const TimingStatus status = stream_.TakeTiming(timing, error);
    if (status == TimingStatus::kFailed) {
      Failed("latency unavailable", *error);
    } else if (status == TimingStatus::kFresh) {
      if (timing->latency_usec > resident::kMaxLatencyUsec) {
        Failed("latency unavailable", resident::kErrorLatencyTooHigh);
        return status;
      }
      // The first answer to a request made once the loop saw the Stop places
      // the fade: at the first frame the stream can still take, or after the
      // last one written when that is further on.
      Clip* clip = Playing();
      if (clip != nullptr && clip->fade < 0 && StopSeen(*clip) &&
          request_pass_ >= clip->stop_seen_at) {
        const std::int64_t written =
            std::min(stream_.write - clip->start, clip->frames);
        clip->fade = std::min(timing->splice_from, written);
        clip->ending_from = stream_.clock;
        clip->due = -1;
        splice_due_ = clip->fade < written;
      } else if (clip != nullptr && Ending() && timing->heard < clip->End()) {
        // Not played yet. The first answer says when it should be; 2 s past
        // that the loop gives up (give or take a frame, microseconds being
        // coarser than frames).
        if (clip->due < 0) {
          clip->due = stream_.clock + clip->End() - timing->heard;
        }
        const std::int64_t late = stream_.clock - clip->due - kMaxLatencyFrames;
        if (late >= 2) Failed("latency unavailable", resident::kErrorNoTiming);
        give_up_allowed_ = late >= -1;
      }
    }
    return status;
  }

  const char* ErrorText(int error) const { return stream_.ErrorText(error); }

 private:
  enum class Hook { kBeforeStart, kWait, kWrite };

  Clip* Playing() {
    return clips_.empty() || clips_.back().completed ? nullptr : &clips_.back();
  }

  bool StopSeen(const Clip& clip) const {
    return clip.stop_seen_at >= 0 && clip.stop_seen_at <= pass_;
  }

  // The loop, between passes, is waiting for the clip to be played: all its
  // audio is written, and no Stop it has seen still waits for its fade.
  bool Ending() {
    const Clip* clip = Playing();
    if (clip == nullptr || clip->start < 0) return false;
    if (clip->fade >= 0) return true;
    return !StopSeen(*clip) && stream_.write - clip->start >= clip->frames;
  }

  bool Written(bool ok, int* error) {
    if (!ok) Failed("write", *error);
    return ok;
  }

  bool Failed(const char* what, int error) {
    const char* text = resident::LoopErrorText(error);
    failure_ = std::string("TTS output ") + what + ": " +
               (text != nullptr ? text : stream_.ErrorText(error)) + "\n";
    return false;
  }

  // Every call from the loop starts here: what it wrote to the events since
  // its last call, and whether it may call at all.
  void Observe() {
    give_up_allowed_ = false;
    TakeEvents();
    FUZZ_CHECK(!return_due_, "the loop went on after it should have returned");
    FUZZ_CHECK(failure_.empty(), "the loop went on after " + failure_);
    CheckState();
  }

  // The loop writes nothing but "completed", for the clip playing, once its
  // last audible frame has been played.
  void TakeEvents() {
    const std::string fresh = events_.Take();
    if (fresh.empty()) return;
    Clip* clip = Playing();
    FUZZ_CHECK(
        clip != nullptr && fresh == fuzz::EventLine("completed", clip->id, 0),
        "the loop wrote \"" + fresh + "\"");
    FUZZ_CHECK(Ending(), "clip " + std::to_string(clip->id) +
                             " completed before its audio was all written");
    const std::int64_t heard = stream_.Heard() - clip->start;
    FUZZ_CHECK(heard >= clip->End(),
               "clip " + std::to_string(clip->id) + " completed when " +
                   std::to_string(heard) + " of its frames had been played, " +
                   "want " + std::to_string(clip->End()));
    // A timing asked for when it should end comes at most a frame and its
    // lag late, or the least interval between two timings when only a few
    // frames were left; a Stop and its fade ask twice more.
    FUZZ_CHECK(stalled_ || heard <= clip->End() + 1 + 3 * max_lag_frames_ +
                                        kMinTimingFrames,
               "clip " + std::to_string(clip->id) + " completed late, at " +
                   std::to_string(heard) + " frames played of " +
                   std::to_string(clip->End()));
    clip->completed = true;
    model_.Complete();
    ++pass_;  // it looks at the state again at once
    if (state_.quit) return_due_ = true;
  }

  // The state between any two of the loop's steps, against the host's model;
  // the clip's position is the loop's own.
  void CheckState() {
    resident::Playback playback;
    FUZZ_CHECK(state_.TryCopy(&playback),
               "the state's mutex is held while the loop calls its output");
    model_.position = playback.position;
    fuzz::CheckState(state_, model_);
  }

  // Lets the frames due at this point reach the reader, with the changes to
  // the stream that follow them.
  void Deliver(Hook hook) {
    while (!state_.quit) {
      if (!next_ && !NextRecord()) {
        EndOnceSettled(hook);
        return;
      }
      if (waits_left_ > 0) {
        if (hook == Hook::kWait) --waits_left_;
        return;
      }
      if (at_write_ && hook != Hook::kWrite &&
          (hook != Hook::kWait ||
           stream_.clock - last_write_clock_ < 2 * stream_.target)) {
        return;
      }
      if (!at_write_ && hook == Hook::kWrite) return;
      Apply(*next_);
      next_.reset();
    }
  }

  // Reads records up to the next frame, applying the changes on the way.
  bool NextRecord() {
    while (pos_ < size_) {
      const std::uint8_t record = data_[pos_++];
      if (record < kFailWrite) {
        next_ = fuzz::NextFrame(data_ + pos_, size_ - pos_);
        pos_ += next_->available;
        waits_left_ = record & 0x0f;
        at_write_ = (record & 0x10) != 0;
        return true;
      }
      std::uint8_t n = 0;
      if (TakesArgument(record) && pos_ < size_) n = data_[pos_++];
      switch (record) {
        case kFailWrite:
          stream_.fail_write_at = stream_.writes;
          break;
        case kFailWait:
          stream_.fail_wait_at = stream_.waits;
          break;
        case kFailTiming:
          stream_.timing_fails = true;
          break;
        case kStall:
          stall_ = (n + 1) * 24;
          break;
        case kStep:
          stream_.step = StepFrames(n);
          break;
        case kPause:
          paused_ = true;
          break;
        case kResume:
          paused_ = false;
          break;
        case kLag:
          lag_usec_ = LagUsec(n);
          max_lag_frames_ = std::max<std::int64_t>(max_lag_frames_, n * 24);
          break;
        case kMargin:
          stream_.margin = MarginFrames(n);
          break;
        case kStopReading:
          stream_.reading = false;
          break;
        case kReadAgain:
          stream_.reading = true;
          break;
        default:
          break;
      }
    }
    return false;
  }

  // Input used up: the host closes the channel once the loop is idle and
  // what it queued has been read, or when it has waited long enough.
  void EndOnceSettled(Hook hook) {
    if (hook != Hook::kWait) return;
    if (input_used_up_ < 0) input_used_up_ = stream_.clock;
    if (model_.active_id == 0 && settled_from_ < 0) {
      settled_from_ = stream_.clock;
    }
    const bool settled = settled_from_ >= 0 &&
                         stream_.clock - settled_from_ >= 2 * stream_.target;
    if (!settled && stream_.clock - input_used_up_ < kHostPatience) return;
    state_.quit = true;
    state_.wakeup.Notify();
  }

  // One frame through the real reader, on a stream that holds just it.
  void Apply(const fuzz::Frame& frame) {
    std::FILE* in =
        fmemopen(const_cast<std::uint8_t*>(frame.start), frame.available, "rb");
    FUZZ_CHECK(in != nullptr, "fmemopen failed");
    resident::ReadCommands(in, events_.queue(), state_);
    const long taken = std::ftell(in);
    std::fclose(in);
    FUZZ_CHECK(state_.quit, "the reader returned without raising quit");
    const std::size_t want_taken =
        frame.kind == fuzz::Kind::kEnd && frame.complete() ? fuzz::kHeaderBytes
                                                           : frame.available;
    FUZZ_CHECK(taken == static_cast<long>(want_taken),
               "the reader took " + std::to_string(taken) + " bytes, want " +
                   std::to_string(want_taken));
    if (frame.ends_channel()) {
      events_.Expect("");
    } else {
      state_.quit = false;  // the channel goes on: more frames will come
      const std::uint32_t was_active = model_.active_id;
      events_.Expect(model_.Apply(frame));
      if (was_active == 0 && model_.active_id != 0) {
        clips_.push_back(Clip{model_.active_id, model_.clip,
                              static_cast<std::int64_t>(model_.clip_frames),
                              stream_.read});
      }
      Clip* clip = Playing();
      if (frame.kind == fuzz::Kind::kStop && clip != nullptr &&
          model_.fade_out && clip->stop_seen_at < 0) {
        clip->stop_seen_at = pass_ + 1;
      }
      // The reader wakes the loop for a Play, a Stop or the end, not for a
      // Load; the single-frame stream ended here, which woke it anyway.
      if (frame.kind != fuzz::Kind::kLoad) {
        notified_ = true;
      } else if (!notified_) {
        state_.wakeup.Clear();
      }
    }
    CheckState();
  }

  void Finish(int status, const std::string& errors) {
    TakeEvents();
    if (failure_.empty() && status == 0 && errors.empty() && state_.quit &&
        (give_up_allowed_ || quit_return_allowed_)) {
      return_due_ = true;  // the clip was not played in time after the quit
    }
    if (give_up_allowed_ && failure_.empty() &&
        errors == std::string("TTS output latency unavailable: ") +
                      resident::LoopErrorText(resident::kErrorNoTiming) +
                      "\n") {
      failure_ = errors;
    }
    FUZZ_CHECK(errors == failure_,
               "stderr: got \"" + errors + "\", want \"" + failure_ + "\"");
    FUZZ_CHECK(status == (failure_.empty() ? 0 : 1),
               "status " + std::to_string(status));
    if (failure_.empty()) {
      FUZZ_CHECK(return_due_, state_.quit ? "the loop returned while its clip "
                                            "was still to be played out"
                                          : "the loop returned without quit");
    }
    events_.Expect("");
    // A clip the channel's end or an output failure cut off has no
    // "completed"; every other one has had its one.
    if (const Clip* clip = Playing(); clip != nullptr) {
      FUZZ_CHECK(!failure_.empty() || return_due_,
                 "clip " + std::to_string(clip->id) + " never completed");
    }
    if (!stalled_) {
      FUZZ_CHECK(stream_.underrun_frames == 0,
                 std::to_string(stream_.underrun_frames) +
                     " frames read with nothing written");
      FUZZ_CHECK(stream_.lost_frames == 0,
                 std::to_string(stream_.lost_frames) +
                     " frames written where the stream had read");
    }
    CheckStream();
  }

  // Every frame read, and after a normal end every frame queued, against
  // the clips as they must be heard; frames read dry are left out.
  void CheckStream() {
    const std::int64_t end =
        failure_.empty() ? std::max(stream_.read, stream_.write) : stream_.read;
    std::size_t next_clip = 0;
    const Clip* clip = nullptr;
    std::size_t dry = 0;
    for (std::int64_t f = 0; f < end; ++f) {
      while (dry < dry_.size() && dry_[dry].second <= f) ++dry;
      if (dry < dry_.size() && dry_[dry].first <= f) continue;
      while (next_clip < clips_.size() && clips_[next_clip].start >= 0 &&
             clips_[next_clip].start <= f) {
        clip = &clips_[next_clip++];
      }
      for (int channel = 0; channel < 2; ++channel) {
        const std::int16_t want =
            clip != nullptr ? clip->Heard(f - clip->start, channel) : 0;
        const std::int16_t got = stream_.Sample(f, channel);
        FUZZ_CHECK(
            got == want,
            "stream frame " + std::to_string(f) + " channel " +
                std::to_string(channel) + " is " + std::to_string(got) +
                ", want " + std::to_string(want) +
                (clip != nullptr
                     ? " (clip " + std::to_string(clip->id) + " frame " +
                           std::to_string(f - clip->start) + ", fade at " +
                           std::to_string(clip->fade) + ")"
                     : ""));
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;

  resident::test::FakeOutput stream_;
  std::uint64_t lag_usec_ = 0;
  std::int64_t max_lag_frames_ = 0;
  std::int64_t stall_ = 0;  // the step of the next wait that moves, if set
  bool paused_ = false;
  bool stalled_ = false;  // the stream has run dry
  std::vector<std::pair<std::int64_t, std::int64_t>> dry_;  // [from, to) read
  int standing_ = 0;  // waits in a row that did not move the clock

  resident::State state_;
  fuzz::ReaderModel model_;
  fuzz::EventLog events_;
  char* error_text_ = nullptr;
  std::size_t error_size_ = 0;

  std::optional<fuzz::Frame> next_;
  int waits_left_ = 0;
  bool at_write_ = false;
  std::int64_t last_write_clock_ = 0;
  std::int64_t input_used_up_ = -1;  // clock when found used up
  std::int64_t settled_from_ = -1;
  bool notified_ = false;  // the wake is set for the loop's next pass

  std::vector<Clip> clips_;
  int pass_ = 0;          // the loop's passes so far: waits and completions
  int request_pass_ = 0;  // the pass that asked for the pending timing
  bool splice_due_ = false;
  bool give_up_allowed_ = false;      // the clip is about 2 s late
  std::int64_t quit_from_ = -1;       // clock when a quit came while ending
  bool quit_return_allowed_ = false;  // about 2 s since then
  bool return_due_ = false;
  std::string failure_;  // the message the loop must end with, if any
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < kStreamBytes) return -1;
  for (std::size_t pos = kStreamBytes; pos < size;) {
    const std::uint8_t record = data[pos++];
    if (record >= kFailWrite) {
      pos += TakesArgument(record) ? 1 : 0;
      continue;
    }
    const fuzz::Frame frame = fuzz::NextFrame(data + pos, size - pos);
    if (fuzz::CostlyCut(frame)) return -1;
    if (frame.ends_channel()) break;
    pos += frame.available;
  }
  Session(data, size).Run();
  fuzz::GraphSession(data, size).Run();
  return 0;
}
