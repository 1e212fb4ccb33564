/*
 * Implements the event queue as a fixed ring of line slots under one mutex. Push formats a line
 * and copies it into the next free slot; WriteTo copies out the oldest and writes it with the lock
 * released; WaitForRoom, Drain and Close wait on or signal one condition variable. The ring holds
 * reader_lines plus kLoopLines slots.
 */
#include "resident/events.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace resident {
namespace {

// Writes all of `size` bytes, resuming after a signal or a short write.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A signal before any byte is written retries the write; any other error, or a zero-byte
    // write, drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

EventQueue::EventQueue(std::size_t reader_lines)
    : lines_((reader_lines + kLoopLines) * kLineBytes),
      sizes_(reader_lines + kLoopLines),
      reader_lines_(reader_lines),
      capacity_(reader_lines + kLoopLines) {}

bool EventQueue::Push(const char* event, std::uint32_t id, std::size_t frames) {
  char line[kLineBytes];
  const int size =
      std::snprintf(line, sizeof line,
                    "{\"event\":\"%s\",\"id\":%" PRIu32 ",\"frames\":%zu}\n",
                    event, id, frames);
  // A line that failed to format, or that snprintf truncated (size at or past kLineBytes), is
  // refused whole, so no partial line is queued.
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof line) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_ == capacity_) return false;
    // With capacity 6, first_ 4 and queued_ 3, the new line goes in slot (4 + 3) % 6 = 1.
    const std::size_t slot = (first_ + queued_) % capacity_;
    std::memcpy(&lines_[slot * kLineBytes], line,
                static_cast<std::size_t>(size));
    sizes_[slot] = static_cast<std::size_t>(size);
    ++queued_;
  }
  changed_.notify_all();
  return true;
}

bool EventQueue::WaitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The reader waits at reader_lines_, below capacity_, so the kLoopLines slots above it stay free
  // for Push calls that never wait.
  changed_.wait(lock, [this] { return closed_ || queued_ < reader_lines_; });
  return !closed_;
}

void EventQueue::WriteTo(int fd) {
  char line[kLineBytes];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closed_ || queued_ > 0; });
    if (queued_ == 0) return;  // closed, and everything written
    // The line keeps its slot until it is written: Push never reuses it.
    const std::size_t size = sizes_[first_];
    std::memcpy(line, &lines_[first_ * kLineBytes], size);
    lock.unlock();
    WriteAll(fd, line, size);
    lock.lock();
    // first_ and queued_ move only after the write, so Drain counts the line as pending until it
    // has left.
    first_ = (first_ + 1) % capacity_;
    --queued_;
    changed_.notify_all();
  }
}

bool EventQueue::Drain(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return queued_ == 0; });
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string EventQueue::TakeAll() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (; queued_ > 0; --queued_) {
      text.append(&lines_[first_ * kLineBytes], sizes_[first_]);
      first_ = (first_ + 1) % capacity_;
    }
  }
  changed_.notify_all();
  return text;
}

void WriteEvents(std::shared_ptr<EventQueue> queue, int fd) {
  queue->WriteTo(fd);
}

}  // namespace resident
