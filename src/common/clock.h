#pragma once
// Time that tests can drive: code that waits or times out takes a Clock&.

#include <atomic>
#include <chrono>

namespace ze {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  // Sleeps on the real clock; a manual clock only advances.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The process's real monotonic clock.
Clock& steady_clock();

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SteadyTime start = SteadyTime{}) : now_(start.time_since_epoch().count()) {}
  SteadyTime now() const override { return SteadyTime(SteadyTime::duration(now_.load())); }
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<SteadyTime::duration>(d).count();
  }

 private:
  std::atomic<SteadyTime::rep> now_;
};

}  // namespace ze
