#ifndef SPEECHD_MODULE_PROTOCOL_READER_H_
#define SPEECHD_MODULE_PROTOCOL_READER_H_

// speech-dispatcher's side of the module conversation, one line at a time:
// commands on single lines, and blocks of lines closed by a line holding a
// single dot (a message's text, or name=value settings). No I/O here, so the
// tests and the fuzz target drive it with plain strings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace speechd {

enum class RequestType {
  kInit,
  kAudio,      // settings: the server's audio parameters (ignored)
  kLogLevel,   // settings: log_level=N
  kSet,        // settings for the following messages
  kSpeak,      // text: SSML
  kChar,       // text: one character
  kKey,        // text: a key name
  kSoundIcon,  // text: an icon's name
  kStop,
  kPause,
  kListVoices,  // words: an optional language, then an optional variant
  kDebug,       // words: "ON" and a file, or "OFF"
  kQuit,
};

struct Request {
  RequestType type = RequestType::kInit;
  std::string text;  // kSpeak, kChar, kKey, kSoundIcon; dot-escaping undone
  std::vector<std::pair<std::string, std::string>> settings;  // in order
  std::vector<std::string> words;  // kListVoices, kDebug: after the command
};

// What one line leads to: a reply line to write first (without its newline;
// empty for none), then possibly a whole request to carry out.
struct Step {
  std::string reply;
  std::optional<Request> request;
};

class ProtocolReader {
 public:
  // Takes one line without its newline. Requests that need an answer from
  // what they do (INIT, LIST VOICES, DEBUG, SPEAK's "200 OK SPEAKING", SET's
  // "203 OK SETTINGS RECEIVED", AUDIO's "203 OK AUDIO INITIALIZED") come
  // back with no reply: the caller answers them. A line that is not a command
  // gets its 3xx reply and no request, and the reader is ready for the next
  // command.
  Step Take(std::string_view line);

  // True between a block's opening command and its closing dot.
  bool InBlock() const { return block_.has_value(); }

 private:
  std::optional<RequestType> block_;
  std::vector<std::string> lines_;
  bool bad_setting_ = false;
};

// "200 OK SPEAKING" and the other fixed replies.
inline constexpr std::string_view kReplySpeaking = "200 OK SPEAKING";
inline constexpr std::string_view kReplySettingsReceived =
    "203 OK SETTINGS RECEIVED";
inline constexpr std::string_view kReplyInvalidValue =
    "303 ERROR INVALID PARAMETER OR VALUE";

}  // namespace speechd

#endif  // SPEECHD_MODULE_PROTOCOL_READER_H_
