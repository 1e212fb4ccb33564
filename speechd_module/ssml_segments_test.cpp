/*
 * Checks SplitAtMarks on nested elements reopened after a cut, on marks before any text, and on
 * inputs that must come back as one unchanged segment, and IsSilent on the results.
 */
#include "speechd_module/ssml_segments.h"

#include <gtest/gtest.h>

namespace speechd {
namespace {

using Marks = std::vector<std::string>;

TEST(SsmlSegmentsTest, CutsAtMarksAndReopensTheOpenElements) {
  std::vector<Segment> s = SplitAtMarks(
      "<speak><voice name='x'>One.<mark name=\"a\"/> Two.</voice>"
      "<mark name='b'/><mark name=\"c\"/></speak>");
  // The cut at a comes after One. and the cut at b after Two.; c joins b because no text came
  // between them, leaving the last segment as <speak></speak>.
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(Marks{}, s[0].marks_before);
  EXPECT_EQ("<speak><voice name='x'>One.</voice></speak>", s[0].ssml);
  EXPECT_EQ(Marks{"a"}, s[1].marks_before);
  EXPECT_EQ("<speak><voice name='x'> Two.</voice></speak>", s[1].ssml);
  // The trailing marks: nothing left to say after them.
  EXPECT_EQ((Marks{"b", "c"}), s[2].marks_before);
  EXPECT_TRUE(IsSilent(s[2].ssml));
  EXPECT_FALSE(IsSilent(s[1].ssml));
}

TEST(SsmlSegmentsTest, MarksBeforeAnyTextStayWithTheFirstSegment) {
  std::vector<Segment> s =
      SplitAtMarks("<speak><mark name=\"s\"/> <break/>Hello.</speak>");
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(Marks{"s"}, s[0].marks_before);
  EXPECT_EQ("<speak> <break/>Hello.</speak>", s[0].ssml);
}

TEST(SsmlSegmentsTest, TextWithoutMarksOrWithBrokenMarkupIsPassedOnWhole) {
  // Each input lacks a well formed cutting mark: no mark at all, an unfinished tag, an unquoted
  // name, a mark without a name, and closing tags with nothing open.
  for (const char* text :
       {"plain text", "<speak>a &lt; b</speak>", "<speak>cut <mark name=\"x\"",
        "<mark name=x/>a", "<mark/>b", "a</p></speak>"}) {
    std::vector<Segment> s = SplitAtMarks(text);
    ASSERT_EQ(1u, s.size()) << text;
    EXPECT_EQ(text, s[0].ssml);
    EXPECT_TRUE(s[0].marks_before.empty()) << text;
  }
}

}  // namespace
}  // namespace speechd
