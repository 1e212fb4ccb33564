// For the synthesis tests: espeak-ng's own synthesis of a text in one
// espeak_Synth call, as a program using espeak-ng directly makes it, to
// compare the module's audio with.
//
//   espeak_reference OUT.pcm LANGUAGE GENDER VARIANT AGE WPM PITCH RANGE
//                    VOLUME PUNCTUATION SSML < text
//
// The voice is chosen by its properties; PUNCTUATION is espeak-ng's (0 none,
// 1 all); SSML 1 reads the text as SSML. The audio (s16 mono at espeak-ng's
// rate) goes to OUT.pcm; a JSON line on stdout gives the rate, the samples
// and the mark and word events with their samples.

#include <espeak-ng/speak_lib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

std::ofstream out;
long samples = 0;
std::string marks;
std::string words;

int OnSynth(short* wav, int count, espeak_EVENT* events) {
  if (wav != nullptr && count > 0) {
    out.write(reinterpret_cast<const char*>(wav),
              static_cast<std::streamsize>(count) * 2);
    samples += count;
  }
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    if (e->type == espeakEVENT_MARK) {
      if (!marks.empty()) marks += ",";
      marks += "{\"name\":\"" + std::string(e->id.name) +
               "\",\"sample\":" + std::to_string(e->sample) + "}";
    } else if (e->type == espeakEVENT_WORD) {
      if (!words.empty()) words += ",";
      words += "{\"position\":" + std::to_string(e->text_position) +
               ",\"sample\":" + std::to_string(e->sample) + "}";
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr,
                 "usage: espeak_reference OUT.pcm LANGUAGE GENDER VARIANT AGE "
                 "WPM PITCH RANGE VOLUME PUNCTUATION SSML < text\n");
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 20, nullptr,
                                     espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return 1;
  espeak_SetSynthCallback(OnSynth);
  espeak_VOICE spec;
  std::memset(&spec, 0, sizeof spec);
  spec.languages = argv[2];
  spec.gender = static_cast<unsigned char>(std::atoi(argv[3]));
  spec.variant = static_cast<unsigned char>(std::atoi(argv[4]));
  spec.age = static_cast<unsigned char>(std::atoi(argv[5]));
  if (espeak_SetVoiceByProperties(&spec) != EE_OK) return 1;
  espeak_SetParameter(espeakRATE, std::atoi(argv[6]), 0);
  espeak_SetParameter(espeakPITCH, std::atoi(argv[7]), 0);
  espeak_SetParameter(espeakRANGE, std::atoi(argv[8]), 0);
  espeak_SetParameter(espeakVOLUME, std::atoi(argv[9]), 0);
  espeak_SetParameter(espeakPUNCTUATION, std::atoi(argv[10]), 0);
  espeak_SetParameter(espeakCAPITALS, 0, 0);
  unsigned flags = espeakCHARS_UTF8;
  if (std::atoi(argv[11]) != 0) flags |= espeakSSML;
  out.open(argv[1], std::ios::binary);
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, flags,
               nullptr, nullptr);
  out.close();
  std::printf("{\"rate\":%d,\"samples\":%ld,\"marks\":[%s],\"words\":[%s]}\n",
              rate, samples, marks.c_str(), words.c_str());
  return out ? 0 : 1;
}
