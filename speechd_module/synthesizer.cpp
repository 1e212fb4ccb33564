#include "speechd_module/synthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>

#include "speechd_module/ssml_segments.h"
#include "tools/announce/convert.h"

namespace speechd {
namespace {

// Audio handed to the callback at a time, in ms: how often `cancelled` is
// asked, and the grain of a cut.
constexpr int kChunkMs = 20;

// What the synthesis callback works on; espeak-ng's user_data points here.
struct Collector {
  std::vector<short> samples;  // the current piece, mono at espeak's rate
  std::vector<std::string> marks;
  long first_sample = 0;  // espeak's number of samples[0]
  int rate = 0;
  const std::function<void(Piece)>* deliver = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool stop = false;

  // Hands over samples[0, count) as a piece and keeps the rest.
  void Cut(std::size_t count) {
    std::vector<float> mono(count);
    for (std::size_t i = 0; i < count; ++i) {
      mono[i] = static_cast<float>(samples[i]) / 32768.0f;
    }
    Piece piece;
    if (count > 0) piece.pcm = announce::ToPlayerFormat(mono, 1, rate);
    piece.marks_before = std::move(marks);
    marks.clear();
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(count));
    first_sample += static_cast<long>(count);
    (*deliver)(std::move(piece));
  }
};

int OnSynth(short* wav, int count, espeak_EVENT* events) {
  auto* c = static_cast<Collector*>(events->user_data);
  if (c->stop || (*c->cancelled)()) {
    c->stop = true;
    return 1;
  }
  if (wav != nullptr && count > 0)
    c->samples.insert(c->samples.end(), wav, wav + count);
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    // A new sentence starts a new piece, unless nothing came before it.
    if (e->type != espeakEVENT_SENTENCE || e->sample <= c->first_sample) {
      continue;
    }
    const auto at = static_cast<std::size_t>(e->sample - c->first_sample);
    if (at <= c->samples.size()) c->Cut(at);
  }
  return 0;
}

// Text as SSML character data.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  return out;
}

std::size_t Utf8Length(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xc0) != 0x80;
  return n;
}

}  // namespace

bool Synthesizer::Open(const std::string& default_voice, std::string* error) {
  rate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kChunkMs, nullptr,
                            espeakINITIALIZE_DONT_EXIT);
  if (rate_ <= 0) {
    *error = "espeak-ng could not be initialized (its data missing?)";
    return false;
  }
  espeak_SetSynthCallback(OnSynth);
  default_voice_ = default_voice.empty() ? "en" : default_voice;
  if (espeak_SetVoiceByName(default_voice_.c_str()) != EE_OK) {
    *error = "espeak-ng has no voice \"" + default_voice_ + "\"";
    return false;
  }
  applied_voice_ = default_voice_;
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); *v != nullptr;
       ++v) {
    // languages: a priority byte, a name, a zero, ...; the first is the main.
    const char* language = (*v)->languages + 1;
    voices_.push_back({(*v)->name, language});
  }
  return true;
}

void Synthesizer::Apply(const VoiceSettings& settings) {
  std::string wanted;  // a key for what is asked, to load a voice only once
  if (!settings.synthesis_voice.empty()) {
    wanted = "name:" + settings.synthesis_voice;
  } else if (!settings.language.empty() || !settings.voice_type.empty()) {
    wanted = "lang:" + settings.language + ":" + settings.voice_type;
  } else {
    wanted = default_voice_;
  }
  if (wanted != applied_voice_) {
    espeak_ERROR status = EE_INTERNAL_ERROR;
    if (!settings.synthesis_voice.empty()) {
      status = espeak_SetVoiceByName(settings.synthesis_voice.c_str());
    } else if (wanted != default_voice_) {
      espeak_VOICE spec;
      std::memset(&spec, 0, sizeof spec);
      spec.languages =
          settings.language.empty() ? nullptr : settings.language.c_str();
      spec.gender =
          static_cast<unsigned char>(VoiceGender(settings.voice_type));
      spec.variant =
          static_cast<unsigned char>(VoiceVariant(settings.voice_type));
      status = espeak_SetVoiceByProperties(&spec);
    }
    // A voice that cannot be had leaves the default: better heard than not.
    if (status != EE_OK) espeak_SetVoiceByName(default_voice_.c_str());
    applied_voice_ = wanted;
  }
  const SynthParameters p = ToSynthParameters(settings);
  espeak_SetParameter(espeakRATE, p.words_per_minute, 0);
  espeak_SetParameter(espeakPITCH, p.pitch, 0);
  espeak_SetParameter(espeakRANGE, p.range, 0);
  espeak_SetParameter(espeakVOLUME, p.volume, 0);
  espeak_SetParameter(espeakPUNCTUATION, p.punctuation, 0);
  espeak_SetParameter(espeakCAPITALS, p.capitals, 0);
}

void Synthesizer::Speak(RequestType type, const std::string& text,
                        const VoiceSettings& settings,
                        const std::function<void(Piece)>& deliver,
                        const std::function<bool()>& cancelled) {
  Apply(settings);
  if (type == RequestType::kSpeak) {
    std::vector<Segment> segments = SplitAtMarks(text);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (cancelled()) return;
      Segment& s = segments[i];
      if (IsSilent(s.ssml)) {
        if (!s.marks_before.empty()) deliver({{}, std::move(s.marks_before)});
        continue;
      }
      // Each stretch but the last ends with a sentence's pause, as it would
      // if the message were synthesized whole.
      SynthesizeText(s.ssml, true, i + 1 < segments.size(),
                     std::move(s.marks_before), deliver, cancelled);
    }
    return;
  }
  std::string said = text;
  if (type == RequestType::kKey) {
    for (char& c : said) c = c == '_' ? ' ' : c;
  }
  if (type != RequestType::kSoundIcon && Utf8Length(said) == 1) {
    // A single character is named ("comma"), not read as a word.
    SynthesizeText("<speak><say-as interpret-as=\"characters\">" +
                       Escaped(said) + "</say-as></speak>",
                   true, false, {}, deliver, cancelled);
    return;
  }
  SynthesizeText(said, false, false, {}, deliver, cancelled);
}

void Synthesizer::SynthesizeText(const std::string& text, bool ssml,
                                 bool end_pause, std::vector<std::string> marks,
                                 const std::function<void(Piece)>& deliver,
                                 const std::function<bool()>& cancelled) {
  Collector c;
  c.rate = rate_;
  c.deliver = &deliver;
  c.cancelled = &cancelled;
  c.marks = std::move(marks);
  unsigned flags = espeakCHARS_UTF8;
  if (ssml) flags |= espeakSSML;
  if (end_pause) flags |= espeakENDPAUSE;
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, flags,
               nullptr, &c);
  if (!c.stop && (!c.samples.empty() || !c.marks.empty())) {
    c.Cut(c.samples.size());
  }
}

}  // namespace speechd
