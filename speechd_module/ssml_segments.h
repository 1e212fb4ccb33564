#ifndef SPEECHD_MODULE_SSML_SEGMENTS_H_
#define SPEECHD_MODULE_SSML_SEGMENTS_H_

// A message's SSML cut at its <mark/> elements, so that each stretch between
// two marks is synthesized on its own and every mark falls exactly on a
// boundary between two pieces of audio. (speech-dispatcher puts a mark after
// each sentence; synthesized whole, some marks after a full stop are never
// reported by the synthesizer.)

#include <string>
#include <string_view>
#include <vector>

namespace speechd {

struct Segment {
  std::vector<std::string> marks_before;  // names of the marks just before
  std::string ssml;  // a whole document: elements left open are closed here
                     // and opened again at the start of the next segment
};

// Always at least one segment; the last may have empty text and carry the
// message's trailing marks. Text without markup is one segment as it is.
// Malformed markup is passed on for the synthesizer to judge; only well
// formed <mark name="..."/> elements cut.
std::vector<Segment> SplitAtMarks(std::string_view ssml);

// True if the segment's SSML has no text outside its tags (nothing to say).
bool IsSilent(std::string_view ssml);

}  // namespace speechd

#endif  // SPEECHD_MODULE_SSML_SEGMENTS_H_
