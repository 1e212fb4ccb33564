#ifndef ANNOUNCEMENT_RESIDENT_EVENTS_H_
#define ANNOUNCEMENT_RESIDENT_EVENTS_H_

// The player's answers, as Player::Next hands them out.

#include <chrono>
#include <cstdint>

#include "announcement-resident/export.h"

namespace announcement_resident {

enum class EventType { kReady, kLoaded, kBusy, kInvalid, kCompleted };

// "ready", "loaded", "busy", "invalid", "completed".
ANNOUNCEMENT_RESIDENT_EXPORT const char* EventName(EventType type);

struct Event {
  EventType type = EventType::kReady;
  std::uint32_t id = 0;
  std::uint64_t frames = 0;
  // When the line was read; set by the Player.
  std::chrono::steady_clock::time_point at{};
};

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_EVENTS_H_
