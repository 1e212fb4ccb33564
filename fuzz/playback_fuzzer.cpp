// Interleaves the command reader's frames with the playback loop's cycles.
// The loop runs over a fake output; each block it writes is checked against
// the block a host expects (the clip's own frames, their fade after a Stop,
// or silence), and then the next frames of the input reach the reader, so
// commands land between any two blocks: before the first, mid-clip, on the
// clip's last block, during the drain. Checks that every accepted Play ends
// in exactly one "completed" for its id, unless the channel ended or the
// output failed while it played, and that the loop ends as it should.
//
// Input: one byte for the output's latency (255: the query fails; above
// 249: more than 2 s), then steps of one schedule byte and one frame. The
// schedule byte's low four bits count the blocks written before the frame
// reaches the reader; 255 makes the next block write fail instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz/checks.h"
#include "fuzz/frame_model.h"
#include "resident/loop.h"
#include "resident/protocol.h"
#include "resident/state.h"

namespace {

constexpr std::size_t kBlockFrames = 480;
constexpr std::size_t kMaxBlocks = 1'000'000;  // far beyond any input
constexpr int kWriteError = 5;
constexpr int kLatencyError = 6;

class Session {
 public:
  Session(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {
    latency_ok_ = data[0] != 255;
    latency_us_ = data[0] * 8000ull + data[0] % 7;
    pos_ = 1;
  }

  int Run() {
    Advance();  // frames that arrive before the first block
    ExpectReturnIfQuit();
    errors_ = open_memstream(&error_text_, &error_size_);
    const int status =
        resident::PlayBlocks(*this, state_, events_.stream(), errors_);
    std::fclose(errors_);
    const std::string errors(error_text_, error_size_);
    std::free(error_text_);
    Finish(status, errors);
    return status;
  }

  // The fake output, called by the loop.
  bool Write(const void* data, std::size_t bytes, int* error) {
    FUZZ_CHECK(!return_due_, "the loop wrote a block after it should return");
    FUZZ_CHECK(failure_.empty(), "the loop went on after an output failure");
    FUZZ_CHECK(bytes == kBlockFrames * 4,
               "a write of " + std::to_string(bytes) + " bytes");
    FUZZ_CHECK(++blocks_ < kMaxBlocks, "the loop does not end");
    TakeCompletion();
    CheckBlock(static_cast<const std::int16_t*>(data));
    if (fail_next_write_) {
      *error = kWriteError;
      failure_ =
          "TTS output write: " + std::string(ErrorText(kWriteError)) + "\n";
      return false;
    }
    fuzz::CheckState(state_, model_);
    Advance();
    ExpectReturnIfQuit();
    return true;
  }

  bool Latency(std::uint64_t* usec, int* error) {
    if (idle_block_) {
      // A reading after an idle block: it may only lengthen a later drain,
      // which with one latency throughout it never does, and its failure
      // ends nothing.
      idle_block_ = false;
      if (!latency_ok_) {
        *error = kLatencyError;
        return false;
      }
      *usec = latency_us_;
      return true;
    }
    FUZZ_CHECK(phase_ == Phase::kDraining && !latency_asked_,
               "a latency query outside an idle block or a drain's start");
    latency_asked_ = true;
    if (!latency_ok_) {
      *error = kLatencyError;
      failure_ = "TTS output latency unavailable: " +
                 std::string(ErrorText(kLatencyError)) + "\n";
      return false;
    }
    if (latency_us_ > 2'000'000) {
      failure_ =
          "TTS output latency unavailable: " + std::string(ErrorText(0)) + "\n";
    }
    *usec = latency_us_;
    return true;
  }

  static const char* ErrorText(int error) {
    return error == kWriteError     ? "injected write failure"
           : error == kLatencyError ? "injected latency failure"
                                    : "no error";
  }

 private:
  enum class Phase { kIdle, kPlaying, kDraining };

  // With quit raised the loop returns at its next check, which comes after
  // the drain and its "completed" if a clip is draining.
  void ExpectReturnIfQuit() {
    return_due_ =
        state_.quit && (phase_ != Phase::kDraining || completion_due_);
  }

  // The loop resets the state and writes "completed" after the drain's last
  // block; the next write or the return must find both done.
  void TakeCompletion() {
    if (!completion_due_) {
      events_.Expect("");
      return;
    }
    events_.Expect(fuzz::EventLine("completed", playing_id_, 0));
    model_.Complete();
    ++completed_;
    completion_due_ = false;
    phase_ = Phase::kIdle;
  }

  // Compares a written block with the one the model predicts, and moves the
  // model on as the loop's fill did.
  void CheckBlock(const std::int16_t* block) {
    std::int16_t want[kBlockFrames * 2] = {};
    idle_block_ = phase_ == Phase::kIdle;
    if (phase_ == Phase::kPlaying) {
      const std::size_t n =
          std::min(kBlockFrames, model_.clip_frames - model_.position);
      const std::uint8_t* from = model_.clip + model_.position * 4;
      for (std::size_t i = 0; i < 2 * n; ++i) {
        const double sample = fuzz::Le16(from + 2 * i);
        const std::size_t frame = i / 2;
        const double gain = !model_.fade_out ? 1.0
                            : frame < 240
                                ? static_cast<double>(239 - frame) / 239.0
                                : 0.0;
        want[i] = static_cast<std::int16_t>(sample * gain);
      }
      model_.position += n;
      if (model_.fade_out || model_.position == model_.clip_frames) {
        phase_ = Phase::kDraining;
        drain_left_ = (latency_us_ + 9999) / 10000 + 1;
        latency_asked_ = false;
      }
    } else if (phase_ == Phase::kDraining) {
      FUZZ_CHECK(latency_asked_, "a drain block before the latency query");
      FUZZ_CHECK(failure_.empty(), "a drain block after a latency failure");
      if (--drain_left_ == 0) completion_due_ = true;
    }
    for (std::size_t i = 0; i < kBlockFrames * 2; ++i) {
      FUZZ_CHECK(block[i] == want[i], "block " + std::to_string(blocks_) +
                                          " sample " + std::to_string(i) +
                                          " is " + std::to_string(block[i]) +
                                          ", want " + std::to_string(want[i]));
    }
  }

  // Lets the frames that are due reach the reader, one at a time.
  void Advance() {
    while (!state_.quit && !fail_next_write_) {
      if (!next_) {
        if (pos_ == size_) {
          // Input used up: once idle, end it as a host closing stdin.
          if (phase_ == Phase::kIdle && !completion_due_) state_.quit = true;
          return;
        }
        const std::uint8_t schedule = data_[pos_++];
        if (schedule == 255) {
          fail_next_write_ = true;
          return;
        }
        next_ = fuzz::NextFrame(data_ + pos_, size_ - pos_);
        pos_ += next_->available;
        wait_ = schedule & 0x0f;
      }
      if (wait_ > 0) {
        --wait_;
        return;
      }
      Apply(*next_);
      next_.reset();
    }
  }

  // One frame through the real reader, on a stream that holds just it.
  void Apply(const fuzz::Frame& frame) {
    std::FILE* in =
        fmemopen(const_cast<std::uint8_t*>(frame.start), frame.available, "rb");
    FUZZ_CHECK(in != nullptr, "fmemopen failed");
    resident::ReadCommands(in, events_.stream(), state_);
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
        phase_ = Phase::kPlaying;
        playing_id_ = model_.active_id;
        ++accepted_;
      }
    }
    fuzz::CheckState(state_, model_);
  }

