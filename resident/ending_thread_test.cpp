#include "resident/ending_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace resident {
namespace {

using std::chrono::milliseconds;

TEST(EndingThread, JoinsABodyThatEndsAndLeavesOneThatWaits) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  EndingThread ended([held] {});
  held.reset();
  EXPECT_TRUE(ended.JoinWithin(milliseconds(2000)));
  EXPECT_TRUE(watch.expired());  // the body's references went with it

  // A body that waits on something outside (a host, here a promise) is
  // left alone after the timeout, and runs to its end later.
  auto release = std::make_shared<std::promise<void>>();
  std::future<void> released = release->get_future();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  {
    EndingThread waiting([&released, finished] {
      released.wait();
      finished->set_value();
    });
    EXPECT_FALSE(waiting.JoinWithin(milliseconds(20)));
  }
  release->set_value();
  EXPECT_EQ(std::future_status::ready, done.wait_for(milliseconds(2000)));
}

}  // namespace
}  // namespace resident
