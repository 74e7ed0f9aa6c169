#include "media/replaywindow.h"

namespace ze {

bool accept_audio_counter(ReplayWindow& w, std::uint32_t c) {
  if (!w.started) {
    w.started = true;
    w.highest = c;
    return true;
  }
  if (c <= w.highest) {
    const std::uint32_t back = w.highest - c;
    if (back == 0 || back > 64) return false;
    const std::uint64_t bit = std::uint64_t{1} << (back - 1);
    if (w.seen & bit) return false;
    w.seen |= bit;
    return true;
  }
  const std::uint32_t d = c - w.highest;
  if (d > 64) {
    w.seen = 0;
  } else {
    w.seen = d == 64 ? 0 : w.seen << d;
    w.seen |= std::uint64_t{1} << (d - 1);
  }
  w.highest = c;
  return true;
}

}  // namespace ze
