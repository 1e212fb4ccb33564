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
  bool* heard = nullptr;  // the message has delivered audio
  const std::function<void(Piece)>* deliver = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool stop = false;

  // Hands over samples[0, count) as a piece and keeps the rest. The silence
  // espeak-ng starts a message with (some 12 ms) is dropped, and so is the
  // silence at the message's end when `last`: neither is worth the wait.
  void Cut(std::size_t count, bool last = false) {
    std::size_t begin = 0;
    std::size_t end = count;
    if (!*heard) {
      while (begin < end && samples[begin] == 0) ++begin;
    }
    if (last) {
      while (end > begin && samples[end - 1] == 0) --end;
    }
    std::vector<float> mono(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      mono[i - begin] = static_cast<float>(samples[i]) / 32768.0f;
    }
    Piece piece;
    if (!mono.empty()) piece.pcm = announce::ToPlayerFormat(mono, 1, rate);
    piece.marks_before = std::move(marks);
    marks.clear();
    samples.erase(samples.begin(),
                  samples.begin() + static_cast<std::ptrdiff_t>(count));
    first_sample += static_cast<long>(count);
    if (piece.pcm.empty() && piece.marks_before.empty()) return;
    *heard = *heard || !piece.pcm.empty();
    (*deliver)(std::move(piece));
  }
};

int OnSynth(short* wav, int count, espeak_EVENT* events) {
  auto* c = static_cast<Collector*>(events->user_data);
  if (c->stop || (*c->cancelled)()) {
    c->stop = true;
    return 1;
  }
  if (wav != nullptr && count > 0) {
    c->samples.insert(c->samples.end(), wav, wav + count);
  }
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    // A new sentence starts a new piece; so does the message's first clause
    // end, so that the first sound waits for one clause only.
    const bool cut = e->type == espeakEVENT_SENTENCE ||
                     (e->type == espeakEVENT_END && !*c->heard);
    if (!cut || e->sample <= c->first_sample) continue;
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
  // The server always names a voice type, "male1" unless asked otherwise:
  // that and no language is the configured default voice itself.
  const bool by_default =
      settings.synthesis_voice.empty() && settings.language.empty() &&
      (settings.voice_type.empty() || settings.voice_type == "male1");
  std::string wanted;  // a key for what is asked, to load a voice only once
  if (!settings.synthesis_voice.empty()) {
    wanted = "name:" + settings.synthesis_voice;
  } else if (!by_default) {
    wanted = "lang:" + settings.language + ":" + settings.voice_type;
  } else {
    wanted = default_voice_;
  }
  if (wanted != applied_voice_) {
    espeak_ERROR status = EE_INTERNAL_ERROR;
    if (!settings.synthesis_voice.empty()) {
      status = espeak_SetVoiceByName(settings.synthesis_voice.c_str());
    } else if (!by_default) {
      const std::string& language =
          settings.language.empty() ? default_voice_ : settings.language;
      espeak_VOICE spec;
      std::memset(&spec, 0, sizeof spec);
      spec.languages = language.c_str();
      spec.gender =
          static_cast<unsigned char>(VoiceGender(settings.voice_type));
      spec.variant =
          static_cast<unsigned char>(VoiceVariant(settings.voice_type));
      status = espeak_SetVoiceByProperties(&spec);
    } else {
      status = espeak_SetVoiceByName(default_voice_.c_str());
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
  if (p.punctuation_list != nullptr) {
    espeak_SetPunctuationList(p.punctuation_list);
  }
  espeak_SetParameter(espeakCAPITALS, p.capitals, 0);
}

void Synthesizer::Speak(RequestType type, const std::string& text,
                        const VoiceSettings& settings,
                        const std::function<void(Piece)>& deliver,
                        const std::function<bool()>& cancelled) {
  Apply(settings);
  bool heard = false;
  if (type == RequestType::kSpeak) {
    std::vector<Segment> segments = SplitAtMarks(text);
    std::size_t last_text = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!IsSilent(segments[i].ssml)) last_text = i;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (cancelled()) return;
      Segment& s = segments[i];
      if (IsSilent(s.ssml)) {
        if (!s.marks_before.empty()) deliver({{}, std::move(s.marks_before)});
        continue;
      }
      // Each stretch but the last ends with a sentence's pause, as it would
      // if the message were synthesized whole.
      SynthesizeText(s.ssml, true, i == last_text, std::move(s.marks_before),
                     heard, deliver, cancelled);
    }
    return;
  }
  std::string said = text;
  if (type == RequestType::kKey) {
    for (char& c : said) c = c == '_' ? ' ' : c;
  }
  if (type != RequestType::kSoundIcon && Utf8Length(said) == 1) {
    // A single character is named ("comma"), not read as a word.
    said = "<speak><say-as interpret-as=\"characters\">" + Escaped(said) +
           "</say-as></speak>";
    SynthesizeText(said, true, true, {}, heard, deliver, cancelled);
    return;
  }
  SynthesizeText(said, false, true, {}, heard, deliver, cancelled);
}

void Synthesizer::SynthesizeText(const std::string& text, bool ssml, bool last,
                                 std::vector<std::string> marks, bool& heard,
                                 const std::function<void(Piece)>& deliver,
                                 const std::function<bool()>& cancelled) {
  Collector c;
  c.rate = rate_;
  c.heard = &heard;
  c.deliver = &deliver;
  c.cancelled = &cancelled;
  c.marks = std::move(marks);
  unsigned flags = espeakCHARS_UTF8;
  if (ssml) flags |= espeakSSML;
  if (!last) flags |= espeakENDPAUSE;
  espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, flags,
               nullptr, &c);
  if (!c.stop) c.Cut(c.samples.size(), last);
}

}  // namespace speechd
