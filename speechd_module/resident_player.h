#ifndef SPEECHD_MODULE_RESIDENT_PLAYER_H_
#define SPEECHD_MODULE_RESIDENT_PLAYER_H_

// The session's player port over one resident announcement-resident
// player. A thread of its own starts the player when asked (checking its
// protocol and waiting for "ready" take seconds when something is wrong,
// and the session must go on answering meanwhile) and reads its events.
// Every player it starts has a generation number, and each report names
// the generation it came from, so a late report of a player that has gone
// is told apart from one of the player started after it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "announcement-resident/player.h"
#include "speechd_module/ports.h"

namespace speechd {

// What the player reports, each on the port's own thread.
struct PlayerReports {
  std::function<void(std::uint64_t generation)> started;
  // A player that has ended, or one that never started.
  std::function<void(std::uint64_t generation)> ended;
  std::function<void(std::uint64_t generation, std::uint32_t id)> completed;
  // "busy" or "invalid" for clip `id`: it will not be heard.
  std::function<void(std::uint64_t generation, std::uint32_t id)> refused;
};

class ResidentPlayer : public PlayerPort {
 public:
  ResidentPlayer(announcement_resident::PlayerOptions options,
                 PlayerReports reports);
  ~ResidentPlayer() override;  // closes the player and joins

  void Start() override;
  bool Load(std::uint32_t id, const std::vector<std::int16_t>& pcm) override;
  std::optional<TimePoint> Play(std::uint32_t id) override;
  void Stop(std::uint32_t id) override;

 private:
  std::shared_ptr<announcement_resident::Player> Current();
  void Drop(const std::shared_ptr<announcement_resident::Player>& player,
            const std::string& why);
  // Starts generation `generation`; reports started or ended.
  void Launch(std::uint64_t generation);
  void Events();

  announcement_resident::PlayerOptions options_;
  PlayerReports reports_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<announcement_resident::Player> player_;  // mutex_; or none
  std::uint64_t generation_ = 0;  // mutex_; the last one started or tried
  bool start_wanted_ = false;     // mutex_
  bool quit_ = false;             // mutex_
  std::thread events_;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_RESIDENT_PLAYER_H_
