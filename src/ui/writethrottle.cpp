#include "ui/writethrottle.h"

namespace ze {

void throttle_changed(WriteThrottle& w, SteadyTime now) {
  w.last_change = now;
}

bool throttle_pending(const WriteThrottle& w) {
  return w.last_change.has_value();
}

bool throttle_due(const WriteThrottle& w, SteadyTime now, bool flush) {
  if (!w.last_change) return false;
  if (flush) return true;
  if (now - *w.last_change < w.quiet) return false;
  return !w.last_write || now - *w.last_write >= w.min_gap;
}

void throttle_written(WriteThrottle& w, SteadyTime now) {
  w.last_change.reset();
  w.last_write = now;
}

}  // namespace ze
