#pragma once
// The stand-in relay's own forwarding rate: two clients on the program's
// WebSocket stack, paired like a host and a viewer, one sending binary
// messages of a fixed size as fast as the relay takes them, the other
// counting what arrives. The anchor a file transfer is measured against.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace ze::bench {

// MB/s (10^6 bytes a second) of `total` bytes in messages of `message`
// bytes, from the first message sent to the last one received.
Result<double> relay_forward_rate(const std::string& url, std::size_t message, std::uint64_t total);

}  // namespace ze::bench
