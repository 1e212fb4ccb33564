#ifndef CLIENT_EVENTS_H_
#define CLIENT_EVENTS_H_

// Reading the player's event lines: one JSON object per line on its standard
// output, {"event":NAME,"id":N,"frames":N}.

#include <optional>
#include <string>
#include <string_view>

#include "announcement-resident/events.h"

namespace announcement_resident {

// Parses one line (without its newline). The line must be a JSON object with
// exactly the keys "event" (one of the five names), "id" (an unsigned 32-bit
// integer) and "frames" (an unsigned integer); anything else is refused with
// the reason in *why, never guessed at.
std::optional<Event> ParseEventLine(std::string_view line, std::string* why);

}  // namespace announcement_resident

#endif  // CLIENT_EVENTS_H_
