#ifndef SPEECHD_MODULE_MARK_ONSET_H_
#define SPEECHD_MODULE_MARK_ONSET_H_

// espeak-ng puts a word's event at the start of the pause before it, so a
// mark after a full stop or at a message's start would be reported while
// its word is still silent. A mark is heard with the first sound after it.

#include "speechd_module/utterance.h"

namespace speechd {

// A sample this quiet or quieter is silence: what the resampler leaves of
// espeak-ng's zeros, far below anything a listener hears.
inline constexpr int kQuietLevel = 8;

// Whether every channel of frame `frame` of `pcm` (the player's format) is
// that quiet.
inline bool QuietFrame(const std::vector<std::int16_t>& pcm,
                       std::size_t frame) {
  for (std::size_t c = 0; c < kChannels; ++c) {
    const int sample = pcm[kChannels * frame + c];
    if (sample > kQuietLevel || sample < -kQuietLevel) return false;
  }
  return true;
}

// Moves each mark of `u` that falls in silence to the first frame after it
// with sound, but never past the next mark or the end of the audio.
void MoveMarksToTheirSound(Utterance& u);

}  // namespace speechd

#endif  // SPEECHD_MODULE_MARK_ONSET_H_
