/*
 * Turns one attempt's clip matches, reported problem and the server's logged underruns into a
 * verdict: foreign frames or an unseen clip fail at once, a loss the server accounts for asks for
 * another play, and an unexplained loss fails.
 */
#include "client/testing/loss_rule.h"

#include <iostream>

namespace announcement_resident::testing {

Verdict Judge(const Played& played, int underruns, bool logs_every_underrun) {
  std::vector<std::string> lost;
  bool inside = false;  // a stretch skipped or silenced inside a clip
  for (const ClipMatch& m : played.matches) {
    if (m.wrong > 0) {
      return {Outcome::kFailed, "wrong frames at the sink: " + m.Summary()};
    }
    if (m.found == 0) {
      return {Outcome::kFailed,
              "the clip never reached the sink: " + m.Summary()};
    }
    if (!m.Complete()) lost.push_back(m.Summary());
    inside = inside || !m.drops.empty() || !m.gaps.empty();
  }
  if (!played.problem.empty()) lost.push_back(played.problem);
  if (!played.checked && underruns > 0) {
    lost.push_back("measured while the server lost audio");
  }
  if (lost.empty()) return {Outcome::kIntact, ""};
  std::string what;
  // Joins losses with "; ", e.g. two give "a; b".
  for (const std::string& l : lost) what += (what.empty() ? "" : "; ") + l;
  if (underruns > 0) {
    return {Outcome::kAgain, what + "; the server logged " +
                                 std::to_string(underruns) + " underruns"};
  }
  // Without logged underruns, a drop or gap inside a clip still counts as server loss only where
  // the log may miss underruns.
  if (!logs_every_underrun && inside) {
    return {Outcome::kAgain,
            what + "; the server skipped or silenced audio inside the clip"};
  }
  return {Outcome::kFailed, what + "; the server logged no loss"};
}

void NoteAgain(const std::string& reason) {
  std::cerr << "[loss rule] lost audio, playing again: " << reason << "\n";
}

}  // namespace announcement_resident::testing
