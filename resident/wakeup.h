#ifndef RESIDENT_WAKEUP_H_
#define RESIDENT_WAKEUP_H_

// How the reader thread wakes the playback loop out of its wait on the
// stream: an eventfd that the loop's wait watches beside the stream. The
// reader notifies after every change the loop must act on at once (a Play, a
// Stop, the end of the channel); the loop clears it before it looks at the
// state, so a change made after that look leaves the fd readable.

namespace resident {

struct Wakeup {
  // Throws std::system_error when no eventfd can be had.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Makes fd readable. Safe from any thread; never blocks.
  void Notify();
  // Makes fd unreadable until the next Notify.
  void Clear();

  int fd;
};

}  // namespace resident

#endif  // RESIDENT_WAKEUP_H_
