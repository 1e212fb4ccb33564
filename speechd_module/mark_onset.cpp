#include "speechd_module/mark_onset.h"

namespace speechd {

void MoveMarksToTheirSound(Utterance& u) {
  const std::size_t frames = u.Frames();
  // From the last mark back, so that each may move as far as the place the
  // mark after it has already moved to (where the text between them is
  // silent, both are heard with the same sound).
  for (std::size_t i = u.marks.size(); i-- > 0;) {
    const std::size_t limit =
        i + 1 < u.marks.size() ? u.marks[i + 1].frame : frames;
    std::size_t frame = u.marks[i].frame;
    while (frame < limit && QuietFrame(u.pcm, frame)) ++frame;
    // Silence to the very end: nothing after the mark sounds, so it stays.
    if (frame < frames) u.marks[i].frame = frame;
  }
}

}  // namespace speechd
