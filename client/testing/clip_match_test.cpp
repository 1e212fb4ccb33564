// The clip matcher and the loss rule against the cases the Python harness
// passes too (tests/harness/cases.json).

#include "client/testing/clip_match.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/testing/loss_rule.h"

namespace announcement_resident::testing {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

const json& Cases() {
  // Parsed once on first use from the file KST_HARNESS_CASES names; a parse error throws in
  // whichever test first asks.
  static const json cases = json::parse(std::ifstream(KST_HARNESS_CASES));
  return cases;
}

const std::vector<std::int16_t>& Clip() {
  // Built once from the case file's counter settings, so every case and Recording use the same
  // frames.
  static const std::vector<std::int16_t> clip =
      CounterClip(Cases()["clip"]["counter_frames"].get<std::size_t>(),
                  Cases()["clip"]["counter_start"].get<std::uint32_t>());
  return clip;
}

// A recording made of pieces of the clip, as cases.json describes them.
std::vector<std::int16_t> Recording(const json& pieces) {
  const auto& clip = Clip();
  std::vector<std::int16_t> out;
  // Appends clip frame k with either channel replaced by zero, which is how left_only and
  // right_only model a lost channel.
  auto frame = [&](std::size_t k, bool left, bool right) {
    out.push_back(left ? clip[2 * k] : std::int16_t{0});
    out.push_back(right ? clip[2 * k + 1] : std::int16_t{0});
  };
  for (const json& piece : pieces) {
    const std::string kind = piece[0];
    if (kind == "clip" || kind == "left_only" || kind == "right_only") {
      // These kinds cover clip frames piece[1] up to but not including piece[2].
      for (std::size_t k = piece[1]; k < piece[2].get<std::size_t>(); ++k) {
        frame(k, kind != "right_only", kind != "left_only");
      }
    } else if (kind == "silence") {
      out.insert(out.end(), 2 * piece[1].get<std::size_t>(), 0);
    } else if (kind == "frame") {
      out.push_back(piece[1].get<std::int16_t>());
      out.push_back(piece[2].get<std::int16_t>());
    } else if (kind == "swapped") {
      // Puts clip frame k's right sample first and its left second.
      const std::size_t k = piece[1];
      out.push_back(clip[2 * k + 1]);
      out.push_back(clip[2 * k]);
    } else {
      // Fails the case but still builds the recording from the other pieces.
      ADD_FAILURE() << "unknown piece " << kind;
    }
  }
  return out;
}

TEST(ClipMatchTest, SharedCases) {
  for (const json& c : Cases()["matches"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const ClipMatch m = MatchClip(Recording(c["recording"]), Clip(),
                                  c.value("half_frames_lost", false));
    EXPECT_EQ(m.found, c["found"].get<std::size_t>()) << m.Summary();
    // Absent keys mean zero or empty, so a case lists only the values it expects to be nonzero.
    EXPECT_EQ(m.head_missing, c.value("head_missing", std::size_t{0}));
    EXPECT_EQ(m.tail_missing, c.value("tail_missing", std::size_t{0}));
    EXPECT_EQ(m.drops, c.value("drops", Pairs{}));
    EXPECT_EQ(m.gaps, c.value("gaps", Pairs{}));
    EXPECT_EQ(m.wrong, c.value("wrong", std::size_t{0}));
    EXPECT_EQ(m.Complete(), c.value("complete", false));
    // Defaults to the computed value, so a case that omits first_pos or last_pos leaves it
    // unchecked.
    EXPECT_EQ(m.first_pos, c.value("first_pos", m.first_pos));
    EXPECT_EQ(m.last_pos, c.value("last_pos", m.last_pos));
  }
}

// A server log that reports the given underrun counts, one per attempt.
struct FakeLog {
  std::vector<int> underruns;
  bool logs_every_underrun;
  // Counts LogMark calls, so attempt n gets mark n and UnderrunsSince reads that attempt's entry;
  // at() throws if more attempts run than the case lists.
  mutable std::size_t marks = 0;
  std::size_t LogMark() const { return marks++; }
  int UnderrunsSince(std::size_t mark) const { return underruns.at(mark); }
  bool LogsEveryUnderrun() const { return logs_every_underrun; }
};

TEST(LossRuleTest, SharedCases) {
  for (const json& c : Cases()["losses"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    FakeLog log{{}, c["logs_every_underrun"]};
    for (const json& a : c["attempts"]) {
      log.underruns.push_back(a.value("underruns", 0));
    }
    std::size_t played = 0;
    const std::string failure = UntilIntact(log, [&] {
      // played counts the attempts UntilIntact actually ran, compared with the case's played
      // below.
      const json& a = c["attempts"][played++];
      Played p;
      if (a.contains("recording")) {
        p.matches.push_back(MatchClip(Recording(a["recording"]), Clip()));
      }
      p.problem = a.value("problem", "");
      p.checked = a.value("checked", true);
      return p;
    });
    EXPECT_EQ(failure.empty(), c["outcome"] == "intact") << failure;
    EXPECT_EQ(played, c["played"].get<std::size_t>());
  }
}

TEST(ClipMatchTest, ClipOfRepeatedFramesIsFoundByItsWindows) {
  // Speech and noise repeat single frames; windows of them are unique.
  std::vector<std::int16_t> clip, recording(200, 0);
  // Each value v fills three frames (v, v), giving 199 * 3 = 597 frames; single frames repeat, but
  // each 8-frame window occurs once.
  for (std::int16_t v = 1; v < 200; ++v) clip.insert(clip.end(), 6, v);
  // 100 silent frames, then samples 0-599 (clip frames 0-299), then from sample 640 on, so clip
  // frames 300-319 are skipped.
  recording.insert(recording.end(), clip.begin(), clip.begin() + 600);
  recording.insert(recording.end(), clip.begin() + 640, clip.end());
  const ClipMatch m = MatchClip(recording, clip);
  EXPECT_EQ(m.found, clip.size() / 2 - 20) << m.Summary();
  // The leading silence does not match clip frame 0, so matching begins at recording frame 100 and
  // only the 20 skipped frames are a drop.
  EXPECT_EQ(m.drops, (Pairs{{300, 20}}));
  EXPECT_EQ(m.wrong, 0u);
}

}  // namespace
}  // namespace announcement_resident::testing
