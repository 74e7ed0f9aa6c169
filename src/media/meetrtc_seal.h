#pragma once
// Where the media thread seals each outgoing frame and opens each incoming
// one. Without keys a frame passes as it is; with keys nothing leaves or
// comes in unsealed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "media/meete2e.h"
#include "media/meetseal.h"

namespace ze {

using FrameBytes = std::span<const std::uint8_t>;

class FrameSeal {
 public:
  explicit FrameSeal(std::optional<MeetingKeys> keys);

  bool keyed() const { return keyed_; }
  // The payload to send: the frame itself, or its sealed form kept in
  // scratch. Nothing when it must not be sent.
  std::optional<FrameBytes> seal_audio(FrameBytes opus, std::vector<std::uint8_t>& scratch);
  std::optional<FrameBytes> seal_video(FrameBytes unit, std::vector<std::uint8_t>& scratch);
  // The opened payload of an incoming frame, or nothing when it does not
  // open or is a replay (replays are told apart per sender).
  std::optional<FrameBytes> open_audio(FrameBytes frame, std::vector<std::uint8_t>& scratch);
  std::optional<FrameBytes> open_video(FrameBytes unit, std::vector<std::uint8_t>& scratch);
  // What did not open (audio and video) and the audio replays, so far.
  std::uint64_t refused() const;
  std::uint64_t replayed() const;

 private:
  bool keyed_ = false;
  std::optional<MediaSealer> sealer_{};  // none with keys: the counters could not be made
  std::optional<MediaOpener> opener_{};
};

}  // namespace ze
