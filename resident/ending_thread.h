#ifndef RESIDENT_ENDING_THREAD_H_
#define RESIDENT_ENDING_THREAD_H_

// A thread the run joins once it has ended, and leaves to itself when it
// has not: the reader may sit in a read of standard input and the writer
// in a write to a host that stopped reading, and the player must not wait
// on a host to exit. One that has ended is joined, so nothing of it (its
// stack, its references to the state and the queue) outlives the run.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace resident {

class EndingThread {
 public:
  // Starts `body` on a thread of its own; throws std::system_error when the
  // thread cannot be started.
  template <typename Body>
  explicit EndingThread(Body body) : end_(std::make_shared<End>()) {
    thread_ = std::thread([end = end_, body = std::move(body)]() mutable {
      {
        Body run = std::move(body);
        run();
      }  // the references it held are gone before the end is told
      std::lock_guard<std::mutex> lock(end->mutex);
      end->ended = true;
      end->changed.notify_all();
    });
  }
  EndingThread(const EndingThread&) = delete;
  EndingThread& operator=(const EndingThread&) = delete;
  ~EndingThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // Joins the thread if its body returns within `timeout`; otherwise lets
  // it run on alone. True when it was joined.
  bool JoinWithin(std::chrono::milliseconds timeout) {
    {
      std::unique_lock<std::mutex> lock(end_->mutex);
      if (!end_->changed.wait_for(lock, timeout, [&] { return end_->ended; })) {
        thread_.detach();
        return false;
      }
    }
    thread_.join();
    return true;
  }

 private:
  struct End {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  std::shared_ptr<End> end_;
  std::thread thread_;
};

}  // namespace resident

#endif  // RESIDENT_ENDING_THREAD_H_
