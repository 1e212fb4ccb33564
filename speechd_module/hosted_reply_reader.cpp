/*
 * Decodes the hosted module's stdout as a byte-driven state machine. TakeByte adds plain bytes to
 * the current line, or to the PCM with escapes undone while inside an audio block; each LF hands
 * the finished line to TakeLine. TakeLine routes the line by what is still open (audio header,
 * mark awaiting its closing line, multi-line reply) or else by its code. The NUL after "705-AUDIO"
 * triggers StartPcm, which checks the header, and an LF in the PCM ends it. The first fault stores
 * its reason through Fail, and every later Feed returns false.
 */
#include "speechd_module/hosted_reply_reader.h"

#include <charconv>
#include <utility>

namespace speechd {
namespace {

constexpr char kEscape = 0x7d;
constexpr char kEscapeFlip = 0x20;
constexpr int kAudioCode = 705;
constexpr int kMarkCode = 700;

// The code of "NNN-text" or "NNN text" and whether it continues; false for
// any other line.
bool SplitCode(std::string_view line, int& code, bool& continues) {
  // Three digits and a separator are required: "200 OK" gives 200, not continued; "200-a" gives
  // 200, continued; "20" and "20x OK" are refused.
  if (line.size() < 4 || (line[3] != '-' && line[3] != ' ')) return false;
  code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    code = code * 10 + (line[i] - '0');
  }
  continues = line[3] == '-';
  return true;
}

bool ParseCount(std::string_view text, long& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must parse: "16x" stops before the x and fails, as do a sign, an overflow or a
  // negative value.
  return ec == std::errc() && ptr == end && value >= 0;
}

HostedMessage Message(HostedMessageType type, int code) {
  HostedMessage message;
  message.type = type;
  message.code = code;
  return message;
}

}  // namespace

bool HostedReplyReader::Feed(std::string_view bytes,
                             std::vector<HostedMessage>& out) {
  // The fault is sticky, so no byte after it is read.
  if (!error_.empty()) return false;
  for (char byte : bytes) {
    if (!TakeByte(byte, out)) return false;
  }
  return true;
}

bool HostedReplyReader::Idle() const {
  return error_.empty() && state_ == State::kLine && line_.empty() &&
         !in_block_ && reply_code_ == 0 && !mark_pending_;
}

bool HostedReplyReader::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

bool HostedReplyReader::TakeByte(char byte, std::vector<HostedMessage>& out) {
  switch (state_) {
    case State::kPcm:
      if (byte == '\n') return FinishPcm();
      if (byte == kEscape) {
        state_ = State::kPcmEscape;
        return true;
      }
      return TakePcmByte(byte);
    case State::kPcmEscape: {
      // Both bytes that are ever escaped come back by XOR with 0x20, so 0x2A turns back into LF
      // and 0x5D into the escape byte.
      const char plain = static_cast<char>(byte ^ kEscapeFlip);
      // Only LF and the escape itself are ever escaped; anything else
      // (an LF right after the escape included) means lost bytes.
      if (plain != '\n' && plain != kEscape) {
        return Fail("an escape of a byte that needs none in an audio block");
      }
      state_ = State::kPcm;
      return TakePcmByte(plain);
    }
    case State::kLine:
    case State::kBlockEnd:
      break;
  }
  // The line is cleared even on a fault, and in kBlockEnd this LF ends the line that must close
  // the block.
  if (byte == '\n') {
    const bool taken = TakeLine(out);
    line_.clear();
    return taken;
  }
  if (byte == '\0') {
    // The NUL counts only directly after the "705-AUDIO" line inside a block; that line carries no
    // header value, so it is dropped here.
    if (state_ == State::kLine && in_block_ && line_ == "705-AUDIO") {
      line_.clear();
      return StartPcm();
    }
    return Fail("a NUL byte outside an audio block's PCM");
  }
  // Checked before appending, so a line holds at most kMaxReplyLineBytes bytes and the next byte
  // fails.
  if (line_.size() == kMaxReplyLineBytes) return Fail("a line too long");
  line_.push_back(byte);
  return true;
}

