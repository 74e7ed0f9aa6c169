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

// Unicode's white space characters (the White_Space property).
constexpr char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The text without white space at its ends. A link copied out of a chat or
// a document may carry a no-break or an ideographic space; UTF-8 never
// starts a character inside another, so matching whole encodings at the
// ends is safe.
std::string_view trim_spaces(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (char32_t c : kSpaces) {
      const std::string space = utf8_of(c);
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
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
  text = trim_spaces(text);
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
