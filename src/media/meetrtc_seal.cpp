#include "media/meetrtc_seal.h"

namespace ze {

// Sealing itself is not built yet: until it is, a keyed meeting sends and
// accepts no media rather than sending it in the clear.

std::optional<FrameBytes> FrameSeal::seal_audio(FrameBytes opus, std::vector<std::uint8_t>&) {
  if (!keys_) return opus;
  return std::nullopt;
}

std::optional<FrameBytes> FrameSeal::seal_video(FrameBytes unit, std::vector<std::uint8_t>&) {
  if (!keys_) return unit;
  return std::nullopt;
}

std::optional<FrameBytes> FrameSeal::open_audio(std::string_view, FrameBytes frame,
                                                std::vector<std::uint8_t>&) {
  if (!keys_) return frame;
  return std::nullopt;
}

std::optional<FrameBytes> FrameSeal::open_video(FrameBytes unit, std::vector<std::uint8_t>&) {
  if (!keys_) return unit;
  return std::nullopt;
}

}  // namespace ze
