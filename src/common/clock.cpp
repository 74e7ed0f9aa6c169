#include "common/clock.h"

#include <thread>

namespace ze {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class SystemWallClock final : public WallClock {
 public:
  std::uint64_t unix_seconds() const override {
    auto since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
  }
};

}  // namespace

WallClock& system_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

Clock& steady_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace ze
