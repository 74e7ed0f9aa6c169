#pragma once
// Where the media thread seals each outgoing frame and opens each incoming
// one. Without keys a frame passes as it is; with keys nothing leaves or
// comes in unsealed.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/meete2e.h"
#include "media/meetrtc.h"

namespace ze {

using FrameBytes = std::span<const std::uint8_t>;

class FrameSeal {
 public:
  explicit FrameSeal(std::optional<MeetingKeys> keys) : keys_(std::move(keys)) {}

  bool keyed() const { return keys_.has_value(); }
  // The payload to send: the frame itself, or its sealed form kept in
  // scratch. Nothing when it must not be sent.
  std::optional<FrameBytes> seal_audio(FrameBytes opus, std::vector<std::uint8_t>& scratch);
  std::optional<FrameBytes> seal_video(FrameBytes unit, std::vector<std::uint8_t>& scratch);
  // The opened payload of an incoming frame of the mid, or nothing when it
  // does not open or is a replay.
  std::optional<FrameBytes> open_audio(std::string_view mid, FrameBytes frame,
                                       std::vector<std::uint8_t>& scratch);
  std::optional<FrameBytes> open_video(FrameBytes unit, std::vector<std::uint8_t>& scratch);
  // Drops what is kept for a mid that no longer receives.
  void forget_mid(std::string_view mid) { windows_.erase(std::string(mid)); }
  std::size_t kept_mids() const { return windows_.size(); }

 private:
  std::optional<MeetingKeys> keys_;
  std::map<std::string, ReplayWindow, std::less<>> windows_{};
};

}  // namespace ze
