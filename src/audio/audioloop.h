#pragma once
// Command-line checks of session audio: the default devices with the wire
// format (--audiodev), and one side's audio played back into itself without
// a peer or network (--audioloop).

#include <cstdint>
#include <string>

namespace ze {

// The microphone, speaker and wire lines, each ending in a line feed.
std::string audio_device_report();

// Runs the session audio for `seconds`, handing every sent frame back to the
// receive path every 20 ms; the result line with counts, rates and levels
// (and a "PROBLEM" line when a device failed).
std::string audio_loopback_test(std::uint64_t seconds);

}  // namespace ze
