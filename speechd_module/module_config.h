#ifndef SPEECHD_MODULE_MODULE_CONFIG_H_
#define SPEECHD_MODULE_MODULE_CONFIG_H_

// The module's configuration file, in speech-dispatcher's format: one
// option per line, `Name "value"`, # starts a comment.

#include <string>
#include <string_view>

namespace speechd {

struct ModuleConfig {
  std::string player;         // PlayerBinary; empty: beside this program
  std::string default_voice;  // DefaultVoice; a synthesizer voice name
};

// Options this module does not know are ignored, as speech-dispatcher's
// common options (Debug, ...) may be present. Unquoted values are taken
// up to the end of the line.
ModuleConfig ParseModuleConfig(std::string_view text);

}  // namespace speechd

#endif  // SPEECHD_MODULE_MODULE_CONFIG_H_