bool HostedReplyReader::TakeLine(std::vector<HostedMessage>& out) {
  if (state_ == State::kBlockEnd) {
    if (line_ != "705 AUDIO") return Fail("an audio block not closed");
    HostedMessage message = Message(HostedMessageType::kAudio, kAudioCode);
    message.audio.sample_rate = static_cast<int>(rate_);
    message.audio.channels = static_cast<int>(channels_);
    message.audio.frames = static_cast<int>(frames_);
    // pcm_ holds exactly frames*channels*2 bytes, so it always splits evenly into samples.
    message.audio.samples.resize(pcm_.size() / 2);
    for (std::size_t i = 0; i < message.audio.samples.size(); ++i) {
      const unsigned first = static_cast<std::uint8_t>(pcm_[2 * i]);
      const unsigned second = static_cast<std::uint8_t>(pcm_[2 * i + 1]);
      const unsigned value =
          big_endian_ ? (first << 8) | second : (second << 8) | first;
      // Values above 0x7FFF wrap to negatives: bytes FF FE big-endian give -2.
      message.audio.samples[i] = static_cast<std::int16_t>(value);
    }
    out.push_back(std::move(message));
    state_ = State::kLine;
    in_block_ = false;
    pcm_.clear();
    return true;
  }
  const bool between = !in_block_ && reply_code_ == 0 && !mark_pending_;
  // Some module versions follow a mark with an empty line.
  if (line_.empty() && between) return true;

  int code = 0;
  bool continues = false;
  if (!SplitCode(line_, code, continues)) return Fail("not a reply line");
  // SplitCode has ensured at least four bytes, so the text after the separator can be taken.
  std::string_view text = std::string_view(line_).substr(4);

  // Until the NUL, every line inside a block must be a "705-" header line.
  if (in_block_) {
    if (code != kAudioCode || !continues) {
      return Fail("an audio block's header cut short");
    }
    return TakeHeaderLine(text);
  }
  if (mark_pending_) {
    if (code != kMarkCode || continues) return Fail("a mark name not closed");
    HostedMessage message = Message(HostedMessageType::kIndexMark, code);
    message.mark = std::move(mark_);
    out.push_back(std::move(message));
    mark_pending_ = false;
    return true;
  }
  if (reply_code_ != 0) {
    if (code != reply_code_) return Fail("a reply's lines with two codes");
    reply_bytes_ += text.size();
    // The limit counts only the texts after the codes, summed over all the reply's lines.
    if (reply_bytes_ > kMaxReplyBytes) return Fail("a reply too long");
    reply_lines_.emplace_back(text);
    if (continues) return true;
    HostedMessage message = Message(HostedMessageType::kReply, code);
    message.lines = std::move(reply_lines_);
    out.push_back(std::move(message));
    reply_lines_.clear();
    reply_code_ = 0;
    reply_bytes_ = 0;
    return true;
  }

  switch (code) {
    case kAudioCode:
      if (!continues) return Fail("705 AUDIO without a block");
      in_block_ = true;
      // Every field starts unseen, so StartPcm can tell which header lines never came.
      bits_ = channels_ = rate_ = frames_ = big_endian_ = -1;
      return TakeHeaderLine(text);
    case kMarkCode:
      if (!continues) return Fail("an index mark without its name");
      mark_pending_ = true;
      mark_ = text;
      return true;
    case 701:
    case 702:
    case 703:
    case 704: {
      if (continues) return Fail("an event on several lines");
      // Indexed by code minus 701: 701 BEGIN, 702 END, 703 STOP, 704 PAUSE.
      constexpr HostedMessageType kEvents[] = {
          HostedMessageType::kBegin, HostedMessageType::kEnd,
          HostedMessageType::kStop, HostedMessageType::kPause};
      out.push_back(Message(kEvents[code - 701], code));
      return true;
    }
    default:
      break;
  }
  // Any other continued code opens a multi-line reply, which the later lines must keep.
  if (continues) {
    reply_code_ = code;
    reply_bytes_ = text.size();
    reply_lines_.emplace_back(text);
    return true;
  }
  HostedMessage message = Message(HostedMessageType::kReply, code);
  message.lines.emplace_back(text);
  out.push_back(std::move(message));
  return true;
}

bool HostedReplyReader::TakeHeaderLine(std::string_view text) {
  // Split at the first '=': "bits=16" gives name "bits" and value 16.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Fail("an audio block's header line without a value");
  }
  const std::string_view name = text.substr(0, equals);
  long value = 0;
  if (!ParseCount(text.substr(equals + 1), value)) {
    return Fail("an audio block's header value not a count");
  }
  if (name == "bits") {
    bits_ = value;
  } else if (name == "num_channels") {
    channels_ = value;
  } else if (name == "sample_rate") {
    rate_ = value;
  } else if (name == "num_samples") {
    frames_ = value;
  } else if (name == "big_endian") {
    big_endian_ = value;
  }
  // Other names are left alone: a later module may add some.
  return true;
}

bool HostedReplyReader::StartPcm() {
  // All five fields are required, in any order.
  if (bits_ < 0 || channels_ < 0 || rate_ < 0 || frames_ < 0 ||
      big_endian_ < 0) {
    return Fail("an audio block's header incomplete");
  }
  if (bits_ != 16) return Fail("an audio block not of 16-bit samples");
  if (channels_ < 1 || channels_ > 8) {
    return Fail("an audio block's channel count out of range");
  }
  if (rate_ < 1000 || rate_ > 384000) {
    return Fail("an audio block's sample rate out of range");
  }
  if (big_endian_ > 1) return Fail("an audio block's byte order unknown");
  // Checked before multiplying, so nothing overflows.
  if (frames_ > static_cast<long>(kMaxAudioBlockBytes) ||
      static_cast<std::size_t>(frames_ * channels_ * 2) > kMaxAudioBlockBytes) {
    return Fail("an audio block too large");
  }
  pcm_expected_ = static_cast<std::size_t>(frames_ * channels_ * 2);
  pcm_.clear();
  pcm_.reserve(pcm_expected_);
  state_ = State::kPcm;
  return true;
}

bool HostedReplyReader::TakePcmByte(char byte) {
  // A byte beyond the promised count means the block overran its header.
  if (pcm_.size() == pcm_expected_) {
    return Fail("an audio block longer than its num_samples");
  }
  pcm_.push_back(byte);
  return true;
}

bool HostedReplyReader::FinishPcm() {
  // An unescaped LF ends the PCM at once, so too few bytes here means bytes were lost or an LF was
  // left unescaped.
  if (pcm_.size() != pcm_expected_) {
    return Fail("an audio block shorter than its num_samples");
  }
  state_ = State::kBlockEnd;
  return true;
}

}  // namespace speechd
