/*
 * Turns one line of the player's output into an Event through strict JSON checks, refusing
 * anything else with a reason. The name table kNames serves both directions: ParseEventLine maps
 * text to a type and EventName maps a type back to text. Checks run from the outside in: JSON
 * syntax, object shape, exact key set, then each value's type and range.
 */
#include "client/events.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace announcement_resident {
namespace {

// Matching against these names is exact and case-sensitive, so "Ready" is refused.
constexpr std::array<std::pair<EventType, const char*>, 5> kNames = {{
    {EventType::kReady, "ready"},
    {EventType::kLoaded, "loaded"},
    {EventType::kBusy, "busy"},
    {EventType::kInvalid, "invalid"},
    {EventType::kCompleted, "completed"},
}};

// Callers may pass a null `why`; the reason is then dropped and only the empty result tells of the
// refusal.
std::optional<Event> Refuse(std::string* why, std::string reason) {
  if (why != nullptr) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

const char* EventName(EventType type) {
  for (const auto& [t, name] : kNames) {
    if (t == type) return name;
  }
  // Returned only for a value that is not in kNames.
  return "?";
}

std::optional<Event> ParseEventLine(std::string_view line, std::string* why) {
  // No exceptions from the parser: a bad line is an ordinary outcome here.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return Refuse(why, "not JSON");
  if (!j.is_object()) return Refuse(why, "not a JSON object");
  // A size of 3 together with the three lookups rules out both missing keys and extra keys.
  if (j.size() != 3 || !j.contains("event") || !j.contains("id") ||
      !j.contains("frames")) {
    return Refuse(why, "keys other than exactly event, id and frames");
  }
  const nlohmann::json& name = j["event"];
  const nlohmann::json& id = j["id"];
  const nlohmann::json& frames = j["frames"];
  if (!name.is_string()) return Refuse(why, "event is not a string");
  // is_number_unsigned is false for negative and floating-point numbers, so -1, 1.5 and 1e3 all
  // fail here. The range check then refuses 4294967296, one past the 32-bit maximum.
  if (!id.is_number_unsigned() ||
      id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Refuse(why, "id is not an unsigned 32-bit integer");
  }
  if (!frames.is_number_unsigned()) {
    return Refuse(why, "frames is not an unsigned integer");
  }
  Event event;
  event.id = id.get<std::uint32_t>();
  event.frames = frames.get<std::uint64_t>();
  // The is_string check above makes this reference valid.
  const std::string& text = name.get_ref<const std::string&>();
  for (const auto& [type, n] : kNames) {
    if (text == n) {
      event.type = type;
      return event;
    }
  }
  return Refuse(why, "unknown event \"" + text + "\"");
}

}  // namespace announcement_resident
