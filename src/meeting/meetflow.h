#pragma once
// The rules of the media phase of the meeting step that stand on their own:
// the bit rates the encoders follow, when an encoder is rebuilt, and the one
// crop of the own shared screen made from the others' requests.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>

#include "common/clock.h"
#include "media/meetschirm.h"

namespace ze {

struct RegionWish;

struct BitrateTargets {
  std::uint32_t camera = 700'000;
  std::uint32_t screen = 1'800'000;
  bool operator==(const BitrateTargets&) const = default;
};

// From the bandwidth estimate (bit/s, 0 = none yet): 85 % of it, split
// 30/70 between camera and screen while both run, each kept in its range.
BitrateTargets bitrate_targets(std::uint64_t estimate, bool video_on, bool sharing);
// Whether the target differs from the current rate by at least 34 %.
bool needs_rebuild(std::uint32_t current, std::uint32_t target);

// Drops the wishes 8 s old or older, then covers the rest with one square
// crop with a margin; the whole picture when there is none or it would
// cover nearly all.
CropRect crop_of_wishes(std::map<std::uint64_t, RegionWish>& wishes, SteadyTime now);
// Whether a new crop is worth a change: small moves of a partial crop are not.
bool crop_differs(const CropRect& old_crop, const CropRect& new_crop);

// The largest |sample| / 32768 (0 for no samples).
float peak_level(std::span<const std::int16_t> samples);

// Picture intervals and limits of the media phase.
inline constexpr std::chrono::milliseconds kAvatarInterval{50};
inline constexpr std::chrono::milliseconds kCameraInterval{33};
inline constexpr std::chrono::milliseconds kScreenInterval{50};
inline constexpr std::chrono::milliseconds kCropInterval{100};
// Decoders kept per receiver: each costs a decoding session, and a server
// names the participants.
inline constexpr std::size_t kMaxPeerDecoders = 64;

}  // namespace ze
