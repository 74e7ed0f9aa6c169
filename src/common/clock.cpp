#include "common/clock.h"

#include <thread>

namespace ze {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace ze
