#ifndef ANNOUNCEMENT_RESIDENT_PLAYER_H_
#define ANNOUNCEMENT_RESIDENT_PLAYER_H_

// The host's side of the resident player: starts `announcement-resident
// --resident` as a child process after checking that it speaks the protocol
// this client speaks, sends it frames and hands out its events in order.
//
//   announcement_resident::PlayerOptions options;  // binary, environment
//   announcement_resident::Player player(options); // --resident-protocol
//   player.Next(5s);                    // "ready"
//   player.Load(1, pcm);                // s16le stereo 48 kHz
//   player.Next(5s);                    // "loaded" id=1
//   player.Play(1);
//   player.Next(clip_length + 5s);      // "completed" id=1
//
// Nothing is sent or awaited behind the caller's back. The player is always
// reaped: the destructor closes its input, gives it a moment to finish and
// kills it otherwise.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "announcement-resident/error.h"
#include "announcement-resident/events.h"
#include "announcement-resident/export.h"
#include "announcement-resident/process.h"
#include "announcement-resident/protocol.h"

namespace announcement_resident {

struct PlayerOptions {
  std::string binary = "announcement-resident";  // searched in PATH without /
  Environment environment;  // unset: inherit this process's environment
  // How long "--resident-protocol" may take to answer.
  std::chrono::milliseconds protocol_timeout{5000};
  // How long one frame may take to be written before the player is given up
  // on (it reads continuously, so only a stuck player takes this long).
  std::chrono::milliseconds send_timeout{10000};
};

// How the player ended.
struct ANNOUNCEMENT_RESIDENT_EXPORT PlayerExit {
  ExitStatus status;
  std::string stderr_text;  // everything it wrote there (the last 64 KiB)

  // The last non-empty line of stderr_text, e.g. "TTS output open: ...".
  std::string StderrLine() const;
  // "exit status 1: TTS output open: Connection refused".
  std::string Describe() const;
};

// What Player::Next found.
struct ANNOUNCEMENT_RESIDENT_EXPORT Outcome {
  enum class Kind {
    kEvent,      // `event` holds the next event
    kTimeout,    // nothing arrived in time
    kMalformed,  // `line` is a line that is not an event; `why` says why
    kEnded,      // the player has ended and every line has been handed out
  };
  Kind kind = Kind::kTimeout;
  Event event;
  std::string line;
  std::string why;
  PlayerExit exit;  // kEnded

  // One line for messages, e.g. "event loaded id=1 frames=9600".
  std::string Describe() const;
};

// Checks the identifier `binary --resident-protocol` prints. Throws Error
// when it cannot be run, fails, hangs or prints another one. Safe on any
// thread.
ANNOUNCEMENT_RESIDENT_EXPORT void CheckProtocol(
    const std::string& binary, const Environment& env,
    std::chrono::milliseconds timeout);

// Threads. Every member may be called on any thread, and calls may overlap;
// only the destructor must run alone, once every other call has returned.
// - Load, Play, Stop and Quit take turns: each frame is written whole, one
//   at a time. A send waits for one already being written on another thread
//   (a 64 MiB Load takes a moment; a stuck player up to send_timeout).
// - Sends and Next never wait for each other: one thread may wait in Next
//   for "completed" while another sends Stop, and gets the "completed" that
//   the Stop brings.
// - Several threads in Next each get a different outcome; every outcome goes
//   to exactly one caller, in order. kEnded goes to every caller after that.
// - Close may overlap any call, Close included: a send after it throws
//   Error, and Next then returns kEnded once the queue is empty.
// The Player's own reader thread only fills the queue Next reads; no code of
// the caller runs on it.
class ANNOUNCEMENT_RESIDENT_EXPORT Player {
 public:
  // Checks the protocol, then starts the player in resident mode. Throws
  // Error on failure.
  explicit Player(const PlayerOptions& options);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Each sends one frame. Throw Error when the frame would be refused (a
  // Load that is empty, too long or not whole frames), once Quit or Close
  // was sent, or when the player no longer takes input.
  //
  // PCM as s16le bytes, interleaved left/right:
  void Load(std::uint32_t id, std::span<const std::byte> s16le);
  // PCM as samples in this machine's byte order, interleaved left/right:
  void Load(std::uint32_t id, std::span<const std::int16_t> samples);
  void Play(std::uint32_t id);
  void Stop(std::uint32_t id);
  void Quit();

  // The next event, malformed line or the end, waiting up to `timeout`.
  // kEnded is repeated on every later call.
  Outcome Next(std::chrono::milliseconds timeout);

  // Ends the control channel, waits up to `grace` for the player to exit
  // and kills it after that. Returns how it ended; may be called again.
  PlayerExit Close(std::chrono::milliseconds grace = std::chrono::seconds(2));

  pid_t pid() const;
  // When the player was started; events carry their arrival time.
  std::chrono::steady_clock::time_point started_at() const;

 private:
  // Everything else: the child, its pipes, the reader thread and the queue.
  // Out of this header, so that it can change without changing what hosts
  // are built against.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace announcement_resident

#endif  // ANNOUNCEMENT_RESIDENT_PLAYER_H_
