#pragma once
// H.264 over RTP in packetization mode 1: an access unit in Annex B form is
// cut into single-NAL, STAP-A and FU-A payloads; the payloads of one frame
// go back together into an Annex B access unit.

#include <cstddef>
#include <optional>
#include <vector>

#include "rtc/bytes.h"

namespace ze::rtc {

// The NAL units of an Annex B byte stream, without their start codes.
std::vector<ByteView> split_annexb(ByteView au);

// RTP payloads for one access unit, none longer than max_payload (>= 3).
std::vector<Bytes> packetize_h264(ByteView au, std::size_t max_payload);

// The access unit (Annex B, four-byte start codes) from the payloads of one
// frame in sequence order; nothing when a payload is malformed or a FU-A
// run is incomplete.
std::optional<Bytes> depacketize_h264(const std::vector<ByteView>& payloads);

// Whether a payload starts a NAL unit that begins an access unit
// (anything but a FU-A continuation).
bool h264_payload_starts_nal(ByteView payload);
// Whether the payload plainly begins an access unit: a delimiter, SEI or
// parameter set first, or a non-IDR slice starting at macroblock 0. (An IDR
// slice may have lost the parameter sets sent before it.)
bool h264_payload_starts_au(ByteView payload);
// Whether the payload carries an IDR slice or a sequence parameter set.
bool h264_payload_is_keyframe(ByteView payload);

}  // namespace ze::rtc
