#include "output/play_queue.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr std::int64_t kMask = PlayQueue::kCapacity - 1;
constexpr int kPositionBits = 48;
constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;
constexpr std::uint32_t kStartMask = 0xffff;

static_assert((PlayQueue::kCapacity & kMask) == 0, "a power of two");

}  // namespace

PlayQueue::PlayQueue()
    : ring_(std::make_unique<std::int16_t[]>(kCapacity * 2)) {}

std::uint64_t PlayQueue::Pack(std::uint32_t start, std::int64_t clip) {
  return (std::uint64_t{start & kStartMask} << kPositionBits) |
         (static_cast<std::uint64_t>(clip) & kPositionMask);
}

std::int64_t PlayQueue::ClipOf(std::uint64_t packed) const {
  if ((packed >> kPositionBits) != (start_n_ & kStartMask)) return 0;
  return static_cast<std::int64_t>(packed & kPositionMask);
}

std::int64_t PlayQueue::Wanted() const {
  const std::int64_t queued =
      write_ - std::max(start_at_, consumed_.load(std::memory_order_acquire));
  return std::max<std::int64_t>(0, kTarget - queued);
}

bool PlayQueue::Append(const std::int16_t* samples, std::int64_t frames) {
  if (write_ + frames - consumed_.load(std::memory_order_acquire) > kCapacity) {
    return false;
  }
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t at = (write_ + done) & kMask;
    const std::int64_t n = std::min(frames - done, kCapacity - at);
    std::memcpy(ring_.get() + at * 2, samples + done * 2,
                static_cast<std::size_t>(n) * 2 * sizeof(std::int16_t));
    done += n;
  }
  write_ += frames;
  written_.store(write_, std::memory_order_release);
  return true;
}

bool PlayQueue::Start(const std::int16_t* samples, std::int64_t frames) {
  const std::int64_t at = write_;
  if (!Append(samples, frames)) return false;
  ++start_n_;
  start_at_ = at;
  start_.store(Pack(start_n_, at), std::memory_order_release);
  Release();
  return true;
}

std::int64_t PlayQueue::Hold() {
  // With busy_ set before the player looks at hold_, and hold_ set before
  // this looks at busy_ (both sequentially consistent), a cycle either sees
  // the hold or is seen under way here and waited for.
  hold_.store(true);
  while (busy_.load()) std::this_thread::yield();
  held_ = true;
  return ClipOf(position_.load());
}

void PlayQueue::Release() {
  hold_.store(false);
  held_ = false;
}

bool PlayQueue::Splice(std::int64_t clip_frame, const std::int16_t* samples,
                       std::int64_t frames) {
  if (!held_) Hold();
  const std::int64_t at = write_;
  if (!Append(samples, frames)) return false;
  splice_start_.store(start_n_, std::memory_order_relaxed);
  splice_at_.store(clip_frame, std::memory_order_relaxed);
  splice_to_.store(at, std::memory_order_relaxed);
  splice_seq_.store(++splice_n_, std::memory_order_release);
  Release();
  return true;
}

std::int64_t PlayQueue::Read() const {
  return ClipOf(position_.load(std::memory_order_acquire));
}

namespace {

// Reads the player's notes of its last cycles as one consistent set.
template <class Cycles, class Visit>
void ReadNotes(const std::atomic<std::uint64_t>& seq, const Cycles& cycles,
               Visit visit) {
  struct Note {
    std::uint64_t position;
    std::int64_t heard_at;
  };
  std::array<Note, std::tuple_size<Cycles>::value> copy;
  for (;;) {
    const std::uint64_t before = seq.load();
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    // Sequentially consistent throughout: a note read here that the player
    // wrote after `before` means the count has moved on too.
    for (std::size_t i = 0; i < copy.size(); ++i) {
      copy[i] = {cycles[i].position.load(), cycles[i].heard_at.load()};
    }
    if (seq.load() == before) break;
  }
  for (const Note& note : copy) {
    if (note.heard_at != 0) visit(note.position, note.heard_at);
  }
}

}  // namespace

std::int64_t PlayQueue::Heard(std::int64_t now_ns) const {
  std::int64_t heard = 0;
  ReadNotes(notes_seq_, cycles_, [&](std::uint64_t position, std::int64_t at) {
    if (at <= now_ns) heard = std::max(heard, ClipOf(position));
  });
  return heard;
}

std::int64_t PlayQueue::NextHeardAt(std::int64_t ns) const {
  std::int64_t next = -1;
  ReadNotes(notes_seq_, cycles_, [&](std::uint64_t, std::int64_t at) {
    if (at >= ns && (next < 0 || at < next)) next = at;
  });
  return next;
}

void PlayQueue::Copy(std::int16_t* out, std::int64_t from,
                     std::int64_t frames) const {
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t at = (from + done) & kMask;
    const std::int64_t n = std::min(frames - done, kCapacity - at);
    std::memcpy(out + done * 2, ring_.get() + at * 2,
                static_cast<std::size_t>(n) * 2 * sizeof(std::int16_t));
    done += n;
  }
}

void PlayQueue::Note(std::uint64_t position, std::int64_t heard_at) {
  const std::uint64_t seq = notes_seq_.load(std::memory_order_relaxed);
  notes_seq_.store(seq + 1);
  cycles_[next_cycle_].position.store(position);
  cycles_[next_cycle_].heard_at.store(heard_at);
  notes_seq_.store(seq + 2);
  next_cycle_ = (next_cycle_ + 1) % kCycles;
}

bool PlayQueue::Pull(std::int16_t* out, std::int64_t frames,
                     std::int64_t heard_at) {
  busy_.store(true);
  const bool held = hold_.load();

  const std::uint64_t start = start_.load(std::memory_order_acquire);
  if ((start >> kPositionBits) != taken_start_) {
    taken_start_ = static_cast<std::uint32_t>(start >> kPositionBits);
    read_ = static_cast<std::int64_t>(start & kPositionMask);
    clip_ = 0;
    jump_ = false;
  }
  if (!held) {
    const std::uint64_t splice = splice_seq_.load(std::memory_order_acquire);
    if (splice != taken_splice_) {
      taken_splice_ = splice;
      if ((splice_start_.load(std::memory_order_relaxed) & kStartMask) ==
          taken_start_) {
        jump_ = true;
        jump_at_ = std::max(clip_, splice_at_.load(std::memory_order_relaxed));
        jump_to_ = splice_to_.load(std::memory_order_relaxed);
      }
    }
  }

  const std::int64_t written = written_.load(std::memory_order_acquire);
  std::int64_t done = 0;
  while (done < frames) {
    if (jump_ && clip_ == jump_at_) {
      read_ = jump_to_;
      jump_ = false;
    }
    if (held) break;
    std::int64_t n = std::min(frames - done, written - read_);
    if (jump_) n = std::min(n, jump_at_ - clip_);
    if (n <= 0) break;
    Copy(out + done * 2, read_, n);
    read_ += n;
    clip_ += n;
    done += n;
  }
  std::memset(
      out + done * 2, 0,
      static_cast<std::size_t>(frames - done) * 2 * sizeof(std::int16_t));

  const std::uint64_t position = Pack(taken_start_, clip_);
  consumed_.store(read_, std::memory_order_release);
  position_.store(position, std::memory_order_release);
  Note(position, heard_at);
  busy_.store(false);
  return written - read_ < kLowWater;
}
