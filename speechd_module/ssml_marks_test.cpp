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

std::vector<std::pair<std::string, long>> Placed(MarkPlacer& placer) {
  std::vector<std::pair<std::string, long>> out;
  for (MarkPlacer::Placed& p : placer.TakePlaced()) {
    out.emplace_back(p.name, p.sample);
  }
  return out;
}

using PlacedMarks = std::vector<std::pair<std::string, long>>;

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
  placer.OnWord(marks[0].position, 0);
  EXPECT_EQ(Placed(placer), (PlacedMarks{{"0", 0}}));
  placer.OnWord(marks[1].position + 1, 14073);
  EXPECT_EQ(Placed(placer), (PlacedMarks{{"1", 14073}}));
  placer.OnMark("2", 20000);
  placer.OnWord(marks[2].position, 20000);
  EXPECT_EQ(Placed(placer), (PlacedMarks{{"2", 20000}}));
  EXPECT_FALSE(placer.AllPlaced());
  placer.OnEnd(40000);
  EXPECT_EQ(Placed(placer), (PlacedMarks{{"3", 40000}}));
  EXPECT_TRUE(placer.AllPlaced());
}

TEST(MarkPlacer, SkippedMarksComeBeforeTheNextReportedOneAndStayInOrder) {
  MarkPlacer placer({{"a", 5}, {"b", 9}, {"c", 12}});
  placer.OnMark("c", 3000);
  EXPECT_EQ(Placed(placer),
            (PlacedMarks{{"a", 3000}, {"b", 3000}, {"c", 3000}}));
  // Repeated or unknown names place nothing more.
  placer.OnMark("c", 4000);
  placer.OnMark("z", 4000);
  EXPECT_TRUE(Placed(placer).empty());

  MarkPlacer backwards({{"a", 5}, {"b", 9}});
  backwards.OnMark("a", 500);
  backwards.OnMark("b", 400);
  EXPECT_EQ(Placed(backwards), (PlacedMarks{{"a", 500}, {"b", 500}}));
}

}  // namespace
}  // namespace speechd
