#pragma once
// One picture's work spread over a few cores: the JPEG stripes, the H.264
// slices and the colour conversion of a large picture.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ze {

// Cores one picture is worked on: a few at most, so that a session leaves
// the machine room for everything else.
unsigned picture_cores();

// Bands of picture rows this high or more are worth a core of their own.
inline constexpr std::uint32_t kLeastBandRows = 128;

// Runs job(0) .. job(count - 1) side by side on the process's picture helpers
// and the calling thread (which takes whatever no helper is free for, so a
// job may itself call this) and returns once all are done.
void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace ze
