/*
 * Parses announce's command line in one pass. Words that don't start with '-', a lone "-", an
 * empty word and every word after "--" become files; flags set fields, and --stop-after and
 * --player take the next word as their value, a repeat overriding the earlier one. The first error
 * returns nullopt with one line in *error.
 */
#include "tools/announce/options.h"

#include <charconv>

namespace announce {

std::optional<Options> ParseOptions(const std::vector<std::string>& args,
                                    std::string* error) {
  Options o;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_files || a.empty() || a[0] != '-' || a == "-") {
      o.files.push_back(a);
    } else if (a == "--") {
      only_files = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--stop-after" || a == "--player") {
      // A value-taking option as the last word has nothing to take.
      if (i + 1 == args.size()) {
        *error = a + " needs a value";
        return std::nullopt;
      }
      // The value is consumed here, so a value starting with '-' is not read as an option.
      const std::string& v = args[++i];
      if (a == "--player") {
        o.player = v;
        continue;
      }
      long ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      // from_chars must use the whole word: "soon" fails to parse, "5ms" leaves "ms" unread, and
      // "-5" parses but is negative.
      if (ec != std::errc() || end != v.data() + v.size() || ms < 0) {
        *error = "--stop-after wants milliseconds, not \"" + v + "\"";
        return std::nullopt;
      }
      o.stop_after_ms = ms;
    } else {
      *error = "unknown option " + a;
      return std::nullopt;
    }
  }
  // --help on its own needs no file.
  if (o.files.empty() && !o.help) {
    *error = "no audio file given";
    return std::nullopt;
  }
  return o;
}

}  // namespace announce