  void Finish(int status, const std::string& errors) {
    FUZZ_CHECK(errors == failure_,
               "stderr: got \"" + errors + "\", want \"" + failure_ + "\"");
    FUZZ_CHECK(status == (failure_.empty() ? 0 : 1),
               "status " + std::to_string(status));
    if (failure_.empty()) {
      FUZZ_CHECK(state_.quit, "the loop returned 0 without quit");
      TakeCompletion();  // a drain that ended on the last block
      FUZZ_CHECK(phase_ != Phase::kDraining,
                 "the loop returned during a drain");
    } else {
      events_.Expect("");
    }
    // Each accepted Play has its one "completed", except a clip the channel's
    // end or an output failure cut off.
    const std::size_t cut = phase_ == Phase::kIdle ? 0 : 1;
    FUZZ_CHECK(completed_ + cut == accepted_,
               std::to_string(accepted_) + " Plays accepted, " +
                   std::to_string(completed_) + " completed");
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
  bool latency_ok_;
  std::uint64_t latency_us_;

  resident::State state_;
  fuzz::ReaderModel model_;
  fuzz::EventLog events_;
  std::FILE* errors_ = nullptr;
  char* error_text_ = nullptr;
  std::size_t error_size_ = 0;

  std::optional<fuzz::Frame> next_;
  std::size_t wait_ = 0;
  bool fail_next_write_ = false;

  Phase phase_ = Phase::kIdle;
  std::uint32_t playing_id_ = 0;
  std::size_t drain_left_ = 0;
  bool latency_asked_ = false;
  bool idle_block_ = false;  // the block just written was idle
  bool completion_due_ = false;
  bool return_due_ = false;
  std::string failure_;  // the message the loop must end with, if any

  std::size_t blocks_ = 0;
  std::size_t accepted_ = 0;
  std::size_t completed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  for (std::size_t pos = 1; pos < size && data[pos] != 255;) {
    const fuzz::Frame frame = fuzz::NextFrame(data + pos + 1, size - pos - 1);
    if (fuzz::CostlyCut(frame)) return -1;
    if (frame.ends_channel()) break;
    pos += 1 + frame.available;
  }
  Session(data, size).Run();
  return 0;
}
