#include "speechd_module/protocol_reader.h"

#include <array>

namespace speechd {
namespace {

struct Command {
  std::string_view name;
  RequestType type;
  std::string_view opening;  // reply that opens a block; empty: no block
};

constexpr std::array<Command, 12> kCommands = {{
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
    {"LIST VOICES", RequestType::kListVoices, ""},
    {"QUIT", RequestType::kQuit, ""},
}};

bool IsSettings(RequestType type) {
  return type == RequestType::kAudio || type == RequestType::kLogLevel ||
         type == RequestType::kSet;
}

}  // namespace

Step ProtocolReader::Take(std::string_view line) {
  if (!block_) {
    for (const Command& c : kCommands) {
      if (line != c.name) continue;
      if (c.opening.empty()) return {"", Request{c.type, {}, {}}};
      block_ = c.type;
      lines_.clear();
      bad_setting_ = false;
      return {std::string(c.opening), std::nullopt};
    }
    return {"300 ERR UNKNOWN COMMAND", std::nullopt};
  }

  const RequestType type = *block_;
  if (line != ".") {
    // A line of the text that starts with a dot had one more put before it.
    if (line.starts_with("..")) line.remove_prefix(1);
    if (IsSettings(type) && line.find('=') == std::string_view::npos) {
      bad_setting_ = true;
    }
    lines_.emplace_back(line);
    return {};
  }

  block_.reset();
  Request request{type, {}, {}};
  if (IsSettings(type)) {
    if (bad_setting_) return {"302 ERROR BAD SYNTAX", std::nullopt};
    for (const std::string& l : lines_) {
      const std::size_t eq = l.find('=');
      request.settings.emplace_back(l.substr(0, eq), l.substr(eq + 1));
    }
    if (type == RequestType::kAudio) {
      return {"203 OK AUDIO INITIALIZED", std::move(request)};
    }
    if (type == RequestType::kLogLevel) {
      return {"203 OK LOGLEVEL SET", std::move(request)};
    }
    return {"", std::move(request)};
  }

  if (type != RequestType::kSpeak && lines_.size() != 1) {
    return {"305 DATA MORE THAN ONE LINE", std::nullopt};
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) request.text += '\n';
    request.text += lines_[i];
  }
  if (request.text.empty()) return {"301 ERROR CANT SPEAK", std::nullopt};
  return {"", std::move(request)};
}

}  // namespace speechd
