#ifndef SPEECHD_MODULE_SESSION_LOOP_H_
#define SPEECHD_MODULE_SESSION_LOOP_H_

// The session's thread: what the command reader, the synthesizer and the
// player report is posted here from their own threads, and handed to the
// session one at a time, in order, with the session's timers in between.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>

#include "speechd_module/ports.h"
#include "speechd_module/protocol_reader.h"
#include "speechd_module/session.h"
#include "speechd_module/utterance.h"

namespace speechd {

struct AudioReadyInput {
  std::uint64_t message = 0;
  Utterance part;
};
// The player's reports, with the generation of the player they came from.
struct PlayerStartedInput {
  std::uint64_t generation = 0;
};
struct PlayerEndedInput {
  std::uint64_t generation = 0;
};
struct CompletedInput {
  std::uint64_t generation = 0;
  std::uint32_t id = 0;
};
struct RefusedInput {
  std::uint64_t generation = 0;
  std::uint32_t id = 0;
};
struct InputEndedInput {};  // the server has closed the module's input

using SessionInput =
    std::variant<Step, AudioReadyInput, PlayerStartedInput, PlayerEndedInput,
                 CompletedInput, RefusedInput, InputEndedInput>;

class SessionLoop {
 public:
  // Any thread.
  void Post(SessionInput input);

  // Runs `session` until QUIT has been answered or the input has ended.
  void Run(Session& session);

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  struct Posted {
    SessionInput input;
    TimePoint at;
  };
  std::deque<Posted> inbox_;  // mutex_
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_SESSION_LOOP_H_
