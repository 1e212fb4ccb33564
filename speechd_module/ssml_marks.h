#ifndef SPEECHD_MODULE_SSML_MARKS_H_
#define SPEECHD_MODULE_SSML_MARKS_H_

// Where a message's marks fall in its audio. espeak-ng reports most marks
// itself (an event with the mark's name and sample), but not a mark between
// a full stop and a capital letter, where it reads ahead to decide whether a
// sentence ends: "One. <mark name="a"/>Two" synthesizes the same either
// way, and "a" never comes (it does after "!" or "?", before "two", and
// when punctuation is read out). Such a mark is placed at the word that
// follows it, from espeak-ng's word events, which carry the word's position
// in the text: the same sample espeak-ng gives a mark it does report. Pure:
// events in, sample positions out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace speechd {

// A <mark name="..."/> of a message and the position in the message's text
// of the first character said after it: 1-based, counting characters (not
// bytes) of the whole text, tags and entities as written, as espeak-ng
// counts its events' text positions. A mark with nothing said after it has
// the position just past the text.
struct MarkInText {
  std::string name;
  std::size_t position = 0;
};

// The well-formed mark elements of `ssml`, in order. Malformed markup is
// left for the synthesizer to judge and places no mark.
std::vector<MarkInText> FindMarks(std::string_view ssml);

// Takes espeak-ng's events for one synthesis of the text the marks came
// from, in the order they come, and places every mark exactly once, in
// order, at a sample no earlier than the mark before it: where espeak-ng
// reports it, else at the word event nearest after its position (espeak-ng
// reports the word after a dropped mark one character late, and words it
// makes of punctuation read out at positions far past the text, so the
// nearest one wins, not the first), else where the next reported mark is,
// else at the end.
class MarkPlacer {
 public:
  struct Placed {
    std::string name;
    long sample = 0;
  };

  explicit MarkPlacer(std::vector<MarkInText> marks);

  void OnMark(std::string_view name, long sample);
  // A word of `length` characters. espeak-ng also gives words of no length,
  // at a dropped mark's own position but at the end of the clause after
  // it: they say nothing and place nothing.
  void OnWord(std::size_t text_position, std::size_t length, long sample);

  // The marks not yet taken that are settled at a sample before `before`,
  // in order, up to the first that is not. A mark espeak-ng reported is
  // settled; one it dropped is settled once a later mark was reported.
  std::vector<Placed> TakeBefore(long before);
  // Every mark not yet taken; those with nothing to go by at `end`.
  std::vector<Placed> TakeAll(long end);

 private:
  struct State {
    long reported = -1;  // espeak-ng's mark event
    long word = -1;      // the nearest word event after the mark
    std::size_t word_position = 0;
    long next_reported = -1;  // a later mark's event
  };
  // Where mark i goes, or -1 for nothing yet.
  long SampleOf(std::size_t i) const;
  std::vector<Placed> Take(long before, long end);

  std::vector<MarkInText> marks_;
  std::vector<State> states_;
  std::size_t reported_upto_ = 0;  // marks before this are reported or passed
  std::size_t taken_ = 0;          // marks before this are taken
  long last_sample_ = 0;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SSML_MARKS_H_
