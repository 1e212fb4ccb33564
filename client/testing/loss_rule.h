#ifndef CLIENT_TESTING_LOSS_RULE_H_
#define CLIENT_TESTING_LOSS_RULE_H_

// What a test does when the sound server itself lost audio. A loaded
// machine can hold the server up past a deadline; it then skips audio or
// plays silence in its place, and logs an underrun. What the player did
// cannot be judged from such a play, so it is played again: up to
// kAttempts times in all. Everything else fails the test: a wrong frame, a
// clip that never arrived, a loss the server did not log, or a loss in
// every attempt. On a server that rate-limits its log (pipewire-pulse), a
// stretch skipped or silenced inside the clip shows the loss by itself.
//
// The rule is the one of tests/harness/loss_rule.py; both pass the cases in
// tests/harness/cases.json.

#include <string>
#include <vector>

#include "client/testing/clip_match.h"

namespace announcement_resident::testing {

inline constexpr int kAttempts = 3;

// What one attempt showed: each clip it played as found at the sink, when
// it looked for them; anything else that came out wrong and that lost audio
// would explain (a fade cut into), "" when nothing did; and whether the attempt
// saw all of its audio (when not, any loss the server logged meanwhile may
// have spoiled it).
struct Played {
  std::vector<ClipMatch> matches;
  std::string problem;
  bool checked = true;
};

enum class Outcome { kIntact, kAgain, kFailed };

struct Verdict {
  Outcome outcome;
  std::string reason;
};

// The rule for one attempt, given the underruns the server logged while it
// ran and whether that server logs every one in time.
Verdict Judge(const Played& played, int underruns, bool logs_every_underrun);

// Notes an attempt played again on stderr.
void NoteAgain(const std::string& reason);

// Runs play_once() (returning a Played) until an attempt comes through
// intact; returns "" then, else why the test fails. `server` has LogMark(),
// UnderrunsSince(mark) and LogsEveryUnderrun(), as PulseServer does.
template <typename Server, typename PlayOnce>
std::string UntilIntact(const Server& server, PlayOnce play_once,
                        int attempts = kAttempts) {
  std::string reasons;
  for (int n = 0; n < attempts; ++n) {
    const std::size_t mark = server.LogMark();
    const Played played = play_once();
    const Verdict v =
        Judge(played, server.UnderrunsSince(mark), server.LogsEveryUnderrun());
    if (v.outcome == Outcome::kIntact) return "";
    if (v.outcome == Outcome::kFailed) return v.reason;
    NoteAgain(v.reason);
    reasons += (reasons.empty() ? "" : " | ") + v.reason;
  }
  return "the server lost audio in all " + std::to_string(attempts) +
         " attempts: " + reasons;
}

}  // namespace announcement_resident::testing

#endif  // CLIENT_TESTING_LOSS_RULE_H_
