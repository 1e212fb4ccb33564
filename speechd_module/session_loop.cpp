/*
 * Passes inputs from other threads to one session thread, oldest first. Post adds each input to a
 * queue guarded by a mutex, stamps it with the time it was posted, and wakes the waiter. Run takes
 * queued inputs one at a time and ticks the session when its next due time has passed and nothing
 * is queued. It returns when Take returns false or when it meets an InputEndedInput.
 */
#include "speechd_module/session_loop.h"

#include <optional>
#include <utility>

namespace speechd {

void SessionLoop::Post(SessionInput input) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back({std::move(input), Clock::now()});
  }
  posted_.notify_one();
}

void SessionLoop::Run(Session& session) {
  for (;;) {
    std::optional<SessionInput> input;
    TimePoint posted;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (!inbox_.empty()) break;
        const std::optional<TimePoint> due = session.NextDue();
        // A due time already reached stops the wait at once. Otherwise the thread sleeps until
        // that time or the next Post, and an early or spurious wake just checks both conditions
        // again.
        if (due && Clock::now() >= *due) break;
        if (due) {
          posted_.wait_until(lock, *due);
        } else {
          posted_.wait(lock);
        }
      }
      if (!inbox_.empty()) {
        input = std::move(inbox_.front().input);
        posted = inbox_.front().at;
        inbox_.pop_front();
      }
    }
    const TimePoint now = Clock::now();
    // A queued input is handled before any due timer, even one already passed, so Tick runs only
    // when the inbox was empty.
    if (!input) {
      session.Tick(now);
      continue;
    }
    if (auto* step = std::get_if<Step>(&*input)) {
      if (!session.Take(*step, now, posted)) return;
    } else if (auto* audio = std::get_if<AudioReadyInput>(&*input)) {
      session.AudioReady(audio->message, std::move(audio->part), now, posted);
    } else if (auto* started = std::get_if<PlayerStartedInput>(&*input)) {
      session.PlayerStarted(started->generation, now);
    } else if (auto* ended = std::get_if<PlayerEndedInput>(&*input)) {
      session.PlayerEnded(ended->generation, now);
    } else if (auto* completed = std::get_if<CompletedInput>(&*input)) {
      session.ClipCompleted(completed->generation, completed->id, now);
    } else if (auto* refused = std::get_if<RefusedInput>(&*input)) {
      session.ClipRefused(refused->generation, refused->id, now);
    } else {
      return;  // input ended
    }
  }
}

}  // namespace speechd
