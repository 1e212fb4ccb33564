#ifndef CLIENT_EVENTS_H_
#define CLIENT_EVENTS_H_

// The player's answers: one JSON object per line on its standard output,
// {"event":NAME,"id":N,"frames":N}.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class EventType { kReady, kLoaded, kBusy, kInvalid, kCompleted };

// "ready", "loaded", "busy", "invalid", "completed".
const char* EventName(EventType type);

struct Event {
  EventType type = EventType::kReady;
  std::uint32_t id = 0;
  std::uint64_t frames = 0;
  // When the line was read; set by the Player.
  std::chrono::steady_clock::time_point at{};
};

// Parses one line (without its newline). The line must be a JSON object with
// exactly the keys "event" (one of the five names), "id" (an unsigned 32-bit
// integer) and "frames" (an unsigned integer); anything else is refused with
// the reason in *why, never guessed at.
std::optional<Event> ParseEventLine(std::string_view line, std::string* why);

}  // namespace host

#endif  // CLIENT_EVENTS_H_
