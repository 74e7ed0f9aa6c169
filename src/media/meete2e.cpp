#include "media/meete2e.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "channel/crypto.h"
#include "common/random.h"

namespace ze {

namespace {

constexpr std::string_view kSalt = "Z-Elmora-Meet-1";  // 15 bytes, the same in every client
constexpr std::string_view kAudioLabel = "ton";
constexpr std::string_view kVideoLabel = "bild";
constexpr std::string_view kSenderAudioLabel = "absender-ton";
constexpr std::string_view kSenderVideoLabel = "absender-bild";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<MeetingKeys> derive_meeting_keys(const RoomKey& room_key) {
  MeetingKeys keys;
  keys.room = room_key;
  auto audio = hkdf_sha256(bytes_of(kSalt), room_key, bytes_of(kAudioLabel));
  auto video = hkdf_sha256(bytes_of(kSalt), room_key, bytes_of(kVideoLabel));
  if (!audio) return fail(audio.error());
  if (!video) return fail(video.error());
  keys.audio = *audio;
  keys.video = *video;
  return keys;
}

Result<MeetingKeys> new_meeting_keys() {
  RoomKey room{};
  if (auto ok = random_bytes(room); !ok) return fail(ok.error());
  return derive_meeting_keys(room);
}

std::optional<RoomKey> derive_sender_key(const MeetingKeys& keys, const SenderId& id, bool video) {
  const std::string_view label = video ? kSenderVideoLabel : kSenderAudioLabel;
  // One HKDF-Expand block: HMAC(key, info || 0x01).
  std::array<std::uint8_t, 32> info{};
  auto it = std::copy(label.begin(), label.end(), info.begin());
  it = std::copy(id.begin(), id.end(), it);
  *it++ = 0x01;
  const RoomKey& prk = video ? keys.video : keys.audio;
  RoomKey out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), info.data(),
            static_cast<std::size_t>(it - info.begin()), out.data(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

Result<SenderKeys> derive_sender_keys(const MeetingKeys& keys, const SenderId& id) {
  auto audio = derive_sender_key(keys, id, false);
  auto video = derive_sender_key(keys, id, true);
  if (!audio || !video) return fail("Absenderschluessel: Ableitung fehlgeschlagen");
  return SenderKeys{id, *audio, *video};
}

Result<SenderKeys> new_sender_keys(const MeetingKeys& keys) {
  SenderId id{};
  if (auto ok = random_bytes(id); !ok) return fail(ok.error());
  return derive_sender_keys(keys, id);
}

std::string room_key_to_text(const MeetingKeys& keys) {
  std::string out;
  const auto& b = keys.room;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // 32 bytes leave two: three characters.
  std::uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
  for (int shift = 18; shift >= 6; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  return out;
}

std::optional<MeetingKeys> room_key_from_text(std::string_view text) {
  // ASCII white space only: a non-ASCII space would be outside the alphabet
  // anyway and so refused.
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string chars;
  for (char c : text)
    if (c != '=') chars += c;
  if (chars.size() != 43) return std::nullopt;
  RoomKey room{};
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : chars) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      room[out++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  auto keys = derive_meeting_keys(room);
  if (!keys) return std::nullopt;
  return *keys;
}

}  // namespace ze
