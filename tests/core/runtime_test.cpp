#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(JoinThread, AWorkerNeverWaitsForAThreadThatIsStillEnding) {
  ASSERT_TRUE(build_runtime(2));
  std::atomic<bool> let_end{false}, ended{false}, handed{false};
  std::thread slow([&] {
    while (!let_end.load()) std::this_thread::sleep_for(5ms);
    ended.store(true);
  });
  asio::post(runtime(), [&, t = std::move(slow)]() mutable {
    join_thread(std::move(t));
    handed.store(true);
  });
  // The worker is free again while the thread is still running.
  ASSERT_TRUE(test::wait_until([&] { return handed.load(); }, 10s));
  EXPECT_FALSE(ended.load());
  let_end.store(true);
  EXPECT_TRUE(test::wait_until([&] { return ended.load(); }, 10s));

  // Anywhere else the join happens at once.
  std::atomic<bool> second_ended{false};
  std::thread quick([&] {
    std::this_thread::sleep_for(20ms);
    second_ended.store(true);
  });
  join_thread(std::move(quick));
  EXPECT_TRUE(second_ended.load());
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

TEST(WorkerThreads, FinishedWorkersAreJoinedAtTheNextStartAndTheRestWhenTheSetGoes) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  {
    WorkerThreads workers;
    ASSERT_TRUE(workers.start("schnell", [&] { finished++; }));
    ASSERT_TRUE(workers.start("langsam", [&] {
      while (!release.load()) std::this_thread::yield();
      finished++;
    }));
    while (finished.load() < 1) std::this_thread::yield();
    ASSERT_TRUE(workers.start("noch einer", [&] { finished++; }));
    EXPECT_GE(workers.running(), 1u);
    release = true;
  }
  // Leaving the scope joined every worker, the slow one included.
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace ze
