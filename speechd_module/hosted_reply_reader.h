#ifndef SPEECHD_MODULE_HOSTED_REPLY_READER_H_
#define SPEECHD_MODULE_HOSTED_REPLY_READER_H_

// What a hosted speech-dispatcher module writes on its stdout, decoded:
// replies to our commands (one line, or "NNN-" lines closed by "NNN "), the
// events it sends on its own (701 BEGIN, 700 INDEX MARK, 702 END, 703 STOP,
// 704 PAUSE) and the audio blocks it sends when asked for server audio:
//
//   705-bits=16, 705-num_channels=N, 705-sample_rate=N, 705-num_samples=N,
//   705-big_endian=0|1 (one line each), then "705-AUDIO", one NUL byte, the
//   PCM with LF and 0x7D escaped as 0x7D and the byte XOR 0x20, an LF, and
//   the line "705 AUDIO".
//
// Bytes go in as they arrive, split anywhere; the result does not depend on
// the split. No I/O here, so the tests and the fuzz target drive it alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace speechd {

// A block holds at most this much PCM (the module writes at most 10,000
// bytes); a larger header is refused before anything is allocated.
inline constexpr std::size_t kMaxAudioBlockBytes = 64 * 1024;
// A line, and a multi-line reply all together, are refused beyond these.
inline constexpr std::size_t kMaxReplyLineBytes = 4096;
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

enum class HostedMessageType {
  kReply,      // code, lines
  kBegin,      // 701
  kIndexMark,  // 700: mark
  kEnd,        // 702
  kStop,       // 703
  kPause,      // 704
  kAudio,      // 705: audio
};

struct AudioBlock {
  int sample_rate = 0;
  int channels = 0;
  int frames = 0;                     // num_samples: samples per channel
  std::vector<std::int16_t> samples;  // interleaved, host byte order

  bool operator==(const AudioBlock&) const = default;
};

struct HostedMessage {
  HostedMessageType type = HostedMessageType::kReply;
  int code = 0;  // the three digits, for every type
  // kReply: the text after "NNN-" of each continuation line, then the text
  // after "NNN " of the closing line (so never empty).
  std::vector<std::string> lines;
  std::string mark;  // kIndexMark: the name
  AudioBlock audio;  // kAudio

  bool operator==(const HostedMessage&) const = default;
};

class HostedReplyReader {
 public:
  // Decodes `bytes`, appending each completed message to `out`. Returns
  // false once the stream is malformed (Error() says how): the messages
  // completed before the fault are in `out`, and every later call returns
  // false without reading, since nothing after a fault can be trusted.
  bool Feed(std::string_view bytes, std::vector<HostedMessage>& out);

  // Empty while the stream is well formed.
  const std::string& Error() const { return error_; }

  // True between messages: no partial line, reply or audio block is held.
  bool Idle() const;

 private:
  enum class State { kLine, kPcm, kPcmEscape, kBlockEnd };

  bool TakeByte(char byte, std::vector<HostedMessage>& out);
  bool TakeLine(std::vector<HostedMessage>& out);
  bool TakeHeaderLine(std::string_view text);
  bool StartPcm();
  bool TakePcmByte(char byte);
  bool FinishPcm();
  bool Fail(std::string why);

  State state_ = State::kLine;
  std::string line_;
  std::string error_;

  // A multi-line reply so far: its code (0: none) and lines.
  int reply_code_ = 0;
  std::vector<std::string> reply_lines_;
  std::size_t reply_bytes_ = 0;

  // "700-name" waiting for its "700 INDEX MARK".
  bool mark_pending_ = false;
  std::string mark_;

  // The audio block being read: its header fields (-1: not seen yet), its
  // PCM bytes and how many there must be.
  bool in_block_ = false;
  long bits_ = -1, channels_ = -1, rate_ = -1, frames_ = -1, big_endian_ = -1;
  std::string pcm_;
  std::size_t pcm_expected_ = 0;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_HOSTED_REPLY_READER_H_
