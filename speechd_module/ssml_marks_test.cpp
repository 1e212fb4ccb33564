#include "speechd_module/ssml_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speechd {
namespace {

std::vector<std::string> Names(const std::vector<MarkInText>& marks) {
  std::vector<std::string> names;
  for (const MarkInText& m : marks) names.push_back(m.name);
  return names;
}

TEST(FindMarks, PositionIsTheFirstCharacterSaidAfterTheMark) {
  struct Case {
    std::string ssml;
    std::vector<std::size_t> positions;
  };
  const std::vector<Case> cases = {
      // "<speak>" is 7 characters and each mark tag 16: "S" is the 24th.
      {R"(<speak><mark name="a"/>Screen <mark name="b"/>reader</speak>)",
       {24, 47}},
      // Spaces and other tags between the mark and its word are skipped.
      {R"(<speak>One. <mark name="a"/> <s>Two</s></speak>)", {33}},
      // Characters, not bytes; entities as written.
      {R"(<speak>é &amp; <mark name="a"/>x</speak>)", {32}},
      // Nothing said after it: just past the text.
      {R"(<speak>One.<mark name="a"/></speak>)", {36}},
      {R"(<speak>One <mark name="a"/><mark name="b"/>two</speak>)", {44, 44}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> positions;
    for (const MarkInText& m : FindMarks(c.ssml)) {
      positions.push_back(m.position);
    }
    EXPECT_EQ(positions, c.positions) << c.ssml;
  }
}

TEST(FindMarks, OnlyWellFormedMarkElements) {
  EXPECT_EQ(Names(FindMarks(R"(<speak><mark name='q'/>a<mark name="x">b)"
                            R"(<marker name="y"/>c<mark/><mark name="z)")),
            std::vector<std::string>{"q"});
  EXPECT_TRUE(FindMarks("plain text, no markup").empty());
}

using PlacedMarks = std::vector<std::pair<std::string, long>>;

PlacedMarks Pairs(const std::vector<MarkPlacer::Placed>& placed) {
  PlacedMarks out;
  for (const MarkPlacer::Placed& p : placed) out.emplace_back(p.name, p.sample);
  return out;
}

// The events espeak-ng gives for
// "<speak><mark name="0"/>One. <mark name="1"/>Two <mark name="2"/>three.
//  <mark name="3"/></speak>": mark 1, after the full stop, never comes, and
// the word after it is reported one character late.
TEST(MarkPlacer, MarkAfterAFullStopIsPlacedAtTheNextWord) {
  const std::string ssml =
      R"(<speak><mark name="0"/>One. <mark name="1"/>Two <mark name="2"/>)"
      R"(three. <mark name="3"/></speak>)";
  std::vector<MarkInText> marks = FindMarks(ssml);
  ASSERT_EQ(marks.size(), 4u);
  MarkPlacer placer(marks);
  placer.OnMark("0", 0);
  placer.OnWord(marks[0].position, 3, 0);
  EXPECT_EQ(Pairs(placer.TakeBefore(100000)), (PlacedMarks{{"0", 0}}));
  placer.OnWord(marks[1].position + 1, 3, 14073);
  // Mark 1 waits: its mark event may still come, or a nearer word.
  EXPECT_TRUE(placer.TakeBefore(100000).empty());
  placer.OnMark("2", 20000);
  placer.OnWord(marks[2].position, 3, 20000);
  // Cut before mark 2: only mark 1 goes with the first part.
  EXPECT_EQ(Pairs(placer.TakeBefore(20000)), (PlacedMarks{{"1", 14073}}));
  EXPECT_EQ(Pairs(placer.TakeAll(40000)),
            (PlacedMarks{{"2", 20000}, {"3", 40000}}));
}

// With punctuation read out, espeak-ng makes words of the marks at
// positions far past the text ("comma" here), before the mark event.
TEST(MarkPlacer, TheNearestWordWinsAndReportedMarksWinOverWords) {
  MarkPlacer placer({{"a", 30}, {"b", 50}, {"c", 70}});
  placer.OnWord(2077, 3, 9868);  // "comma", before "a"
  placer.OnMark("a", 18054);
  placer.OnWord(30, 3, 18054);
  placer.OnWord(72, 3, 30000);  // "c" dropped: its word, one character late
  placer.OnWord(2101, 3, 27774);
  EXPECT_EQ(Pairs(placer.TakeAll(50000)),
            (PlacedMarks{{"a", 18054}, {"b", 30000}, {"c", 30000}}));
}

// The events espeak-ng gives for "Two.<mark name="1"/> Then three.
// <mark name="2"/> And four.": neither mark comes; the word after each, one
// character late; and a word of no length at mark 1's position as "three."
// ends, which is not where mark 1 is heard.
TEST(MarkPlacer, AWordOfNoLengthDoesNotMoveAMark) {
  MarkPlacer placer({{"1", 131}, {"2", 177}});
  placer.OnWord(132, 4, 103156);  // "Then"
  placer.OnWord(142, 5, 115690);  // "three"
  placer.OnWord(131, 0, 137399);
  placer.OnWord(178, 3, 137840);  // "And"
  EXPECT_EQ(Pairs(placer.TakeAll(190000)),
            (PlacedMarks{{"1", 103156}, {"2", 137840}}));
}

TEST(MarkPlacer, SkippedMarksComeNoLaterThanTheNextReportedOneAndInOrder) {
  MarkPlacer placer({{"a", 5}, {"b", 9}, {"c", 12}});
  placer.OnMark("c", 3000);
  // Repeated or unknown names place nothing more.
  placer.OnMark("c", 4000);
  placer.OnMark("z", 4000);
  EXPECT_EQ(Pairs(placer.TakeBefore(5000)),
            (PlacedMarks{{"a", 3000}, {"b", 3000}, {"c", 3000}}));
  EXPECT_TRUE(placer.TakeAll(6000).empty());

  MarkPlacer backwards({{"a", 5}, {"b", 9}});
  backwards.OnMark("a", 500);
  backwards.OnMark("b", 400);
  EXPECT_EQ(Pairs(backwards.TakeAll(1000)),
            (PlacedMarks{{"a", 500}, {"b", 500}}));
}

}  // namespace
}  // namespace speechd
