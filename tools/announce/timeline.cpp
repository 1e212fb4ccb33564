/*
 * Writes announce's timeline to one stream, one line per event, command sent or player exit. Each
 * line gets its time in seconds since start_, rounded to the millisecond, and is written either as
 * a JSON object with keys in a fixed order or as fixed-width text behind Prefix. Every line ends
 * with std::endl, so each is flushed as it is written.
 */
#include "tools/announce/timeline.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace announce {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, so JSON readers see 0.412 and not 0.41200000000000003.
double Rounded(double s) { return std::round(s * 1000) / 1000; }

}  // namespace

double Timeline::SecondsAt(Clock::time_point t) const {
  // Times before start_ come out negative.
  return Rounded(std::chrono::duration<double>(t - start_).count());
}

void Timeline::Prefix(double t) {
  char text[32];
  // Three decimals, matching the millisecond rounding in SecondsAt.
  std::snprintf(text, sizeof text, "  +%.3fs  ", t);
  out_ << text;
}

void Timeline::Event(const announcement_resident::Event& event,
                     const std::string& file) {
  const double t = SecondsAt(event.at);
  const char* name = announcement_resident::EventName(event.type);
  if (json_) {
    nlohmann::ordered_json j = {
        {"t", t}, {"event", name}, {"id", event.id}, {"frames", event.frames}};
    // The file key appears only for events tied to a clip.
    if (!file.empty()) j["file"] = file;
    out_ << j.dump() << std::endl;
    return;
  }
  char text[96];
  // Names are padded to 9 columns so the ids line up in text output.
  std::snprintf(text, sizeof text, "%-9s  id=%u frames=%llu", name,
                static_cast<unsigned>(event.id),
                static_cast<unsigned long long>(event.frames));
  Prefix(t);
  out_ << text << (file.empty() ? "" : "  " + file) << std::endl;
}

void Timeline::Sent(const char* command, std::uint32_t id,
                    Clock::time_point at) {
  const double t = SecondsAt(at);
  // Quit is the only command printed without an id.
  const bool has_id = std::string(command) != "Quit";
  if (json_) {
    nlohmann::ordered_json j = {{"t", t}, {"sent", command}};
    if (has_id) j["id"] = id;
    out_ << j.dump() << std::endl;
    return;
  }
  char text[64];
  if (has_id) {
    std::snprintf(text, sizeof text, "> %-7s  id=%u", command,
                  static_cast<unsigned>(id));
  } else {
    std::snprintf(text, sizeof text, "> %s", command);
  }
  Prefix(t);
  out_ << text << std::endl;
}

void Timeline::Ended(const announcement_resident::PlayerExit& exit) {
  // Stamped when it is printed, since the exit carries no time of its own.
  const double t = SecondsAt(Clock::now());
  if (json_) {
    nlohmann::ordered_json j = {{"t", t}, {"exit_code", exit.status.code}};
    // The signal key is written only when a signal ended the player.
    if (exit.status.signal != 0) j["signal"] = exit.status.signal;
    out_ << j.dump() << std::endl;
    return;
  }
  Prefix(t);
  out_ << "exit       " << exit.status.Describe() << std::endl;
}

}  // namespace announce
