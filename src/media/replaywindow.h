#pragma once
// The replay test of incoming sealed audio: each counter is accepted at most
// once among the 64 below the highest accepted, anything older is refused.
// Pure state, one per incoming stream; no locking.

#include <cstdint>

namespace ze {

struct ReplayWindow {
  std::uint32_t highest = 0;  // highest counter accepted
  std::uint64_t seen = 0;     // bit k: counter highest - 1 - k was accepted
  bool started = false;       // false until the first counter
};

// Accepts and records the counter, or refuses it (the window is unchanged).
// The first counter of a window is accepted whatever its value.
bool accept_audio_counter(ReplayWindow& window, std::uint32_t counter);

}  // namespace ze
