// Feeds arbitrary bytes, cut into lines, to the speech-dispatcher module's
// protocol reader, as the server's side of the conversation. Checks every
// step: a reply is one line with a 2xx or 3xx code, a bad line leaves the
// reader ready for the next command, one-line messages stay one line, and
// the marks found in every message's SSML have positions in order, within
// its text. Settings go through the same checks SET applies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "speechd_module/protocol_reader.h"
#include "speechd_module/ssml_marks.h"
#include "speechd_module/voice_settings.h"

namespace {

void CheckRequest(const speechd::Request& r) {
  using speechd::RequestType;
  if (r.type == RequestType::kChar || r.type == RequestType::kKey ||
      r.type == RequestType::kSoundIcon) {
    FUZZ_CHECK(r.text.find('\n') == std::string::npos,
               "a one-line message with several lines: " + r.text);
  }
  if (r.type == RequestType::kSpeak) {
    std::size_t characters = 0;
    for (char c : r.text) characters += (c & 0xc0) != 0x80;
    std::size_t before = 1;
    for (const speechd::MarkInText& m : speechd::FindMarks(r.text)) {
      FUZZ_CHECK(m.position >= before && m.position <= characters + 1,
                 "a mark out of order or outside the text of: " + r.text);
      before = m.position;
    }
  }
  speechd::VoiceSettings settings;
  for (const auto& [name, value] : r.settings) {
    speechd::VoiceSettings before = settings;
    if (!speechd::ApplySetting(settings, name, value)) {
      FUZZ_CHECK(
          before.rate == settings.rate && before.language == settings.language,
          "a refused setting changed the settings: " + name);
    }
  }
  const speechd::SynthParameters p = speechd::ToSynthParameters(settings);
  FUZZ_CHECK(p.words_per_minute >= 80 && p.words_per_minute <= 450,
             "rate out of the synthesizer's range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  speechd::ProtocolReader reader;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    input = newline == std::string_view::npos ? std::string_view()
                                              : input.substr(newline + 1);
    const bool was_in_block = reader.InBlock();
    speechd::Step step = reader.Take(line);
    if (!step.reply.empty()) {
      FUZZ_CHECK(step.reply.size() > 4 &&
                     (step.reply[0] == '2' || step.reply[0] == '3') &&
                     step.reply.find('\n') == std::string::npos,
                 "a malformed reply: " + step.reply);
      if (step.reply[0] == '3') {
        FUZZ_CHECK(!reader.InBlock() && !step.request,
                   "an error reply left a block open or a request behind");
      }
    }
    if (!was_in_block && line == "QUIT") {
      FUZZ_CHECK(
          step.request && step.request->type == speechd::RequestType::kQuit,
          "QUIT between commands was not a quit");
    }
    if (step.request) CheckRequest(*step.request);
  }
  return 0;
}
