#pragma once
// Paces the writes of a settings file: changes mark it dirty, and the file
// is written when the caller asks and the pace allows. A slider that moves
// every frame then costs a few writes a second, a text field one write
// after typing pauses or when it is left, and nothing is lost: a change
// stays pending until it was written.

#include <chrono>
#include <optional>

#include "common/clock.h"

namespace ze {

struct WriteThrottle {
  // Least time between two writes.
  std::chrono::milliseconds min_gap{0};
  // Time without a further change before a write.
  std::chrono::milliseconds quiet{0};
  std::optional<SteadyTime> last_change;  // set while a change waits
  std::optional<SteadyTime> last_write;
};

inline WriteThrottle write_pace(std::chrono::milliseconds min_gap, std::chrono::milliseconds quiet) {
  WriteThrottle w;
  w.min_gap = min_gap;
  w.quiet = quiet;
  return w;
}

// A change that the file does not hold yet.
void throttle_changed(WriteThrottle& w, SteadyTime now);
bool throttle_pending(const WriteThrottle& w);
// True when a pending change is to be written now: at once with `flush`,
// else when both the gap since the last write and the quiet time since the
// last change have passed.
bool throttle_due(const WriteThrottle& w, SteadyTime now, bool flush = false);
// The pending change was handed to the file (failed or not: a failure is
// reported by the writer and not retried every frame).
void throttle_written(WriteThrottle& w, SteadyTime now);

}  // namespace ze
