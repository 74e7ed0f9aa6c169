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
