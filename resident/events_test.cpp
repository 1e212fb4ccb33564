#include "resident/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace resident {
namespace {

TEST(EventQueue, OneExactLinePerEvent) {
  const struct {
    const char* event;
    std::uint32_t id;
    std::size_t frames;
    const char* line;
  } kCases[] = {
      {"ready", 0, 0, "{\"event\":\"ready\",\"id\":0,\"frames\":0}\n"},
      {"loaded", 7, 24000,
       "{\"event\":\"loaded\",\"id\":7,\"frames\":24000}\n"},
      {"busy", 4294967295u, 0,
       "{\"event\":\"busy\",\"id\":4294967295,\"frames\":0}\n"},
      {"completed", 4294967295u, SIZE_MAX,
       "{\"event\":\"completed\",\"id\":4294967295,"
       "\"frames\":18446744073709551615}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EventQueue queue;
    ASSERT_TRUE(queue.Push(c.event, c.id, c.frames));
    EXPECT_EQ(c.line, queue.TakeAll());
  }
}

TEST(EventQueue, KeepsRoomForTheLoopOnceTheReaderMustWait) {
  EventQueue queue(2);
  ASSERT_TRUE(queue.WaitForRoom());
  ASSERT_TRUE(queue.Push("busy", 1, 0));
  ASSERT_TRUE(queue.WaitForRoom());
  ASSERT_TRUE(queue.Push("busy", 2, 0));
  // The reader's share is used up; the loop's lines still go in, without
  // waiting, and only a caller that ignores the rule finds the queue full.
  for (std::uint32_t id = 0; id < EventQueue::kLoopLines; ++id) {
    EXPECT_TRUE(queue.Push("completed", id, 0));
  }
  EXPECT_FALSE(queue.Push("completed", 9, 0));

  // A reader waiting for room goes on once a line is written, and gives up
  // once the queue is closed.
  std::string taken;
  std::thread host([&] { taken = queue.TakeAll(); });
  EXPECT_TRUE(queue.WaitForRoom());
  host.join();
  EXPECT_EQ(2 + EventQueue::kLoopLines, static_cast<std::size_t>(std::count(
                                            taken.begin(), taken.end(), '\n')));
  queue.Close();
  EXPECT_FALSE(queue.WaitForRoom());
}

TEST(EventQueue, WritesEveryLineInOrderOncePiped) {
  // A pipe that holds one page: the writer waits in its write while the
  // host reads nothing, and the lines queued meanwhile all follow, in order.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto queue = std::make_shared<EventQueue>();
  std::thread writer(WriteEvents, queue, fds[1]);
  std::string expected;
  for (std::uint32_t id = 0; id < 250; ++id) {
    ASSERT_TRUE(queue->WaitForRoom());
    ASSERT_TRUE(queue->Push("invalid", id, 0));
    expected += "{\"event\":\"invalid\",\"id\":" + std::to_string(id) +
                ",\"frames\":0}\n";
  }
  ASSERT_TRUE(queue->Push("completed", 1, 0));
  expected += "{\"event\":\"completed\",\"id\":1,\"frames\":0}\n";

  std::string got;
  char buffer[4096];
  while (got.size() < expected.size()) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(queue->Drain(5'000));
  queue->Close();
  writer.join();
  EXPECT_EQ(expected, got);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace resident
