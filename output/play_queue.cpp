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
    : ring_(std::make_unique<std::int16_t[]>(kCapacity * 2)),
      notes_(std::make_unique<PendingNote[]>(kNotes)) {}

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

struct Published {
  std::uint64_t heard;
  std::uint64_t next_position;
  std::int64_t next_heard_at;
};

// Reads what the player published as one consistent set.
Published ReadNotes(const std::atomic<std::uint64_t>& seq,
                    const std::atomic<std::uint64_t>& heard,
                    const std::atomic<std::uint64_t>& next_position,
                    const std::atomic<std::int64_t>& next_heard_at) {
  for (;;) {
    const std::uint64_t before = seq.load();
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    // Sequentially consistent throughout: a value read here that the player
    // wrote after `before` means the count has moved on too.
    const Published p{heard.load(), next_position.load(), next_heard_at.load()};
    if (seq.load() == before) return p;
  }
}

}  // namespace

std::int64_t PlayQueue::Heard(std::int64_t now_ns) const {
  const Published p =
      ReadNotes(notes_seq_, heard_, next_position_, next_heard_at_);
  std::int64_t heard = ClipOf(p.heard);
  // The note due next may have come due since the player last looked.
  if (p.next_heard_at >= 0 && p.next_heard_at <= now_ns) {
    heard = std::max(heard, ClipOf(p.next_position));
  }
  return heard;
}

std::int64_t PlayQueue::NextHeardAt(std::int64_t ns) const {
  const Published p =
      ReadNotes(notes_seq_, heard_, next_position_, next_heard_at_);
  return p.next_heard_at >= ns ? p.next_heard_at : -1;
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

void PlayQueue::Note(std::uint64_t position, std::int64_t now_ns,
                     std::int64_t heard_at) {
  while (notes_count_ > 0 && notes_[notes_head_].heard_at <= now_ns) {
    heard_position_ = notes_[notes_head_].position;
    notes_head_ = (notes_head_ + 1) % kNotes;
    --notes_count_;
  }
  PendingNote* newest =
      notes_count_ == 0 ? nullptr
                        : &notes_[(notes_head_ + notes_count_ - 1) % kNotes];
  // A cycle that took no frame of the clip adds nothing to the notes. One
  // that comes due within kNoteSpanNs of the newest note's first cycle is
  // merged into it, so that kNotes hold 2.25 s at any cycle length: the
  // merged note comes due with its last cycle, late for the earlier ones.
  // Past that (a latency above the limit) the newest note takes them all.
  if (position != (newest != nullptr ? newest->position : heard_position_)) {
    if (newest != nullptr && (heard_at - newest->first_heard_at < kNoteSpanNs ||
                              notes_count_ == kNotes)) {
      newest->position = position;
      newest->heard_at = std::max(newest->heard_at, heard_at);
    } else {
      notes_[(notes_head_ + notes_count_) % kNotes] = {position, heard_at,
                                                       heard_at};
      ++notes_count_;
    }
  }

  const std::uint64_t seq = notes_seq_.load(std::memory_order_relaxed);
  notes_seq_.store(seq + 1);
  heard_.store(heard_position_);
  if (notes_count_ > 0) {
    next_position_.store(notes_[notes_head_].position);
    next_heard_at_.store(notes_[notes_head_].heard_at);
  } else {
    next_heard_at_.store(-1);
  }
  notes_seq_.store(seq + 2);
}

bool PlayQueue::Pull(std::int16_t* out, std::int64_t frames,
                     std::int64_t now_ns, std::int64_t heard_at) {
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
  if (done < frames) {  // a cycle of no frames may come with no buffer
    std::memset(
        out + done * 2, 0,
        static_cast<std::size_t>(frames - done) * 2 * sizeof(std::int16_t));
  }

  const std::uint64_t position = Pack(taken_start_, clip_);
  consumed_.store(read_, std::memory_order_release);
  position_.store(position, std::memory_order_release);
  Note(position, now_ns, heard_at);
  busy_.store(false);
  return written - read_ < kLowWater;
}
