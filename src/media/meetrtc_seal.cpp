#include "media/meetrtc_seal.h"

namespace ze {

namespace {

std::optional<FrameBytes> keep(std::optional<MediaBytes> bytes, std::vector<std::uint8_t>& scratch) {
  if (!bytes) return std::nullopt;
  scratch = std::move(*bytes);
  return FrameBytes(scratch);
}

}  // namespace

FrameSeal::FrameSeal(std::optional<MeetingKeys> keys) : keyed_(keys.has_value()) {
  if (!keys) return;
  if (auto s = MediaSealer::create(*keys)) sealer_.emplace(std::move(*s));
  opener_.emplace(*keys);
}

std::optional<FrameBytes> FrameSeal::seal_audio(FrameBytes opus, std::vector<std::uint8_t>& scratch) {
  if (!keyed_) return opus;
  if (!sealer_) return std::nullopt;
  return keep(sealer_->seal_audio(opus), scratch);
}

std::optional<FrameBytes> FrameSeal::seal_video(FrameBytes unit, std::vector<std::uint8_t>& scratch) {
  if (!keyed_) return unit;
  if (!sealer_) return std::nullopt;
  return keep(sealer_->seal_video(unit), scratch);
}

std::optional<FrameBytes> FrameSeal::open_audio(FrameBytes frame, std::vector<std::uint8_t>& scratch) {
  if (!keyed_) return frame;
  return keep(opener_->open_audio(frame), scratch);
}

std::optional<FrameBytes> FrameSeal::open_video(FrameBytes unit, std::vector<std::uint8_t>& scratch) {
  if (!keyed_) return unit;
  return keep(opener_->open_video(unit), scratch);
}

std::uint64_t FrameSeal::refused() const {
  if (!opener_) return 0;
  return opener_->counts().audio_refused + opener_->counts().video_refused;
}

std::uint64_t FrameSeal::replayed() const {
  return opener_ ? opener_->counts().audio_replayed : 0;
}

}  // namespace ze
