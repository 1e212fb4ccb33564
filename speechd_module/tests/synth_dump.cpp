// For the synthesis tests: one message through the module's synthesizer,
// with the module's settings, as the module would play it.
//
//   synth_dump OUT.pcm TYPE [--repeat=N] [NAME=VALUE ...] < text
//
// TYPE is speak, char, key or sound_icon; NAME=VALUE are SET lines. TYPE
// voices lists the voices instead, a line each: name, language, variant,
// separated by tabs. The
// message's audio (s16 stereo 48 kHz, its parts one after the other) goes to
// OUT.pcm; a JSON line on stdout gives its frames, parts and their frames,
// marks (at frames of the whole) and how long the synthesis took, and until
// its first part came, in ms, each time when it is repeated N times (the
// first includes loading the voice).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "speechd_module/synthesizer.h"

namespace {

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using speechd::RequestType;
  if (argc < 3) {
    std::fprintf(stderr, "usage: synth_dump OUT.pcm TYPE [NAME=VALUE ...]\n");
    return 2;
  }
  const std::string type_name = argv[2];
  RequestType type = RequestType::kSpeak;
  if (type_name == "char") type = RequestType::kChar;
  if (type_name == "key") type = RequestType::kKey;
  if (type_name == "sound_icon") type = RequestType::kSoundIcon;
  speechd::VoiceSettings settings;
  int repeat = 1;
  for (int i = 3; i < argc; ++i) {
    const std::string line = argv[i];
    if (line.starts_with("--repeat=")) {
      repeat = std::max(1, std::atoi(line.c_str() + 9));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos ||
        !speechd::ApplySetting(settings, line.substr(0, eq),
                               line.substr(eq + 1))) {
      std::fprintf(stderr, "synth_dump: bad setting %s\n", argv[i]);
      return 2;
    }
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  speechd::Synthesizer synthesizer;
  std::string error;
  if (!synthesizer.Open("", &error)) {
    std::fprintf(stderr, "synth_dump: %s\n", error.c_str());
    return 1;
  }
  if (type_name == "voices") {
    for (const speechd::VoiceInfo& v : synthesizer.Voices()) {
      std::printf("%s\t%s\t%s\n", v.name.c_str(), v.language.c_str(),
                  v.variant.c_str());
    }
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary);
  std::size_t frames = 0;
  int parts = 0;
  bool last = false;
  std::string marks;
  std::string part_frames;  // each part's length
  std::string took;
  std::string first_took;  // until the first part came
  for (int run = 0; run < repeat; ++run) {
    const bool keep = run == 0;
    const auto start = std::chrono::steady_clock::now();
    bool first = true;
    synthesizer.Speak(
        type, text, settings,
        [&](speechd::Utterance u) {
          if (first) {
            const std::chrono::duration<double, std::milli> ms =
                std::chrono::steady_clock::now() - start;
            if (!first_took.empty()) first_took += ",";
            first_took += std::to_string(ms.count());
            first = false;
          }
          if (!keep) return;
          for (const speechd::MarkAt& m : u.marks) {
            if (!marks.empty()) marks += ",";
            marks += "{\"name\":" + Json(m.name) +
                     ",\"frame\":" + std::to_string(frames + m.frame) + "}";
          }
          out.write(reinterpret_cast<const char*>(u.pcm.data()),
                    static_cast<std::streamsize>(u.pcm.size() * 2));
          frames += u.pcm.size() / 2;
          if (!part_frames.empty()) part_frames += ",";
          part_frames += std::to_string(u.pcm.size() / 2);
          ++parts;
          last = u.last;
        },
        [] { return false; });
    const std::chrono::duration<double, std::milli> ms =
        std::chrono::steady_clock::now() - start;
    if (!took.empty()) took += ",";
    took += std::to_string(ms.count());
  }
  out.close();
  std::printf(
      "{\"frames\":%zu,\"parts\":%d,\"part_frames\":[%s],\"last\":%s,"
      "\"synthesis_ms\":[%s],\"first_part_ms\":[%s],"
      "\"voices\":%zu,\"marks\":[%s]}\n",
      frames, parts, part_frames.c_str(), last ? "true" : "false", took.c_str(),
      first_took.c_str(), synthesizer.Voices().size(), marks.c_str());
  return out ? 0 : 1;
}
