#include "common/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/async_pop.h"
#include "common/clock.h"

namespace ze {
namespace {

TEST(AsyncQueue, DeliversInOrderToThreadAndDrainsAfterClose) {
  AsyncQueue<int> q;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.push(i);
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(q.push(5));
}

TEST(AsyncQueue, PopForTimesOut) {
  AsyncQueue<int> q;
  EXPECT_FALSE(q.pop_for(std::chrono::milliseconds(10)).has_value());
  q.push(3);
  EXPECT_EQ(q.pop_for(std::chrono::milliseconds(10)), 3);
}

TEST(AsyncQueue, CoroutineReaderWakesOnPushFromOtherThreadAndOnClose) {
  asio::io_context io;
  AsyncQueue<std::string> q;
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await async_pop(q)) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  // The reader runs until it waits on the empty queue; only then come the
  // items, from another thread.
  io.poll();
  ASSERT_TRUE(got.empty());
  ASSERT_FALSE(ended);
  std::thread producer([&] {
    q.push("a");
    q.push("b");
    q.close();
  });
  io.run();
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
}

TEST(ManualClock, OnlyMovesWhenAdvanced) {
  ManualClock c;
  auto t0 = c.now();
  c.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(c.now() - t0, std::chrono::milliseconds(250));
  c.sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(c.now() - t0, std::chrono::milliseconds(1250));
}

}  // namespace
}  // namespace ze
