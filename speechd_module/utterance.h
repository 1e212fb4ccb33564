#ifndef SPEECHD_MODULE_UTTERANCE_H_
#define SPEECHD_MODULE_UTTERANCE_H_

// What the synthesizer hands the session for a message: its audio in the
// player's format and where its marks fall in that audio.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "announcement-resident/stream.h"

namespace speechd {

using announcement_resident::kChannels;
using announcement_resident::kSampleRate;

// A mark and the frame of the utterance's audio at which the text after it
// starts to be heard.
struct MarkAt {
  std::string name;
  std::size_t frame = 0;
};

// A message's audio (s16 stereo 48 kHz, interleaved) and its marks, in
// order. A message is normally one utterance; only one too long for one
// clip comes in parts, cut where the speech itself pauses, and `last` is
// false on every part but the final one.
struct Utterance {
  std::vector<std::int16_t> pcm;
  std::vector<MarkAt> marks;
  bool last = true;

  std::size_t Frames() const { return pcm.size() / kChannels; }
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_UTTERANCE_H_
