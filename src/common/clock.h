#pragma once
// Time that tests can drive: code that waits or times out takes a Clock&.

#include <atomic>
#include <chrono>
#include <cstdint>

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

// Unix time in whole seconds, for stamps kept in files: code that stamps or
// ages records takes a WallClock&.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // 0 when the clock reads before 1970.
  virtual std::uint64_t unix_seconds() const = 0;
};

// The system's time of day.
WallClock& system_wall_clock();

// A time of day that only moves when told to.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::uint64_t start = 0) : now_(start) {}
  std::uint64_t unix_seconds() const override { return now_.load(); }
  void set(std::uint64_t seconds) { now_ = seconds; }
  void advance(std::uint64_t seconds) { now_ += seconds; }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace ze
