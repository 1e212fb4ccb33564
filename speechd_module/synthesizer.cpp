#include "speechd_module/synthesizer.h"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "speechd_module/mark_onset.h"
#include "speechd_module/ssml_marks.h"

namespace speechd {
namespace {

// Audio handed to the callback at a time, in ms: how often `cancelled` is
// asked.
constexpr int kChunkMs = 20;
constexpr long kPlayerRate = kSampleRate;
// espeak-ng starts a message with up to this much digital silence (22 ms at
// its slowest rate); a silence longer than that was asked for (a <break/>).
constexpr long kLeadMs = 25;

// A message is played as it is synthesized: its first part, up to the
// first pause espeak-ng makes between clauses or sentences, goes to the
// player while the rest is synthesized. A pause is this much silence
// (espeak-ng's shortest, at a comma at its fastest rate, is longer; the
// closure of a stop consonant is shorter) with a word after it (espeak-ng
// gives a word's event where the pause before it starts), not the silence
// a message ends with; the part ends this far into it, and the rest of the
// pause starts the next part, where the session leaves out as much as the
// wait for the player took (session.h). A message of one clause stays one
// clip.
constexpr std::size_t kPauseFrames = 50 * kPlayerRate / 1000;
constexpr std::size_t kCutIntoPauseFrames = 5 * kPlayerRate / 1000;
// ... and not in the silence before its first sound.
constexpr std::size_t kFirstCutFrames = 100 * kPlayerRate / 1000;

// The level: espeak-ng synthesizes at the volume speech-dispatcher's
// espeak-ng module asks for (voice_settings.h), twice its normal one, where
// it limits its own peaks close to full scale. The gain, a little under 1,
// leaves room for the resampler's overshoot; above the knee a smooth curve
// takes the few samples still that high towards the ceiling and never past
// it, so no sample of the player's format is clipped.
constexpr float kGain = 0.93f;
constexpr float kKnee = 0.9f;
constexpr float kCeiling = 0.99f;

float Limited(float x) {
  const float a = std::fabs(x);
  if (a <= kKnee) return x;
  const float span = kCeiling - kKnee;
  const float y = kKnee + span * std::tanh((a - kKnee) / span);
  return x < 0 ? -y : y;
}

// Rounded half away from zero by hand: nearbyint is a library call per
// sample here, a tenth of the conversion's time.
std::int16_t ToSample(float v) {
  const float scaled = v * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled >= 0 ? scaled + 0.5f : scaled - 0.5f);
}

// What the synthesis callback works on; espeak-ng's user_data points here.
// The audio is converted as it comes, so a message is ready as soon as
// espeak-ng has finished it.
struct Collector {
  explicit Collector(std::vector<MarkInText> in_text)
      : placer(std::move(in_text)) {}

  int rate = 0;
  soxr_t resampler = nullptr;
  const std::function<void(Utterance)>* deliver = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool stop = false;

  MarkPlacer placer;
  std::vector<MarkPlacer::Placed> marks;  // placed, not yet delivered
  std::vector<std::int16_t> pcm;          // the current part, converted
  std::size_t part_frame = 0;             // the message's frame at pcm's start
  long first = 0;       // espeak-ng's sample at the message's frame 0
  bool heard = false;   // a sample other than zero has come
  std::size_t cut = 0;  // a sentence start to cut at, past the bound; 0: none
  // A long message, not yet cut at its first pause.
  bool cut_at_pause = false;
  std::size_t scanned = 0;  // frames looked at for a pause
  std::size_t quiet_from = 0;
  std::size_t quiet_frames = 0;
  std::size_t last_word = 0;  // the frame of the latest word's event

  bool QuietFrame(std::size_t frame) const {
    return speechd::QuietFrame(pcm, frame - part_frame);
  }

  // The frame to end the first part at, once a pause has come; 0 before.
  std::size_t PauseCut() {
    for (; scanned < Frames(); ++scanned) {
      if (!QuietFrame(scanned)) {
        quiet_frames = 0;
        continue;
      }
      if (quiet_frames++ == 0) quiet_from = scanned;
      if (quiet_frames >= kPauseFrames && quiet_from >= kFirstCutFrames &&
          last_word + kCutIntoPauseFrames >= quiet_from) {
        ++scanned;
        return quiet_from + kCutIntoPauseFrames;
      }
    }
    return 0;
  }

  std::size_t FrameOf(long sample) const {
    const long at = std::max(0L, sample - first);
    return static_cast<std::size_t>((at * kPlayerRate + rate / 2) / rate);
  }
  std::size_t Frames() const { return part_frame + pcm.size() / kChannels; }
  // espeak-ng's sample at the message's `frame`.
  long SampleAt(std::size_t frame) const {
    return first + static_cast<long>(frame) * rate / kPlayerRate;
  }

  // Resamples `count` samples; Flush() takes the resampler's last output
  // at the end of the message. The resampler reads espeak-ng's samples as
  // they are; the gain, linear, is applied to its output.
  void Convert(const short* wav, std::size_t count) {
    if (count != 0) Resample(wav, count);
  }
  void Flush() { Resample(nullptr, 0); }

