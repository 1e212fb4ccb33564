#ifndef OUTPUT_PLAY_QUEUE_H_
#define OUTPUT_PLAY_QUEUE_H_

// The audio on its way from the playback loop's thread to a sound server's
// real-time thread, which asks for it one graph cycle at a time.
//
// Two threads and no lock. The loop's thread (the "writer") appends frames,
// starts a clip and splices; the real-time thread (the "player") calls Pull
// once a cycle and takes from what the writer has appended. The player never
// waits: what has not arrived in time is played as silence and comes later,
// nothing is skipped. The writer waits only in Hold, and only for a cycle
// already under way (microseconds).
//
// Frames sit in a ring of kCapacity frames at increasing positions. A Start
// appends the clip's first frames and has the player jump there at its next
// cycle, over whatever was queued before; a Splice appends its frames and
// has the player jump to them when it reaches the given clip frame. Clip
// frames are counted from the first frame of the last Start: the frames the
// player has taken from the ring since it took that Start (silence played for
// want of data is not counted). Each Pull notes how far the clip has been
// taken and when that audio will have been played (`heard_at`, given by the
// caller). The player keeps those notes in a FIFO of its own until their
// time has come, and publishes how far the clip had been heard as of its
// last cycle and the one note due next; Read and Heard report from those.
// A note spans kNoteSpanNs at most, so kNotes of them hold 2.25 s of
// latency at any cycle length: one per cycle down to 64-frame cycles, a few
// cycles merged in one below that, which then comes due with its last
// cycle. Merged notes make "heard" late by a note's span, never early.
//
// Allocates only when constructed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class PlayQueue {
 public:
  // Frames, 1.4 s: room for what is queued when a Start comes, the clip
  // queued after it, and a Splice with the silence that covers the rest.
  static constexpr std::int64_t kCapacity = 1 << 16;
  // Frames the writer is asked to keep queued: 200 ms, enough for its thread
  // (not a real-time one) to be held up for that long without a gap.
  static constexpr std::int64_t kTarget = 9600;
  // Pull asks for more once the queue is down to this: about 50 ms of room.
  static constexpr std::int64_t kLowWater = kTarget - 2400;

  PlayQueue();

  // --- Writer. One thread.

  // Frames to append to keep kTarget queued; 0 when enough are. What a
  // Start skips is not counted, even before the player has skipped it.
  std::int64_t Wanted() const;
  // Appends interleaved stereo frames. False, appending nothing, when the
  // ring has no room for them (the player is that far behind).
  bool Append(const std::int16_t* samples, std::int64_t frames);
  // Appends the first frames of a new clip; the player's next cycle plays
  // them from their first frame on, dropping what was queued before. Ends a
  // hold. False as Append.
  bool Start(const std::int16_t* samples, std::int64_t frames);
  // Stops the player from taking any frame past the ones it has taken, from
  // now until Release, Splice or Start: it plays silence meanwhile. Waits for
  // a cycle under way to end. Returns the clip frames taken, all of which
  // are out of reach.
  std::int64_t Hold();
  void Release();
  // Appends frames for clip frame `clip_frame` on, which must not be below
  // Hold's answer; the player plays them in place of the clip's from there,
  // followed by what is appended after them. Holds first if no hold is on,
  // and ends the hold. False as Append.
  bool Splice(std::int64_t clip_frame, const std::int16_t* samples,
              std::int64_t frames);

  // Clip frames the player has taken so far (0 before it took the Start).
  std::int64_t Read() const;
  // Clip frames played by `now_ns`, which is not before the last Pull's
  // `now_ns`: every frame below the answer had been taken in a cycle whose
  // `heard_at` is not later than `now_ns`.
  std::int64_t Heard(std::int64_t now_ns) const;
  // The `heard_at` of the note due next when it is at or after `ns`; -1
  // otherwise. Until then Heard gives the same answer as at `ns`.
  std::int64_t NextHeardAt(std::int64_t ns) const;

  // --- Player. One thread at a time, never at the same time as another.

  // Fills `out` with `frames` interleaved stereo frames: the queue's next,
  // then silence where it has run dry (or is held); notes that the clip
  // taken so far will have been played by `heard_at`, and counts the notes
  // due by `now_ns` as heard (both on the writer's clock; `now_ns` never
  // goes back). True when the queue is below kLowWater and the writer
  // should be woken.
  bool Pull(std::int16_t* out, std::int64_t frames, std::int64_t now_ns,
            std::int64_t heard_at);

  // Notes the player keeps at most, and the time one spans at most.
  static constexpr std::size_t kNotes = 2048;
  static constexpr std::int64_t kNoteSpanNs = 1'100'000;

 private:
  // A clip position together with the Start it counts from.
  static std::uint64_t Pack(std::uint32_t start, std::int64_t clip);
  std::int64_t ClipOf(std::uint64_t packed) const;  // 0 for an older Start
  void Copy(std::int16_t* out, std::int64_t from, std::int64_t frames) const;
  void Note(std::uint64_t position, std::int64_t now_ns, std::int64_t heard_at);

  std::unique_ptr<std::int16_t[]> ring_;  // kCapacity frames

  // Writer's own.
  std::int64_t write_ = 0;      // ring position of the next frame appended
  std::uint32_t start_n_ = 0;   // Starts so far
  std::int64_t start_at_ = 0;   // ring position of the last Start
  std::uint64_t splice_n_ = 0;  // Splices so far
  bool held_ = false;

  // Writer to player.
  std::atomic<std::int64_t> written_{0};  // frames below are in the ring
  std::atomic<std::uint64_t> start_{0};   // Start number << 48 | position
  std::atomic<bool> hold_{false};
  // The last Splice: written under a hold, read by the player only when no
  // hold is on (see Hold for the order).
  std::atomic<std::uint64_t> splice_seq_{0};
  std::atomic<std::uint32_t> splice_start_{0};
  std::atomic<std::int64_t> splice_at_{0};  // clip frame
  std::atomic<std::int64_t> splice_to_{0};  // ring position

  // Player to writer.
  std::atomic<bool> busy_{false};           // a Pull is under way
  std::atomic<std::int64_t> consumed_{0};   // ring frames below are free
  std::atomic<std::uint64_t> position_{0};  // Pack(Start, clip frames taken)
  // What the notes say, behind a sequence count that is odd while the
  // player writes it: the clip heard as of the last cycle, and the note due
  // next (next_heard_at_ -1 when none is).
  std::atomic<std::uint64_t> notes_seq_{0};
  std::atomic<std::uint64_t> heard_{0};  // Pack(Start, clip frames heard)
  std::atomic<std::uint64_t> next_position_{0};
  std::atomic<std::int64_t> next_heard_at_{-1};

  // Player's own.
  std::int64_t read_ = 0;  // ring position of the next frame taken
  std::uint32_t taken_start_ = 0;
  std::uint64_t taken_splice_ = 0;
  std::int64_t clip_ = 0;  // clip frames taken
  bool jump_ = false;      // a Splice waits for clip frame jump_at_
  std::int64_t jump_at_ = 0;
  std::int64_t jump_to_ = 0;
  // Cycles taken and not heard yet, oldest first, in a ring of kNotes.
  struct PendingNote {
    std::uint64_t position;
    std::int64_t heard_at;
    std::int64_t first_heard_at;  // its first cycle's, when merged
  };
  std::unique_ptr<PendingNote[]> notes_;
  std::size_t notes_head_ = 0;
  std::size_t notes_count_ = 0;
  std::uint64_t heard_position_ = 0;  // the last note that came due
};

#endif  // OUTPUT_PLAY_QUEUE_H_
