#ifndef RESIDENT_EVENTS_H_
#define RESIDENT_EVENTS_H_

// The event lines on their way to the host. The reader and the playback loop
// queue each line the moment its event happens and go on; one writer thread
// takes them in that order and writes each, whole, as soon as the host's
// pipe takes it. So a host that reads late delays its events, never the
// audio: nothing writes standard output for the loop or under the state's
// lock.
//
// A host that stops reading altogether: once its pipe is full the writer
// waits in its write, and the queue fills. The reader stops at
// kReaderLines waiting lines and takes no further input until the host reads
// again, so the host feels the back-pressure on its own writes. The loop
// never waits: its lines ("completed") always fit in the kLoopLines kept
// beyond the reader's share, since each completion needs a Load whose
// answer the reader queued first. Nothing grows: the queue is allocated
// once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace resident {

class EventQueue {
 public:
  // Lines the reader may leave waiting before it waits itself.
  static constexpr std::size_t kReaderLines = 256;
  // Room kept for the loop's lines beyond the reader's share.
  static constexpr std::size_t kLoopLines = 4;
  // The longest line: a 10-digit id and a 20-digit frame count, with "\n".
  static constexpr std::size_t kLineBytes = 80;

  explicit EventQueue(std::size_t reader_lines = kReaderLines);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues the line {"event":"..","id":N,"frames":N}. Never waits and takes
  // no lock but the queue's own, so it may be called under the state's
  // mutex. False, with nothing queued, when the queue is full: only a
  // caller that queues beyond kLoopLines lines without WaitForRoom can see
  // that.
  bool Push(const char* event, std::uint32_t id, std::size_t frames);

  // Waits while kReaderLines lines or more wait to be written, before the
  // reader applies a frame that may answer. Returns false at once once the
  // queue is closed.
  // REQUIRES: the reader thread; the state's mutex not held.
  bool WaitForRoom();

  // The writer thread's body: writes each line to `fd` with one write,
  // in queue order, until the queue is closed and empty. Write errors (a
  // host that closed its end) drop the line. Holds no lock while writing.
  void WriteTo(int fd);

  // Waits until every queued line has been written or until `timeout_ms`
  // has passed; true when all were.
  bool Drain(int timeout_ms);

  // Ends WriteTo once the queue is empty and wakes a waiting reader.
  void Close();

  // For tests and fuzzers without a writer thread: takes every queued line,
  // as one text.
  std::string TakeAll();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // a line queued, written or closed
  // A ring of `capacity_` lines of kLineBytes each, allocated once.
  // Guarded by mutex_; the writer's line in flight stays counted in
  // `queued_` until it is written.
  std::vector<char> lines_;
  std::vector<std::size_t> sizes_;
  std::size_t reader_lines_;
  std::size_t capacity_;
  std::size_t first_ = 0;
  std::size_t queued_ = 0;
  bool closed_ = false;
};

// The writer thread's body: queue->WriteTo(fd) on its own reference.
void WriteEvents(std::shared_ptr<EventQueue> queue, int fd);

}  // namespace resident

#endif  // RESIDENT_EVENTS_H_