  void Resample(const short* in, std::size_t count) {
    float out[4096];
    std::size_t offset = 0;
    for (;;) {
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      soxr_process(resampler, in == nullptr ? nullptr : in + offset,
                   count - offset, &in_done, out, std::size(out), &out_done);
      offset += in_done;
      const std::size_t at = pcm.size();
      pcm.resize(at + kChannels * out_done);
      for (std::size_t i = 0; i < out_done; ++i) {
        // espeak-ng's one channel on each of the player's.
        const std::int16_t sample = ToSample(Limited(kGain * out[i]));
        std::fill_n(
            pcm.begin() + static_cast<std::ptrdiff_t>(at + kChannels * i),
            kChannels, sample);
      }
      if (in == nullptr ? out_done == 0
                        : offset == count && out_done < std::size(out)) {
        break;
      }
    }
  }

  void Keep(std::vector<MarkPlacer::Placed> placed) {
    marks.insert(marks.end(), std::make_move_iterator(placed.begin()),
                 std::make_move_iterator(placed.end()));
  }

  // The message's frames [part_frame, end) as a part, with the marks that
  // fall in it.
  void Deliver(std::size_t end, bool last) {
    // A mark in the silence a part ends with is heard with the sound after
    // it, in the next part.
    std::size_t sounding_end = end;
    while (!last && sounding_end > part_frame && QuietFrame(sounding_end - 1)) {
      --sounding_end;
    }
    Utterance u;
    const std::size_t frames = end - part_frame;
    const auto samples = static_cast<std::ptrdiff_t>(kChannels * frames);
    if (kChannels * frames == pcm.size()) {
      u.pcm = std::move(pcm);
      pcm.clear();
    } else {
      u.pcm.assign(pcm.begin(), pcm.begin() + samples);
      pcm.erase(pcm.begin(), pcm.begin() + samples);
    }
    u.last = last;
    std::size_t taken = 0;
    for (; taken < marks.size() &&
           (last || FrameOf(marks[taken].sample) < sounding_end);
         ++taken) {
      const std::size_t frame = FrameOf(marks[taken].sample);
      u.marks.push_back(
          {std::move(marks[taken].name),
           std::min(frame - std::min(frame, part_frame), frames)});
    }
    marks.erase(marks.begin(),
                marks.begin() + static_cast<std::ptrdiff_t>(taken));
    part_frame = end;
    MoveMarksToTheirSound(u);
    (*deliver)(std::move(u));
  }
};

int OnSynth(short* wav, int count, espeak_EVENT* events) {
  auto* c = static_cast<Collector*>(events->user_data);
  if (c->stop || (*c->cancelled)()) {
    c->stop = true;
    return 1;
  }
  if (wav != nullptr && count > 0) {
    int from = 0;
    if (!c->heard) {
      const long most = c->rate * kLeadMs / 1000 - c->first;
      while (from < count && from < most && wav[from] == 0) ++from;
      c->first += from;
      c->heard = from < count;
    }
    c->Convert(wav + from, static_cast<std::size_t>(count - from));
  }
  for (espeak_EVENT* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e) {
    switch (e->type) {
      case espeakEVENT_MARK:
        c->placer.OnMark(e->id.name, e->sample);
        break;
      case espeakEVENT_WORD:
        c->placer.OnWord(static_cast<std::size_t>(e->text_position),
                         static_cast<std::size_t>(e->length), e->sample);
        if (e->length > 0) {
          c->last_word = std::max(c->last_word, c->FrameOf(e->sample));
        }
        break;
      case espeakEVENT_SENTENCE:
        // Only a very long message is cut, and only where a sentence
        // starts.
        if (c->FrameOf(e->sample) >= c->part_frame + kMaxPartFrames) {
          c->cut = c->FrameOf(e->sample);
        }
        break;
      default:
        break;
    }
  }
  if (c->cut_at_pause && c->cut == 0) {
    c->cut = c->PauseCut();
    if (c->cut != 0) c->cut_at_pause = false;
  }
  // The resampler's output lags its input a little: cut once it is there.
  if (c->cut != 0 && c->cut <= c->Frames()) {
    c->Keep(c->placer.TakeBefore(c->SampleAt(c->cut)));
    c->Deliver(c->cut, false);
    c->cut = 0;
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

Synthesizer::~Synthesizer() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

bool Synthesizer::Open(const std::string& default_voice, std::string* error) {
  rate_ = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kChunkMs, nullptr,
                            espeakINITIALIZE_DONT_EXIT);
  if (rate_ <= 0) {
    *error = "espeak-ng could not be initialized (its data missing?)";
    return false;
  }
  espeak_SetSynthCallback(OnSynth);
  soxr_error_t failed = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  resampler_ = soxr_create(rate_, static_cast<double>(kPlayerRate), 1, &failed,
                           &io, &quality, &runtime);
  if (failed != nullptr) {
    *error = std::string("no resampler: ") + failed;
    return false;
  }
  default_voice_ = default_voice.empty() ? "en" : default_voice;
  if (espeak_SetVoiceByName(default_voice_.c_str()) != EE_OK) {
    *error = "espeak-ng has no voice \"" + default_voice_ + "\"";
    return false;
  }
  applied_voice_ = default_voice_;
  // Each voice plain, then with each variant.
  std::vector<std::string> variants;
  espeak_VOICE filter;
  std::memset(&filter, 0, sizeof filter);
  filter.languages = "variant";
  for (const espeak_VOICE** v = espeak_ListVoices(&filter); *v != nullptr;
       ++v) {
    variants.emplace_back((*v)->name);
    // The identifier is "!v/<file>".
    const std::string id = (*v)->identifier;
    variant_files_[(*v)->name] = id.substr(id.find('/') + 1);
  }
  for (const espeak_VOICE** v = espeak_ListVoices(nullptr); *v != nullptr;
       ++v) {
    // languages: a priority byte, a name, a zero, ...; the first is the main.
    const std::string name = (*v)->name;
    // Upper case after the first dash, as speech-dispatcher's modules
    // write languages: "en-GB-X-RP".
    std::string language = (*v)->languages + 1;
    for (std::size_t i = language.find('-'); i < language.size(); ++i) {
      language[i] = static_cast<char>(
          std::toupper(static_cast<unsigned char>(language[i])));
    }
    voices_.push_back({name, language, "none"});
    for (const std::string& variant : variants) {
      voices_.push_back({name + "+" + variant, language, variant});
    }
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
  if (wanted == applied_voice_) return;
  espeak_ERROR status = EE_INTERNAL_ERROR;
  if (!settings.synthesis_voice.empty()) {
    // espeak-ng takes a variant by its file's name, LIST VOICES gives its
    // proper name: "...+Auntie" is "...+aunty" to espeak-ng.
    std::string name = settings.synthesis_voice;
    const std::size_t plus = name.find('+');
    if (plus != std::string::npos) {
      const auto file = variant_files_.find(name.substr(plus + 1));
      if (file != variant_files_.end()) {
        name = name.substr(0, plus + 1) + file->second;
      }
    }
    status = espeak_SetVoiceByName(name.c_str());
  } else if (!by_default) {
    // As speech-dispatcher's espeak-ng module chooses: by language, gender,
    // variant and age, espeak-ng picking the voice.
    const std::string& language =
        settings.language.empty() ? default_voice_ : settings.language;
    espeak_VOICE spec;
    std::memset(&spec, 0, sizeof spec);
    spec.languages = language.c_str();
    spec.gender = static_cast<unsigned char>(VoiceGender(settings.voice_type));
    spec.variant =
        static_cast<unsigned char>(VoiceVariant(settings.voice_type));
    spec.age = static_cast<unsigned char>(VoiceAge(settings.voice_type));
    status = espeak_SetVoiceByProperties(&spec);
  } else {
    status = espeak_SetVoiceByName(default_voice_.c_str());
  }
  // A voice that cannot be had leaves the default: better heard than not.
  if (status != EE_OK) espeak_SetVoiceByName(default_voice_.c_str());
  applied_voice_ = wanted;
}

void Synthesizer::SetParameters(const VoiceSettings& settings) {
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
                        const std::function<void(Utterance)>& deliver,
                        const std::function<bool()>& cancelled) {
  Apply(settings);
  SetParameters(settings);
  std::string said = text;
  bool ssml = true;
  if (type != RequestType::kSpeak) {
    if (type == RequestType::kKey) {
      for (char& ch : said) ch = ch == '_' ? ' ' : ch;
    }
    if (type != RequestType::kSoundIcon && Utf8Length(said) == 1) {
      // A single character is named ("comma"), not read as a word.
      said = "<speak><say-as interpret-as=\"characters\">" + Escaped(said) +
             "</say-as></speak>";
    } else {
      ssml = false;
    }
  }
  Collector c(ssml ? FindMarks(said) : std::vector<MarkInText>());
  c.rate = rate_;
  c.resampler = resampler_;
  c.deliver = &deliver;
  c.cancelled = &cancelled;
  c.cut_at_pause = true;
  // Room for the message at a slow rate, so that it is not copied as it
  // grows: pages never written cost nothing.
  c.pcm.reserve(std::min(said.size() * kChannels * kSampleRate / 10,
                         kChannels * (kMaxPartFrames + kSampleRate)));
  unsigned flags = espeakCHARS_UTF8;
  if (ssml) flags |= espeakSSML;
  espeak_Synth(said.c_str(), said.size() + 1, 0, POS_CHARACTER, 0, flags,
               nullptr, &c);
  if (!c.stop && !cancelled()) {
    c.Flush();
    c.Keep(c.placer.TakeAll(c.SampleAt(c.Frames())));
    c.Deliver(c.Frames(), true);
  }
  // Ready for the next message now, while this one plays: a clear rebuilds
  // the resampler's filters, a few hundred microseconds the next message's
  // first sound would otherwise wait for.
  soxr_clear(resampler_);
}

}  // namespace speechd
