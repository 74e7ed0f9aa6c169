#include "media/meetvideo.h"

#include <fmt/format.h>

#include <algorithm>

#include "picture/h264.h"

namespace ze {

Result<MeetVideoEncoder> new_meeting_encoder(uint32_t width, uint32_t height, uint32_t frame_rate,
                                             uint32_t bit_rate) {
  auto vt = vt_encoder_new(width, height, frame_rate, bit_rate);
  if (!vt) return fail(fmt::format("H.264-Kodierer: {}", vt.error()));
  MeetVideoEncoder encoder;
  encoder.vt = std::move(*vt);
  encoder.width = width;
  encoder.height = height;
  return encoder;
}

namespace {

Result<std::vector<EncodedUnit>> encode_exactly(MeetVideoEncoder& encoder, std::span<const uint8_t> nv12) {
  auto units = vt_encode_frame(encoder.vt, nv12);
  if (!units) return fail(fmt::format("kodieren: {}", units.error()));
  ++encoder.frames;
  std::vector<EncodedUnit> out;
  out.reserve(units->size());
  for (auto& u : *units) out.push_back({std::move(u.bytes), u.key});
  return out;
}

}  // namespace

Result<std::vector<EncodedUnit>> encode_nv12_frame(MeetVideoEncoder& encoder, std::span<const uint8_t> nv12) {
  const uint64_t needed = (uint64_t(encoder.width) * encoder.height * 3) >> 1;
  if (nv12.size() < needed) return fail(fmt::format("NV12 zu klein: {} statt {}", nv12.size(), needed));
  return encode_exactly(encoder, nv12.first(size_t(needed)));
}

Result<std::vector<EncodedUnit>> encode_rgb_frame(MeetVideoEncoder& encoder, std::span<const uint8_t> rgb) {
  rgb_to_nv12(rgb, encoder.width, encoder.height, encoder.nv12);
  return encode_exactly(encoder, encoder.nv12);
}

VideoReceiver new_video_receiver() {
  return {};
}

void decode_peer_frame(VideoReceiver& receiver, uint64_t participant, std::span<const uint8_t> unit) {
  auto [it, fresh] = receiver.decoders.try_emplace(participant);
  VtDecoder& decoder = it->second;
  if (fresh) {
    decoder.width = 640;
    decoder.height = 360;
    decoder.max_pixels = kMeetMaxPixels;
  }
  std::vector<uint8_t> rgba;
  auto picture = vt_decode_frame(decoder, unit, rgba);
  if (!picture) {
    receiver.last_error = fmt::format("dekodieren: {}", picture.error());
    return;
  }
  if (!picture->has_value()) return;
  receiver.frames[participant] = {(*picture)->width, (*picture)->height, std::move(rgba)};
  ++receiver.counts[participant];
  ++receiver.total;
}

void remove_participant(VideoReceiver& receiver, uint64_t participant) {
  remove_vt_decoder(receiver, participant);
}

float frame_brightness(const VideoReceiver& receiver, uint64_t participant) {
  auto it = receiver.frames.find(participant);
  if (it == receiver.frames.end() || it->second.rgba.empty()) return 0.0f;
  const auto& rgba = it->second.rgba;
  uint64_t sum = 0;
  for (size_t i = 0; i + 4 <= rgba.size(); i += 4) sum += rgba[i] + rgba[i + 1] + rgba[i + 2];
  const uint64_t pixels = std::max<uint64_t>(rgba.size() / 4, 1);
  return float(sum) / float(pixels) / 765.0f;
}

std::vector<uint8_t> test_pattern_frame(TestPattern& pattern) {
  static constexpr uint8_t kBars[6][3] = {{220, 40, 40},  {220, 200, 40}, {40, 200, 80},
                                          {40, 160, 220}, {140, 60, 200}, {230, 230, 230}};
  const uint32_t w = pattern.width, h = pattern.height, f = pattern.frame;
  pattern.frame = f + 1;
  if (w == 0 || h == 0) return {};
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  const uint32_t shift = 4 * f;  // wraps like the frame number
  for (uint32_t x = 0; x < w; ++x) {
    const uint8_t* c = kBars[((uint64_t(shift) + x) / 80) % 6];
    std::copy(c, c + 3, rgb.begin() + ptrdiff_t(x) * 3);
  }
  const size_t row = size_t(w) * 3;
  for (uint32_t y = 1; y < h; ++y)
    std::copy(rgb.begin(), rgb.begin() + ptrdiff_t(row), rgb.begin() + ptrdiff_t(y * row));
  const uint32_t side = std::max(std::min(w, h) / 6, 4u);
  const uint32_t left = side < w ? uint32_t((uint64_t(7) * f) % (w - side)) : 0;
  const uint32_t top = h >= side ? (h - side) / 2 : 0;
  for (uint32_t y = top; y < std::min(h, top + side); ++y)
    for (uint32_t x = left; x < std::min(w, left + side); ++x)
      std::fill_n(rgb.begin() + ptrdiff_t(y * row + size_t(x) * 3), 3, uint8_t{255});
  return rgb;
}

}  // namespace ze
