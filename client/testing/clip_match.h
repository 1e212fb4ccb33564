#ifndef CLIENT_TESTING_CLIP_MATCH_H_
#define CLIENT_TESTING_CLIP_MATCH_H_

// Finds a clip in a monitor recording and reports what became of it: the
// frames that arrived in order, stretches the server dropped (an underrun
// with no pre-buffering skips late audio), silence inserted, and frames that
// are not the clip's. Works for any clip whose 8-frame windows are mostly
// distinct (speech, noise, counters), not only for clips of distinct frames.
//
// The rule is the one of tests/harness/clips.py; both pass the cases in
// tests/harness/cases.json.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace announcement_resident::testing {

struct ClipMatch {
  std::size_t clip_frames = 0;
  std::size_t found = 0;         // clip frames that arrived, in order
  std::size_t first_pos = 0;     // recording frame of the first one found
  std::size_t last_pos = 0;      // recording frame of the last one found
  std::size_t head_missing = 0;  // clip frames missing at the start
  std::size_t tail_missing = 0;  // clip frames missing at the end
  // (clip frame, length) skipped in mid-clip.
  std::vector<std::pair<std::size_t, std::size_t>> drops;
  // (recording frame, length) of silence in mid-clip.
  std::vector<std::pair<std::size_t, std::size_t>> gaps;
  // Frames that are not the clip's: always a failure.
  std::size_t wrong = 0;

  std::size_t dropped() const;
  // Every clip frame arrived, in order, with nothing between them.
  bool Complete() const {
    return found == clip_frames && gaps.empty() && wrong == 0;
  }
  std::string Summary() const;
};

// Both are interleaved stereo samples. The clip begins at the first of its
// windows found (8 frames that occur once in it), reaching back over frames
// before it that match too. From there every frame must be the clip's next
// one. Where the recording falls out of step, the clip picks up again at
// its next window found at or after the frame expected: clip frames passed
// over are a drop, silent frames in between a gap, any other frame in
// between is wrong. With no such window further on, the clip's tail is
// missing. After the clip's end, each frame that begins one of its windows
// again is wrong too (the clip, or part of it, played twice).
//
// half_frames_lost: the server may lose one channel of a frame (PipeWire):
// frames holding one channel of a clip frame and silence in the other are
// taken for silence first.
ClipMatch MatchClip(std::span<const std::int16_t> recording,
                    std::span<const std::int16_t> clip,
                    bool half_frames_lost = false);

// A clip of distinct, never silent frames: frame k holds n = start + k as
// (low 16 bits, high 16 bits xor 0x5555).
std::vector<std::int16_t> CounterClip(std::size_t frames,
                                      std::uint32_t start = 1);

// A clip holding `left` and `right` in every frame.
std::vector<std::int16_t> ConstantClip(std::size_t frames, std::int16_t left,
                                       std::int16_t right);

}  // namespace announcement_resident::testing

#endif  // CLIENT_TESTING_CLIP_MATCH_H_
