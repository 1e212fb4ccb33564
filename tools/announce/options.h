#ifndef TOOLS_ANNOUNCE_OPTIONS_H_
#define TOOLS_ANNOUNCE_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

namespace announce {

inline constexpr char kUsage[] =
    "usage: announce [--json] [--stop-after MS] [--player PATH] FILE...\n"
    "Plays each audio file through announcement-resident in turn and prints\n"
    "the player's events with the time since it started.\n"
    "  --json            one JSON object per line instead of text\n"
    "  --stop-after MS   send Stop MS milliseconds after Play (hear the fade)\n"
    "  --player PATH     the player binary (default: announcement-resident\n"
    "                    beside this program, else from PATH)\n";

struct Options {
  bool json = false;
  std::optional<long> stop_after_ms;
  std::string player;  // empty: the default
  std::vector<std::string> files;
  bool help = false;
};

// Parses the command line (without argv[0]). Returns nullopt and sets *error
// to one line when it is wrong.
std::optional<Options> ParseOptions(const std::vector<std::string>& args,
                                    std::string* error);

}  // namespace announce

#endif  // TOOLS_ANNOUNCE_OPTIONS_H_
