// Feeds arbitrary bytes, as a hosted speech-dispatcher module's output, to
// the reader of its replies, events and audio blocks: once whole, once in
// the pieces the input's first bytes choose, and once byte by byte. Checks
// that the messages, the fault and what is held do not depend on the split,
// and that every block's PCM is num_samples × channels samples within the
// block size limit.
//
// Input: one byte N, then N % 16 bytes each giving a piece's length (1-256,
// used in turn), then the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/checks.h"
#include "speechd_module/hosted_reply_reader.h"

namespace {

using speechd::HostedMessage;
using speechd::HostedReplyReader;

struct Decoded {
  std::vector<HostedMessage> messages;
  std::string error;
  bool idle = false;
};

Decoded Finish(const HostedReplyReader& reader,
               std::vector<HostedMessage> messages) {
  return {std::move(messages), reader.Error(), reader.Idle()};
}

void CheckSame(const Decoded& whole, const Decoded& split, const char* how) {
  FUZZ_CHECK(whole.messages == split.messages,
             std::string("other messages when fed ") + how);
  FUZZ_CHECK(whole.error == split.error,
             std::string("another fault when fed ") + how + ": '" +
                 whole.error + "' and '" + split.error + "'");
  FUZZ_CHECK(whole.idle == split.idle,
             std::string("another state held when fed ") + how);
}

void CheckMessage(const HostedMessage& m) {
  using speechd::HostedMessageType;
  FUZZ_CHECK(m.code >= 0 && m.code <= 999, "a code of more than three digits");
  switch (m.type) {
    case HostedMessageType::kAudio: {
      const speechd::AudioBlock& a = m.audio;
      FUZZ_CHECK(
          a.channels >= 1 && a.frames >= 0 &&
              a.samples.size() == static_cast<std::size_t>(a.frames) *
                                      static_cast<std::size_t>(a.channels),
          "a block's PCM length is not num_samples x channels x 2");
      FUZZ_CHECK(a.samples.size() * 2 <= speechd::kMaxAudioBlockBytes,
                 "a block over the size limit");
      break;
    }
    case HostedMessageType::kReply:
      FUZZ_CHECK(!m.lines.empty(), "a reply without its closing line");
      break;
    default:
      FUZZ_CHECK(m.lines.empty() && m.audio.samples.empty(),
                 "an event carrying a reply's lines or audio");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_count = data[0] % 16;
  if (size < 1 + piece_count) return 0;
  const std::uint8_t* pieces = data + 1;
  const std::string_view stream(
      reinterpret_cast<const char*>(data + 1 + piece_count),
      size - 1 - piece_count);

  HostedReplyReader whole_reader;
  std::vector<HostedMessage> out;
  const bool whole_ok = whole_reader.Feed(stream, out);
  const Decoded whole = Finish(whole_reader, std::move(out));
  FUZZ_CHECK(whole_ok == whole.error.empty(),
             "Feed's result disagrees with Error()");
  for (const HostedMessage& m : whole.messages) CheckMessage(m);

  HostedReplyReader split_reader;
  out.clear();
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t length =
        piece_count == 0 ? stream.size() : pieces[i % piece_count] + 1u;
    split_reader.Feed(stream.substr(at, length), out);
    at += length;
  }
  CheckSame(whole, Finish(split_reader, std::move(out)), "in pieces");

  HostedReplyReader bytewise_reader;
  out.clear();
  for (char byte : stream)
    bytewise_reader.Feed(std::string_view(&byte, 1), out);
  CheckSame(whole, Finish(bytewise_reader, std::move(out)), "byte by byte");
  return 0;
}
