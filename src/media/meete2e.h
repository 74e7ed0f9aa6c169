#pragma once
// The keys of an end-to-end encrypted meeting: one 32-byte room key, shared
// only through the invitation link, and the audio and video keys every
// client derives from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

using RoomKey = std::array<std::uint8_t, 32>;

struct MeetingKeys {
  RoomKey audio{};
  RoomKey video{};
  RoomKey room{};
};

// HKDF-SHA256 of the room key under the meeting salt, with the labels "ton"
// (audio) and "bild" (video). Fails only when the crypto library does.
Result<MeetingKeys> derive_meeting_keys(const RoomKey& room_key);

// A fresh room key from the system's random source, with its keys.
Result<MeetingKeys> new_meeting_keys();

// The room key as base64url without padding: 43 characters.
std::string room_key_to_text(const MeetingKeys& keys);

// The keys of a room key text: white space at the ends and "=" anywhere are
// dropped; anything but 43 base64url characters gives none.
std::optional<MeetingKeys> room_key_from_text(std::string_view text);

}  // namespace ze
