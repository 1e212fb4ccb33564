#ifndef SPEECHD_MODULE_PORTS_H_
#define SPEECHD_MODULE_PORTS_H_

// What the session (session.h) drives: the synthesizer, the player and the
// line writer, each behind a small interface, so a unit test drives the
// session with fakes and the program with espeak-ng (espeak_synth.h) and the
// resident player (resident_player.h). The session calls them all from its
// one thread, and none of them waits long: a player that starts or a
// message that is synthesized reports back later.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speechd_module/protocol_reader.h"
#include "speechd_module/synthesizer.h"
#include "speechd_module/utterance.h"
#include "speechd_module/voice_settings.h"

namespace speechd {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where replies and events go: each call writes its lines at once, whole,
// and flushed.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Lines(const std::vector<std::string>& lines) = 0;
};

class SynthPort {
 public:
  virtual ~SynthPort() = default;
  // Loads the synthesizer (INIT); false with the reason in *error.
  virtual bool Open(std::string* error) = 0;
  virtual std::vector<VoiceInfo> Voices() = 0;
  // Starts synthesizing message `number` and returns at once. Its audio is
  // handed to Session::AudioReady, in parts, on another thread's time.
  virtual void Start(std::uint64_t number, RequestType type,
                     const std::string& text,
                     const VoiceSettings& settings) = 0;
  // Message `number` is no longer wanted: no further part need come.
  virtual void Cancel(std::uint64_t number) = 0;
};

// Each player it starts has a generation, 1 and up, which its reports carry
// (Session::PlayerStarted, PlayerEnded, ClipCompleted, ClipRefused).
class PlayerPort {
 public:
  virtual ~PlayerPort() = default;
  // Starts a player in the background unless one runs; the outcome comes
  // back as PlayerStarted, or PlayerEnded when it did not start. One that
  // runs reports PlayerStarted again.
  virtual void Start() = 0;
  // Loads clip `id` (s16 stereo 48 kHz) into the running player; false when
  // there is none or it is gone (Start brings another).
  virtual bool Load(std::uint32_t id, const std::vector<std::int16_t>& pcm) = 0;
  // Plays the loaded clip `id`; returns when the Play has gone out, or
  // nullopt when the player is gone. Its "completed" comes back through
  // Session::ClipCompleted.
  virtual std::optional<TimePoint> Play(std::uint32_t id) = 0;
  // Fades clip `id` out; "completed" follows.
  virtual void Stop(std::uint32_t id) = 0;
};

}  // namespace speechd

#endif  // SPEECHD_MODULE_PORTS_H_
