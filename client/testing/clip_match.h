#ifndef CLIENT_TESTING_CLIP_MATCH_H_
#define CLIENT_TESTING_CLIP_MATCH_H_

// Finds a clip in a monitor recording and reports what became of it: the
// frames that arrived in order, stretches the server dropped (an underrun
// with no pre-buffering skips late audio), silence inserted, and frames that
// belong nowhere. Works for any clip whose 8-frame windows are mostly
// distinct (speech, noise, counters), not only for clips of distinct frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace announcement_resident::testing {

struct ClipMatch {
  std::size_t clip_frames = 0;
  std::size_t found = 0;         // clip frames present, in order
  std::size_t first_pos = 0;     // recording frame of the first one found
  std::size_t last_pos = 0;      // recording frame of the last one found
  std::size_t head_missing = 0;  // clip frames missing at the start
  std::size_t tail_missing = 0;  // clip frames missing at the end
  // (clip frame, length) skipped in mid-clip.
  std::vector<std::pair<std::size_t, std::size_t>> drops;
  // (recording frame, length) of silence in mid-clip.
  std::vector<std::pair<std::size_t, std::size_t>> gaps;
  std::size_t wrong = 0;  // frames in mid-clip that are not the clip's

  std::size_t dropped() const;
  // Places in mid-clip where it fell out of step (a drop, a gap or both).
  std::size_t breaks = 0;
  // Places where the clip did not arrive intact: a missing head or tail and
  // each break. Each one needs an underrun to excuse it.
  std::size_t Disturbances() const {
    return (head_missing > 0) + (tail_missing > 0) + breaks;
  }
  // Every clip frame arrived, in order, with nothing between them.
  bool Complete() const {
    return found == clip_frames && gaps.empty() && wrong == 0;
  }
  std::string Summary() const;
};

// Both are interleaved stereo samples.
ClipMatch MatchClip(std::span<const std::int16_t> recording,
                    std::span<const std::int16_t> clip);

// A clip of distinct, never silent frames: frame k holds n = start + k as
// (low 16 bits, high 16 bits xor 0x5555).
std::vector<std::int16_t> CounterClip(std::size_t frames,
                                      std::uint32_t start = 1);

// A clip holding `left` and `right` in every frame.
std::vector<std::int16_t> ConstantClip(std::size_t frames, std::int16_t left,
                                       std::int16_t right);

}  // namespace announcement_resident::testing

#endif  // CLIENT_TESTING_CLIP_MATCH_H_
