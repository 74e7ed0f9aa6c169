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

// Each client seals its own media under keys of its own: derived from the
// meeting keys and a sender id it draws at every join, which travels in every
// sealed frame. So no two senders, and no sender before and after a rejoin,
// seal under the same key (two random 128-bit ids would have to meet),
// whatever counters they pick.
using SenderId = std::array<std::uint8_t, 16>;

struct SenderKeys {
  SenderId id{};
  RoomKey audio{};
  RoomKey video{};
};

// HKDF-Expand (HMAC-SHA256, one block) with the audio or video key as the
// pseudorandom key and the info "absender-ton" or "absender-bild" followed by
// the sender id. Fails only when the hash itself does.
Result<SenderKeys> derive_sender_keys(const MeetingKeys& keys, const SenderId& id);
std::optional<RoomKey> derive_sender_key(const MeetingKeys& keys, const SenderId& id, bool video);

// Sender keys under a fresh random sender id.
Result<SenderKeys> new_sender_keys(const MeetingKeys& keys);

// The room key as base64url without padding: 43 characters.
std::string room_key_to_text(const MeetingKeys& keys);

// The keys of a room key text: white space at the ends (any of Unicode's,
// in UTF-8) and "=" anywhere are dropped; anything but 43 base64url
// characters gives none.
std::optional<MeetingKeys> room_key_from_text(std::string_view text);

}  // namespace ze
