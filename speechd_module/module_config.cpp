/*
 * Parses the configuration text line by line. Each line is trimmed, and blank and # lines are
 * skipped. The name is the first run without whitespace, and the value is the trimmed rest with
 * one pair of enclosing double quotes removed.
 */
#include "speechd_module/module_config.h"

#include <cctype>

namespace speechd {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

}  // namespace

ModuleConfig ParseModuleConfig(std::string_view text) {
  ModuleConfig config;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = Trim(text.substr(0, newline));
    // A last line without a newline is the whole remainder; the remaining text then becomes empty
    // and the loop ends.
    text = newline == std::string_view::npos ? "" : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t space = 0;
    while (space < line.size() &&
           !std::isspace(static_cast<unsigned char>(line[space])))
      ++space;
    const std::string_view name = line.substr(0, space);
    std::string_view value = Trim(line.substr(space));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated option keeps the value of its last line.
    if (name == "PlayerBinary") config.player = value;
    if (name == "DefaultVoice") config.default_voice = value;
  }
  return config;
}

}  // namespace speechd
