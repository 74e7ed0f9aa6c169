#pragma once
// The one source of random bytes for keys, nonces, salts and IDs.

#include <cstdint>
#include <span>

#include "common/result.h"

namespace ze {

// Fills `out` from the kernel's random source (getrandom, blocking until the
// pool is ready). On failure the text says why and `out` must not be used.
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace ze
