#ifndef TOOLS_ANNOUNCE_TIMELINE_H_
#define TOOLS_ANNOUNCE_TIMELINE_H_

// The timeline announce prints: one line per event the player wrote and per
// frame sent to it, with the time since the player was started.
//
//   text:  "  +0.412s  loaded     id=1 frames=59040  hello.wav"
//          "  +0.412s  > Play     id=1"
//   json: {"t":0.412,"event":"loaded","id":1,"frames":59040,"file":"hello.wav"}
//          {"t":0.412,"sent":"Play","id":1}

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "announcement-resident/events.h"
#include "announcement-resident/player.h"

namespace announce {

class Timeline {
 public:
  Timeline(std::ostream& out, bool json,
           std::chrono::steady_clock::time_point start)
      : out_(out), json_(json), start_(start) {}

  // `file` is the clip's file, or "".
  void Event(const announcement_resident::Event& event,
             const std::string& file);
  // A frame sent at `at`; `id` is left out for Quit.
  void Sent(const char* command, std::uint32_t id,
            std::chrono::steady_clock::time_point at =
                std::chrono::steady_clock::now());
  void Ended(const announcement_resident::PlayerExit& exit);

 private:
  double SecondsAt(std::chrono::steady_clock::time_point t) const;
  void Prefix(double t);

  std::ostream& out_;
  bool json_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace announce

#endif  // TOOLS_ANNOUNCE_TIMELINE_H_
