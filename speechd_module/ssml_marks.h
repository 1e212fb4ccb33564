#ifndef SPEECHD_MODULE_SSML_MARKS_H_
#define SPEECHD_MODULE_SSML_MARKS_H_

// Where a message's marks fall in its audio. espeak-ng reports most marks
// itself (an event with the mark's name and sample), but not a mark that
// follows a full stop: "One. <mark name="a"/>Two" synthesizes the same
// either way, and "a" never comes. Such a mark is placed at the word that
// follows it, from espeak-ng's word events, which carry the word's position
// in the text: the same sample espeak-ng gives a mark it does report. A mark
// with no word after it is placed at the end of the audio. Pure: events in,
// sample positions out.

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
// order, at a sample no earlier than the mark before it.
class MarkPlacer {
 public:
  struct Placed {
    std::string name;
    long sample = 0;
  };

  explicit MarkPlacer(std::vector<MarkInText> marks)
      : marks_(std::move(marks)) {}

  // A mark event. A mark of the text still unplaced before this one was
  // skipped by espeak-ng, and is placed here too.
  void OnMark(std::string_view name, long sample);
  // A word event: marks before the word's position are placed at it.
  void OnWord(std::size_t text_position, long sample);
  // The synthesis has ended with `samples` in all: the rest go there.
  void OnEnd(long samples);

  // The marks placed since the last call, in order.
  std::vector<Placed> TakePlaced();
  bool AllPlaced() const { return next_ == marks_.size(); }

 private:
  void Place(long sample);

  std::vector<MarkInText> marks_;
  std::size_t next_ = 0;  // the first mark not yet placed
  long last_sample_ = 0;
  std::vector<Placed> placed_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SSML_MARKS_H_
