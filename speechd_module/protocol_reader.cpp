/*
 * Turns speech-dispatcher's lines into Steps with a small state machine. Outside a block, a line
 * must equal a command name or start with LIST VOICES or DEBUG and words; anything else gets 300.
 * A block command answers with its opening reply, then collects lines until a lone dot and turns
 * them into settings or text. block_, lines_ and bad_setting_ are reset when a block opens, and
 * block_ clears at each dot, so any error leaves the reader ready for the next command.
 */
#include "speechd_module/protocol_reader.h"

#include <array>
#include <optional>

namespace speechd {
namespace {

struct Command {
  std::string_view name;
  RequestType type;
  std::string_view opening;  // reply that opens a block; empty: no block
};

// Each name must be the whole line, so "STOP now" matches nothing and gets 300.
constexpr std::array<Command, 11> kCommands = {{
    {"INIT", RequestType::kInit, ""},
    {"AUDIO", RequestType::kAudio, "207 OK RECEIVING AUDIO SETTINGS"},
    {"LOGLEVEL", RequestType::kLogLevel, "207 OK RECEIVING LOGLEVEL SETTINGS"},
    {"SET", RequestType::kSet, "203 OK RECEIVING SETTINGS"},
    {"SPEAK", RequestType::kSpeak, "202 OK RECEIVING MESSAGE"},
    {"CHAR", RequestType::kChar, "202 OK RECEIVING MESSAGE"},
    {"KEY", RequestType::kKey, "202 OK RECEIVING MESSAGE"},
    {"SOUND_ICON", RequestType::kSoundIcon, "202 OK RECEIVING MESSAGE"},
    {"STOP", RequestType::kStop, ""},
    {"PAUSE", RequestType::kPause, ""},
    {"QUIT", RequestType::kQuit, ""},
}};

// The words after `command` and a space, split at spaces; nullopt when the
// line is not that command.
std::optional<std::vector<std::string>> WordsAfter(std::string_view line,
                                                   std::string_view command) {
  if (!line.starts_with(command)) return std::nullopt;
  line.remove_prefix(command.size());
  // Rejects a longer word that begins with the command, e.g. "LIST VOICESen".
  if (!line.empty() && line.front() != ' ') return std::nullopt;
  std::vector<std::string> words;
  while (!line.empty()) {
    // Runs of spaces are skipped, so "en-GB  female2" gives two words and a trailing space adds
    // none.
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    words.emplace_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return words;
}

bool IsSettings(RequestType type) {
  return type == RequestType::kAudio || type == RequestType::kLogLevel ||
         type == RequestType::kSet;
}

}  // namespace

Step ProtocolReader::Take(std::string_view line) {
  if (!block_) {
    for (const Command& c : kCommands) {
      if (line != c.name) continue;
      if (c.opening.empty()) return {"", Request{c.type, {}, {}, {}}};
      block_ = c.type;
      lines_.clear();
      bad_setting_ = false;
      return {std::string(c.opening), std::nullopt};
    }
    // LIST VOICES [language [variant]], as newer servers filter.
    if (auto words = WordsAfter(line, "LIST VOICES")) {
      if (words->size() > 2) return {"302 ERROR BAD SYNTAX", std::nullopt};
      return {"", Request{RequestType::kListVoices, {}, {}, std::move(*words)}};
    }
    // DEBUG ON file, DEBUG OFF (the server puts a space after either).
    if (auto words = WordsAfter(line, "DEBUG")) {
      // DEBUG ON needs exactly one word after it, the file; DEBUG OFF takes nothing more.
      const bool on = words->size() == 2 && (*words)[0] == "ON";
      const bool off = words->size() == 1 && (*words)[0] == "OFF";
      if (!on && !off) return {"302 ERROR BAD SYNTAX", std::nullopt};
      return {"", Request{RequestType::kDebug, {}, {}, std::move(*words)}};
    }
    return {"300 ERR UNKNOWN COMMAND", std::nullopt};
  }

  const RequestType type = *block_;
  if (line != ".") {
    // A line of the text that starts with a dot had one more put before it.
    if (line.starts_with("..")) line.remove_prefix(1);
    // name=value, both non-empty; the value may hold further '='.
    if (IsSettings(type)) {
      const std::size_t eq = line.find('=');
      // Rejects "rate", "=1" and "rate="; the error waits for the dot so the block's remaining
      // lines are still taken in.
      if (eq == 0 || eq == std::string_view::npos || eq + 1 == line.size()) {
        bad_setting_ = true;
      }
    }
    lines_.emplace_back(line);
    return {};
  }

  block_.reset();
  Request request{type, {}, {}, {}};
  if (IsSettings(type)) {
    if (bad_setting_) return {"302 ERROR BAD SYNTAX", std::nullopt};
    for (const std::string& l : lines_) {
      const std::size_t eq = l.find('=');
      request.settings.emplace_back(l.substr(0, eq), l.substr(eq + 1));
    }
    if (type == RequestType::kLogLevel) {
      return {"203 OK LOGLEVEL SET", std::move(request)};
    }
    // SET and AUDIO come back without a reply here; the caller answers once it has applied the
    // values.
    return {"", std::move(request)};
  }

  // CHAR, KEY and SOUND_ICON take exactly one line, so a block closed at once ("KEY", ".") also
  // gets 305.
  if (type != RequestType::kSpeak && lines_.size() != 1) {
    return {"305 DATA MORE THAN ONE LINE", std::nullopt};
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) request.text += '\n';
    request.text += lines_[i];
  }
  // Empty text, e.g. SPEAK closed at once or CHAR with one empty line, gets 301.
  if (request.text.empty()) return {"301 ERROR CANT SPEAK", std::nullopt};
  return {"", std::move(request)};
}

}  // namespace speechd
