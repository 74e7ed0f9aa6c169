#pragma once
// H.264 coding of meeting video: one encoder per outgoing kind (camera or
// avatar, screen) and one receiver per incoming kind that keeps a decoder and
// the newest picture for every participant. Nothing here is shared between
// threads: the thread that owns a record uses it.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "picture/h264mac.h"

namespace ze {

// A picture between a capture thread and an encoder: the Y plane of
// width x height bytes, then the interleaved Cb, Cr plane of height / 2 rows
// of width bytes; no padding, BT.601 limited range.
struct Nv12Frame {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One access unit in Annex B form (4-byte start codes); a key unit holds an
// IDR slice and starts with SPS and PPS.
struct EncodedUnit {
  std::vector<uint8_t> data;
  bool key = false;
};

struct MeetVideoEncoder {
  std::vector<uint8_t> nv12;  // conversion scratch of encode_rgb_frame
  VtEncoder vt;               // set vt.force_key_frame for a key frame next
  uint64_t frames = 0;        // successful encode calls
  uint32_t width = 0;         // as asked for at creation
  uint32_t height = 0;
};

struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // R, G, B, 255; rows packed
};

// The largest picture a participant's stream may decode to (4K): a peer's
// parameter sets must not make us hold an 8K picture per participant.
inline constexpr uint64_t kMeetMaxPixels = 3840 * 2160;

struct VideoReceiver {
  std::string last_error;  // newest decoding failure; never cleared
  std::unordered_map<uint64_t, VtDecoder> decoders;
  std::unordered_map<uint64_t, DecodedPicture> frames;
  std::unordered_map<uint64_t, uint64_t> counts;
  uint64_t total = 0;
};

struct TestPattern {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame = 0;  // number of the next picture
};

// "H.264-Kodierer: ..." when the encoder can't be made (sizes below 16).
Result<MeetVideoEncoder> new_meeting_encoder(uint32_t width, uint32_t height, uint32_t frame_rate,
                                             uint32_t bit_rate);
// Takes the first width x height x 3 / 2 bytes; fewer give
// "NV12 zu klein: N statt M" and change nothing. The list may be empty.
Result<std::vector<EncodedUnit>> encode_nv12_frame(MeetVideoEncoder& encoder, std::span<const uint8_t> nv12);
// RGB24 of the encoder's size; a shorter buffer encodes a uniform grey picture.
Result<std::vector<EncodedUnit>> encode_rgb_frame(MeetVideoEncoder& encoder, std::span<const uint8_t> rgb);

VideoReceiver new_video_receiver();
// Decodes one unit of a participant (making its decoder on the first); a
// picture replaces the participant's newest one, a failure goes to
// last_error as "dekodieren: ..." and keeps the previous picture.
void decode_peer_frame(VideoReceiver& receiver, uint64_t participant, std::span<const uint8_t> unit);
// Drops a participant who left: decoder, newest picture and count.
void remove_participant(VideoReceiver& receiver, uint64_t participant);
// Mean of R, G and B over the participant's newest picture, 0..1; 0 when none.
float frame_brightness(const VideoReceiver& receiver, uint64_t participant);

// Moving colour bars with a white square sliding right; advances frame.
std::vector<uint8_t> test_pattern_frame(TestPattern& pattern);

}  // namespace ze
