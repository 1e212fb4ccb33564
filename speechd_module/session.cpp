#include "speechd_module/session.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "speechd_module/mark_onset.h"

namespace speechd {
namespace {

using std::chrono::microseconds;

// A clip played this soon after the one before was reported follows it.
constexpr microseconds kBackToBack{100000};

microseconds FrameTime(std::size_t frame) {
  return microseconds(static_cast<std::int64_t>(frame) * 1000000 / kSampleRate);
}

// Leaves out up to `most` frames of the silence `u` starts with, never its
// first sound, and moves its marks with the audio.
void DropLeadingPause(Utterance& u, std::size_t most) {
  const std::size_t frames = u.Frames();
  std::size_t quiet = 0;
  while (quiet < frames && quiet < most && QuietFrame(u.pcm, quiet)) ++quiet;
  if (quiet == 0 || quiet == frames) return;
  u.pcm.erase(u.pcm.begin(),
              u.pcm.begin() + static_cast<std::ptrdiff_t>(kChannels * quiet));
  for (MarkAt& m : u.marks) m.frame -= std::min(m.frame, quiet);
}

// Leaves out up to `most` frames of the silence `u` ends with, never its
// last sound; a mark in what is left out is heard at the new end.
void DropTrailingPause(Utterance& u, std::size_t most) {
  const std::size_t frames = u.Frames();
  std::size_t quiet = 0;
  while (quiet < frames && quiet < most &&
         QuietFrame(u.pcm, frames - 1 - quiet)) {
    ++quiet;
  }
  if (quiet == 0 || quiet == frames) return;
  u.pcm.resize(kChannels * (frames - quiet));
  for (MarkAt& m : u.marks) m.frame = std::min(m.frame, frames - quiet);
}

bool IsServerMark(const std::string& name) {
  return name.starts_with("__spd_");
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// LIST VOICES <language> [<variant>]: the language as it is ("en-GB") or
// its first part ("en"), the variant as it is, letter case aside.
bool Matches(std::string_view language, std::string_view variant,
             const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  const std::string_view wanted = filter[0];
  if (!EqualNoCase(wanted, language) &&
      !EqualNoCase(wanted, language.substr(0, language.find('-')))) {
    return false;
  }
  return filter.size() < 2 || EqualNoCase(filter[1], variant);
}

// The AUDIO settings the server sends when it does not play the audio.
bool KnownAudioSetting(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "audio_output_method",   "audio_oss_device",   "audio_alsa_device",
      "audio_nas_server",      "audio_pulse_server", "audio_pulse_device",
      "audio_pulse_min_length"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

Session::Session(SynthPort& synth, PlayerPort& player, LineSink& out,
                 SessionOptions options)
    : synth_(synth), player_(player), out_(out), options_(std::move(options)) {}

bool Session::Take(const Step& step, TimePoint now,
                   std::optional<TimePoint> read_at) {
  if (quit_) return false;
  Tick(now);
  if (!step.reply.empty()) Write({step.reply});
  if (step.request) Handle(*step.request, now, read_at.value_or(now));
  return !quit_;
}

void Session::Handle(const Request& r, TimePoint now, TimePoint read_at) {
  switch (r.type) {
    case RequestType::kInit:
      Init();
      return;
    case RequestType::kAudio:
      Audio(r);
      return;
    case RequestType::kLogLevel:
      return;  // answered by the reader
    case RequestType::kSet:
      Set(r);
      return;
    case RequestType::kSpeak:
    case RequestType::kChar:
    case RequestType::kKey:
    case RequestType::kSoundIcon:
      Speak(r, read_at);
      return;
    case RequestType::kStop:
      Stop();
      return;
    case RequestType::kPause:
      Pause(now);
      return;
    case RequestType::kListVoices:
      ListVoices(r);
      return;
    case RequestType::kDebug: {
      const bool on = r.words.front() == "ON";
      if (options_.debug && !options_.debug(on, on ? r.words[1] : "")) {
        Write({"303 CANT OPEN CUSTOM DEBUG FILE"});
      } else {
        Write({on ? "200 OK DEBUGGING ON" : "200 OK DEBUGGING OFF"});
      }
      return;
    }
    case RequestType::kQuit:
      // Silence at once; no event follows the reply.
      if (clip_ && !clip_->stopped) player_.Stop(clip_->id);
      if (message_) synth_.Cancel(message_->number);
      Write({"210 OK QUIT"});
      quit_ = true;
      return;
  }
}

void Session::Init() {
  if (initialized_) {
    Write({"299-announcement-resident: already initialized",
           "299 OK LOADED SUCCESSFULLY"});
    return;
  }
  std::string error;
  if (!synth_.Open(&error)) {
    Write({"399-announcement-resident: " + error, "399 ERR CANT INIT MODULE"});
    return;
  }
  // Ready for the first message; one that cannot start now is started
  // again then.
  player_.Start();
  player_starting_ = true;
  initialized_ = true;
  Write({"299-announcement-resident: espeak-ng, played by the resident player",
         "299 OK LOADED SUCCESSFULLY"});
}

void Session::Audio(const Request& r) {
  bool server = false;
  bool known = true;
  for (const auto& [name, value] : r.settings) {
    if (name == "audio_output_method" && value == "server") server = true;
    known = known && KnownAudioSetting(name);
  }
  if (server) {
    // This module plays its own audio; the server then sends its settings
    // for a module that does.
    Write(
        {"300-announcement-resident plays its audio through the resident "
         "player, not through the server",
         "300 MODULE ERROR"});
  } else if (!known) {
    Write({std::string(kReplyInvalidValue)});
  } else {
    Write({"203 OK AUDIO INITIALIZED"});
  }
}

void Session::Set(const Request& r) {
  VoiceSettings changed = settings_;
  for (const auto& [name, value] : r.settings) {
    if (!ApplySetting(changed, name, value)) {
      Write({std::string(kReplyInvalidValue)});
      return;
    }
  }
  settings_ = std::move(changed);
  Write({std::string(kReplySettingsReceived)});
}

void Session::ListVoices(const Request& r) {
  std::vector<std::string> lines;
  for (const VoiceInfo& v : synth_.Voices()) {
    const std::string language = v.language.empty() ? "none" : v.language;
    const std::string variant = v.variant.empty() ? "none" : v.variant;
    if (!Matches(language, variant, r.words)) continue;
    lines.push_back("200-" + v.name + "\t" + language + "\t" + variant);
  }
  lines.emplace_back(lines.empty() ? "304 CANT LIST VOICES"
                                   : "200 OK VOICE LIST SENT");
  Write(std::move(lines));
}

void Session::Speak(const Request& r, TimePoint read_at) {
  if (!initialized_) {
    Write({"401 ERROR NOT INITIALIZED"});
    return;
  }
  if (message_) {
    Write({"301 ERROR CANT SPEAK: STILL SPEAKING"});
    return;
  }
  Write({std::string(kReplySpeaking)});
  message_.emplace();
  message_->number = next_message_++;
  message_->read_at = read_at;
  pause_wanted_ = false;
  synth_.Start(message_->number, r.type, r.text, settings_);
  if (state_ == State::kIdle) state_ = State::kSpeaking;
  // stopping: the message waits for the player's "completed".
}

void Session::Stop() {
  switch (state_) {
    case State::kIdle:
      return;
    case State::kSpeaking:
    case State::kPausing:
      if (clip_ && !clip_->stopped) {
        player_.Stop(clip_->id);
        clip_->stopped = true;
      }
      synth_.Cancel(message_->number);
      Finish("703 STOP");
      state_ = clip_ ? State::kStopping : State::kIdle;
      return;
    case State::kStopping:
      if (message_) {
        synth_.Cancel(message_->number);
        Finish("703 STOP");
      }
      return;
  }
}

void Session::Pause(TimePoint now) {
  switch (state_) {
    case State::kIdle:
    case State::kPausing:
      return;
    case State::kSpeaking:
      if (!message_->begun) {
        // Nothing said yet: the server says it all again on resume.
        synth_.Cancel(message_->number);
        Finish("704 PAUSE");
        state_ = State::kIdle;
        return;
      }
      if (clip_) pause_mark_ = PauseMark(now);
      if (pause_mark_) {
        state_ = State::kPausing;
      } else {
        // At a mark of a part still to come; with none left, the message
        // plays on to its END (EndMessage).
        pause_wanted_ = true;
      }
      return;
    case State::kStopping:
      if (message_) {
        synth_.Cancel(message_->number);
        Finish("704 PAUSE");
      }
      return;
  }
}

void Session::AudioReady(std::uint64_t message, Utterance part, TimePoint now,
                         std::optional<TimePoint> ready_at) {
  if (quit_) return;
  Tick(now);
  if (!message_ || message_->number != message) return;  // stopped since
  if (!message_->first_ready) {
    message_->first_ready = ready_at.value_or(now);
    message_->first_taken = now;
  }
  if (part.last) message_->all_parts = true;
  for (const MarkAt& m : part.marks) {
    if (!IsServerMark(m.name)) continue;
    const std::string_view number = std::string_view(m.name).substr(6);
    int n = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), n);
    if (error == std::errc() && end == number.data() + number.size()) {
      message_->last_server_mark = std::max(message_->last_server_mark, n);
    }
  }
  message_->parts.push_back(std::move(part));
  if (state_ == State::kSpeaking) PlayNext(now);
}

void Session::PlayNext(TimePoint now) {
  while (!clip_ && message_ && !message_->parts.empty()) {
    if (message_->parts.front().pcm.empty()) {
      Utterance part = std::move(message_->parts.front());
      message_->parts.pop_front();
      if (!message_->begun) {
        Write({"701 BEGIN"});
        message_->begun = true;
      }
      // Marks and nothing to hear: they are reached at once.
      std::vector<std::string> lines;
      for (const MarkAt& m : part.marks) {
        lines.push_back("700-" + m.name);
        lines.emplace_back("700 INDEX MARK");
      }
      if (!lines.empty()) Write(std::move(lines));
      if (part.last) EndMessage();
      continue;
    }
    if (!player_ready_) {
      // The part waits for PlayerStarted; commands are answered meanwhile.
      if (!player_starting_) {
        player_starting_ = true;
        player_.Start();
      }
      return;
    }
    if (message_->part_ended) {
      // A later part: it starts in the pause the synthesizer cut in, which
      // the wait for the player to finish the part before has made longer.
      // As much of the pause is left out as that wait took.
      const auto late =
          std::chrono::duration_cast<microseconds>(now - *message_->part_ended);
      message_->part_ended.reset();
      DropLeadingPause(
          message_->parts.front(),
          static_cast<std::size_t>(std::max<std::int64_t>(0, late.count()) *
                                   kSampleRate / 1000000));
    }
    // The message's last part ends in silence, and a message played right
    // after it starts the drain later: as much of the silence is left out
    // as the drain adds, so that a queued message follows as the
    // synthesizer paused.
    if (message_->parts.front().last && failed_plays_ == 0 && next_drain_ > 0) {
      const microseconds drain = *std::min_element(
          drains_.begin(),
          drains_.begin() + static_cast<std::ptrdiff_t>(
                                std::min(next_drain_, drains_.size())));
      DropTrailingPause(
          message_->parts.front(),
          static_cast<std::size_t>(drain.count() * kSampleRate / 1000000));
    }
    const std::uint32_t id = next_clip_++;
    std::optional<TimePoint> played;
    if (player_.Load(id, message_->parts.front().pcm)) {
      // BEGIN just before the Play: the sound follows within a millisecond.
      const bool first = !message_->begun;
      if (first) {
        Write({"701 BEGIN"});
        message_->begun = true;
      }
      played = player_.Play(id);
      if (first && played && options_.log) {
        LogShare(now, *played);
      }
    }
    if (!played) {
      // A player that ended while idle is only found out here: the part
      // waits for a fresh one, once.
      player_ready_ = false;
      if (++failed_plays_ < 2) continue;
      failed_plays_ = 0;
      synth_.Cancel(message_->number);
      Finish("703 STOP");
      state_ = State::kIdle;
      return;
    }
    failed_plays_ = 0;
    Utterance part = std::move(message_->parts.front());
    message_->parts.pop_front();
    const std::size_t frames = part.Frames();
    clip_ = Clip{.id = id,
                 .generation = player_generation_,
                 .played = *played,
                 .frames = frames,
                 .follows_clip =
                     completed_at_ && *played - *completed_at_ <= kBackToBack,
                 .marks = std::move(part.marks),
                 .last = part.last};
    if (pause_wanted_) {
      pause_mark_ = PauseMark(*played);
      if (pause_mark_) {
        pause_wanted_ = false;
        state_ = State::kPausing;
      }
    }
  }
}

void Session::ClipCompleted(std::uint64_t generation, std::uint32_t id,
                            TimePoint now) {
  if (quit_) return;
  Tick(now);
  if (!clip_ || clip_->id != id || clip_->generation != generation) return;
  completed_at_ = now;
  switch (state_) {
    case State::kIdle:
      return;
    case State::kSpeaking: {
      // All of it has been heard, its last marks too.
      WriteMarks(TimePoint::max(), clip_->marks.size());
      const bool last = clip_->last;
      const TimePoint ended = clip_->played + FrameTime(clip_->frames);
      if (!last) message_->part_ended = ended;
      // The player waits out its stream's latency with silence before it
      // reports a clip, and a clip played right after that report starts
      // behind that silence: it is reported as much later than its frames
      // and the output latency say. The least of the last few: a report
      // the machine held up says nothing of the player.
      if (clip_->follows_clip) {
        drains_[next_drain_++ % drains_.size()] = std::max(
            microseconds(0), std::chrono::duration_cast<microseconds>(
                                 now - ended - options_.output_latency));
      }
      if (last && options_.log) {
        options_.log("message " + std::to_string(message_->number) +
                     ": completed " +
                     std::to_string(std::chrono::duration_cast<microseconds>(
                                        now - ended - options_.output_latency)
                                        .count()) +
                     " us after its last frame was heard");
      }
      clip_.reset();
      if (last) {
        ended_at_ = now;
        EndMessage();
      } else {
        PlayNext(now);
      }
      return;
    }
    case State::kPausing:
      WriteMarks(TimePoint::max(), *pause_mark_ + 1);
      clip_.reset();
      Finish("704 PAUSE");
      state_ = State::kIdle;
      return;
    case State::kStopping:
      clip_.reset();
      state_ = message_ ? State::kSpeaking : State::kIdle;
      PlayNext(now);
      return;
  }
}

void Session::ClipRefused(std::uint64_t generation, std::uint32_t id,
                          TimePoint now) {
  if (quit_) return;
  Tick(now);
  if (!clip_ || clip_->id != id || clip_->generation != generation) return;
  ClipLost(now);
}

void Session::PlayerStarted(std::uint64_t generation, TimePoint now) {
  if (quit_ || generation < player_generation_) return;
  Tick(now);
  player_generation_ = generation;
  player_ready_ = true;
  player_starting_ = false;
  if (state_ == State::kSpeaking) PlayNext(now);
}

void Session::PlayerEnded(std::uint64_t generation, TimePoint now) {
  if (quit_ || generation < player_generation_) return;  // an older player
  Tick(now);
  if (generation > player_generation_) {
    // A start that failed: the part waiting for it is not heard.
    player_generation_ = generation;
    player_ready_ = false;
    player_starting_ = false;
    if (!clip_ && message_ && !message_->parts.empty() &&
        state_ == State::kSpeaking) {
      synth_.Cancel(message_->number);
      Finish("703 STOP");
      state_ = State::kIdle;
    }
    return;
  }
  player_ready_ = false;
  // An idle player: the next part starts another.
  if (clip_ && clip_->generation == generation) ClipLost(now);
}

void Session::ClipLost(TimePoint now) {
  if (state_ == State::kStopping) {
    ClipCompleted(clip_->generation, clip_->id, now);
    return;
  }
  clip_.reset();
  synth_.Cancel(message_->number);
  Finish("703 STOP");
  state_ = State::kIdle;
}

void Session::Tick(TimePoint now) {
  if (quit_ || !clip_) return;
  if (state_ == State::kSpeaking) {
    WriteMarks(now, clip_->marks.size());
    return;
  }
  if (state_ != State::kPausing) return;
  const std::size_t target = *pause_mark_;
  WriteMarks(now, target);
  const std::size_t frame = clip_->marks[target].frame;
  if (!clip_->stopped && now >= StopAt(*clip_, frame)) {
    player_.Stop(clip_->id);
    clip_->stopped = true;
  }
  if (now >= HeardAt(*clip_, frame)) {
    WriteMarks(TimePoint::max(), target + 1);
    Finish("704 PAUSE");
    state_ = State::kStopping;
  }
}

std::optional<TimePoint> Session::NextDue() const {
  if (quit_ || !clip_) return std::nullopt;
  if (state_ == State::kSpeaking) {
    if (clip_->next_mark >= clip_->marks.size()) return std::nullopt;
    return HeardAt(*clip_, clip_->marks[clip_->next_mark].frame);
  }
  if (state_ != State::kPausing) return std::nullopt;
  // The marks before the one it stops at come first.
  const std::size_t frame = clip_->marks[clip_->next_mark].frame;
  if (clip_->next_mark < *pause_mark_) return HeardAt(*clip_, frame);
  return clip_->stopped ? HeardAt(*clip_, frame) : StopAt(*clip_, frame);
}

std::optional<std::size_t> Session::PauseMark(TimePoint now) const {
  for (std::size_t i = clip_->next_mark; i < clip_->marks.size(); ++i) {
    if (IsServerMark(clip_->marks[i].name) &&
        StopAt(*clip_, clip_->marks[i].frame) >= now) {
      return i;
    }
  }
  return std::nullopt;
}

TimePoint Session::HeardAt(const Clip& clip, std::size_t frame) const {
  return clip.played + options_.output_latency + FrameTime(frame);
}

TimePoint Session::StopAt(const Clip& clip, std::size_t frame) const {
  return clip.played + FrameTime(frame) - options_.stop_lead;
}

void Session::WriteMarks(TimePoint now, std::size_t until) {
  std::vector<std::string> lines;
  while (clip_->next_mark < until &&
         HeardAt(*clip_, clip_->marks[clip_->next_mark].frame) <= now) {
    lines.push_back("700-" + clip_->marks[clip_->next_mark].name);
    lines.emplace_back("700 INDEX MARK");
    ++clip_->next_mark;
  }
  if (!lines.empty()) Write(std::move(lines));
}

void Session::LogShare(TimePoint now, TimePoint played) const {
  const auto us = [](TimePoint from, TimePoint to) {
    return std::to_string(
        std::chrono::duration_cast<microseconds>(to - from).count());
  };
  const Message& m = *message_;
  const TimePoint ready = m.first_ready.value_or(now);
  const TimePoint taken = m.first_taken.value_or(now);
  options_.log(
      "message " + std::to_string(m.number) + ": SPEAK read -> Play written " +
      us(m.read_at, played) + " us (first part synthesized " +
      us(m.read_at, ready) + ", taken " + us(ready, taken) + ", waited " +
      us(taken, now) + ", Load " + us(now, played) + " us, " +
      std::to_string(m.parts.front().Frames()) + " frames" +
      (ended_at_ ? "; " + us(*ended_at_, m.read_at) + " us after the END before"
                 : "") +
      ")");
}

void Session::EndMessage() {
  if (pause_wanted_) {
    // A PAUSE that found no mark of the server's left. The server keeps the
    // message to say again from the last such mark it was told of on
    // RESUME, or whole without one: a mark past its last one leaves it
    // nothing to say again, as all of it has been heard.
    const std::string past =
        "700-__spd_" + std::to_string(message_->last_server_mark + 1);
    Write({past, "700 INDEX MARK"});
  }
  Finish("702 END");
  state_ = State::kIdle;
}

void Session::Finish(const char* event) {
  if (message_->begun) {
    Write({event});
  } else {
    Write({"701 BEGIN", event});
  }
  message_.reset();
  pause_mark_.reset();
  pause_wanted_ = false;
}

void Session::Write(std::vector<std::string> lines) { out_.Lines(lines); }

}  // namespace speechd
