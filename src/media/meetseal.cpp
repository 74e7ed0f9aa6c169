#include "media/meetseal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "common/random.h"

namespace ze {

namespace {

constexpr std::uint8_t kAudioKind = 0x01;
constexpr std::uint8_t kVideoKind = 0x02;

using Nonce = std::array<std::uint8_t, 12>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void put32(MediaBytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Nonce nonce_of(std::uint8_t kind, std::uint8_t index, std::uint32_t counter) {
  return {kind,
          0,
          0,
          0,
          0,
          0,
          0,
          index,
          static_cast<std::uint8_t>(counter >> 24),
          static_cast<std::uint8_t>(counter >> 16),
          static_cast<std::uint8_t>(counter >> 8),
          static_cast<std::uint8_t>(counter)};
}

// Appends ciphertext and tag of the plaintext to out.
bool gcm_seal(const RoomKey& key, const Nonce& nonce, MediaView aad, MediaView plain, MediaBytes& out) {
  if (plain.size() > INT_MAX / 2 || aad.size() > INT_MAX) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  const std::size_t at = out.size();
  out.resize(at + plain.size() + kSealTag);
  if ((!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + at + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTag, out.data() + at + plain.size()) != 1) {
    out.resize(at);
    return false;
  }
  return true;
}

// Appends the plaintext of ciphertext-and-tag to out; false (and out as it
// was) when the tag does not match.
bool gcm_open(const RoomKey& key, const Nonce& nonce, MediaView aad, MediaView sealed, MediaBytes& out) {
  if (sealed.size() < kSealTag || sealed.size() > INT_MAX / 2 || aad.size() > INT_MAX) return false;
  const std::size_t n = sealed.size() - kSealTag;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  std::array<std::uint8_t, kSealTag> tag{};
  std::copy(sealed.end() - kSealTag, sealed.end(), tag.begin());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  const std::size_t at = out.size();
  out.resize(at + n);
  if ((n > 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data() + at, &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + at + len, &tail) != 1) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 0);
    out.resize(at);
    return false;
  }
  return true;
}

int start_code_at(MediaView b, std::size_t i) {
  const std::size_t n = b.size();
  if (i + 3 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
  if (i + 4 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
  return 0;
}

bool stays_clear(std::uint8_t header, std::size_t body_size) {
  const int type = header & 0x1F;
  return body_size == 0 || type == 7 || type == 8 || type == 9;
}

struct PieceHead {
  std::uint8_t index = 0;
  std::uint32_t counter = 0;
  SenderId sender{};
};

PieceHead read_piece_head(const MediaBytes& piece) {
  PieceHead h;
  h.index = piece[0];
  h.counter = get32(piece.data() + 1);
  std::copy_n(piece.begin() + 5, h.sender.size(), h.sender.begin());
  return h;
}

std::array<std::uint8_t, 22> piece_aad(std::uint8_t header, const std::uint8_t* piece) {
  std::array<std::uint8_t, 22> aad{};
  aad[0] = header;
  std::copy_n(piece, kSealedPieceHeader, aad.begin() + 1);
  return aad;
}

// Opens a unit whose key is found by key_of(sender id of its first piece).
template <class KeyOf>
std::optional<OpenedMedia> open_video_with(MediaView unit, KeyOf&& key_of) {
  auto nals = split_nal_units(unit);
  if (!nals || nals->empty()) return std::nullopt;
  OpenedMedia opened;
  opened.bytes.reserve(unit.size());
  std::optional<RoomKey> key;
  MediaBytes piece;
  for (const NalSpan& nal : *nals) {
    const std::uint8_t header = unit[nal.header];
    const MediaView body = unit.subspan(nal.header + 1, nal.end - nal.header - 1);
    opened.bytes.insert(opened.bytes.end(), unit.begin() + static_cast<std::ptrdiff_t>(nal.start),
                        unit.begin() + static_cast<std::ptrdiff_t>(nal.header + 1));
    if (stays_clear(header, body.size())) {
      opened.bytes.insert(opened.bytes.end(), body.begin(), body.end());
      continue;
    }
    piece.clear();
    unescape_piece(piece, body);
    if (piece.size() < kSealedPieceHeader + kSealTag) return std::nullopt;
    const PieceHead head = read_piece_head(piece);
    if (!key) {
      key = key_of(head.sender);
      if (!key) return std::nullopt;
      opened.counter = head.counter;
      opened.sender = head.sender;
    } else if (head.sender != opened.sender || head.counter != opened.counter) {
      return std::nullopt;
    }
    const auto aad = piece_aad(header, piece.data());
    const MediaView sealed = MediaView(piece).subspan(kSealedPieceHeader);
    if (!gcm_open(*key, nonce_of(kVideoKind, head.index, head.counter), aad, sealed, opened.bytes))
      return std::nullopt;
  }
  return opened;
}

struct AudioHead {
  std::uint32_t counter = 0;
  SenderId sender{};
};

std::optional<AudioHead> read_audio_head(MediaView frame) {
  if (frame.size() <= kSealedAudioHeader + kSealTag || frame[0] != kSealedAudioMarker) return std::nullopt;
  AudioHead h;
  h.counter = get32(frame.data() + 2);
  std::copy_n(frame.begin() + 6, h.sender.size(), h.sender.begin());
  return h;
}

std::optional<MediaBytes> open_audio_with(const RoomKey& key, const AudioHead& head, MediaView frame) {
  MediaBytes payload;
  if (!gcm_open(key, nonce_of(kAudioKind, 0, head.counter), frame.first(kSealedAudioHeader),
                frame.subspan(kSealedAudioHeader), payload))
    return std::nullopt;
  return payload;
}

}  // namespace

namespace {

// The first pair of zero bytes at or after from; the size when none.
std::size_t zero_pair(MediaView b, std::size_t from) {
  const std::size_t n = b.size();
  while (from + 1 < n) {
    const void* z = std::memchr(b.data() + from, 0, n - 1 - from);
    if (!z) break;
    const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b.data());
    if (b[p + 1] == 0) return p;
    from = p + 2;
  }
  return n;
}

}  // namespace

// Between pairs of zero bytes nothing is escaped: the runs are copied whole.
// After a pair (and the zero count is 0 where a search starts) a byte 0..3
// gets a 0x03 in front.
void escape_piece(MediaBytes& out, MediaView piece) {
  const std::size_t n = piece.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t p = zero_pair(piece, i);
    const std::size_t upto = p == n ? n : p + 2;
    out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(i),
               piece.begin() + static_cast<std::ptrdiff_t>(upto));
    i = upto;
    if (i < n && piece[i] <= 3) out.push_back(3);
  }
  if (n > 0 && (out.back() == 0 || out.back() == 3)) out.push_back(3);
}

// A 0x03 goes when the two bytes before it are zeros and the one after it
// is 0..3 (a zero run never holds a removed byte, so the input shows it).
void unescape_piece(MediaBytes& out, MediaView body) {
  std::size_t n = body.size();
  if (n >= 2 && body[n - 1] == 3 && (body[n - 2] == 0 || body[n - 2] == 3)) --n;
  const std::uint8_t* b = body.data();
  std::size_t copied = 0;
  for (std::size_t q = 2; q + 1 < n;) {
    const void* z = std::memchr(b + q, 3, n - 1 - q);
    if (!z) break;
    q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b);
    if (b[q - 1] == 0 && b[q - 2] == 0 && b[q + 1] <= 3) {
      out.insert(out.end(), b + copied, b + q);
      copied = q + 1;
    }
    ++q;
  }
  out.insert(out.end(), b + copied, b + n);
}

// Every start code ends in 01 after two zeros: memchr finds the candidates.
// A zero in front of them (not before where the scan stands) makes the code
// four bytes long, as a byte-by-byte scan would have met it first.
std::optional<std::vector<NalSpan>> split_nal_units(MediaView b) {
  std::vector<NalSpan> nals;
  const std::size_t n = b.size();
  std::size_t from = 0;
  for (std::size_t pos = 2; pos < n;) {
    const void* one = std::memchr(b.data() + pos, 1, n - pos);
    if (!one) break;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - b.data());
    if (b[pos - 1] != 0 || b[pos - 2] != 0) {
      ++pos;
      continue;
    }
    const std::size_t start = pos >= from + 3 && b[pos - 3] == 0 ? pos - 3 : pos - 2;
    if (!nals.empty()) nals.back().end = start;
    const std::size_t header = pos + 1;
    if (header >= n || start_code_at(b, header) != 0) return std::nullopt;
    nals.push_back({start, header, n});
    from = header + 1;
    pos = from + 2;
  }
  return nals;
}

Result<SealCounter> SealCounter::random() {
  std::array<std::uint8_t, 4> r{};
  if (auto ok = random_bytes(r); !ok) return fail(ok.error());
  return SealCounter(get32(r.data()) & 0x7FFFFFFFu);
}

std::optional<std::uint32_t> SealCounter::next() {
  if (exhausted_) return std::nullopt;
  const std::uint32_t value = next_;
  if (value == UINT32_MAX)
    exhausted_ = true;
  else
    ++next_;
  return value;
}

std::optional<MediaBytes> seal_audio_frame(const SenderKeys& keys, bool use_video_key, std::uint32_t counter,
                                           std::uint8_t sender_byte, MediaView payload) {
  MediaBytes frame;
  frame.reserve(kSealedAudioHeader + payload.size() + kSealTag);
  frame.push_back(kSealedAudioMarker);
  frame.push_back(sender_byte);
  put32(frame, counter);
  frame.insert(frame.end(), keys.id.begin(), keys.id.end());
  const MediaBytes aad = frame;
  const std::uint8_t kind = use_video_key ? kVideoKind : kAudioKind;
  if (!gcm_seal(use_video_key ? keys.video : keys.audio, nonce_of(kind, 0, counter), aad, payload, frame))
    return std::nullopt;
  return frame;
}

std::optional<MediaBytes> seal_video_frame(const SenderKeys& keys, std::uint32_t counter, MediaView unit) {
  auto nals = split_nal_units(unit);
  if (!nals || nals->empty() || nals->size() > kMaxNalUnits) return std::nullopt;
  MediaBytes out;
  // Index, counter, sender id, tag and room for escapes per NAL unit.
  out.reserve(unit.size() + nals->size() * (kSealedPieceHeader + kSealTag + 8));
  MediaBytes piece;
  for (std::size_t i = 0; i < nals->size(); ++i) {
    const NalSpan& nal = (*nals)[i];
    const std::uint8_t header = unit[nal.header];
    const MediaView body = unit.subspan(nal.header + 1, nal.end - nal.header - 1);
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(nal.start),
               unit.begin() + static_cast<std::ptrdiff_t>(nal.header + 1));
    if (stays_clear(header, body.size())) {
      out.insert(out.end(), body.begin(), body.end());
      continue;
    }
    if (header == 0) return std::nullopt;
    const auto index = static_cast<std::uint8_t>(i);
    piece.clear();
    piece.push_back(index);
    put32(piece, counter);
    piece.insert(piece.end(), keys.id.begin(), keys.id.end());
    const auto aad = piece_aad(header, piece.data());
    if (!gcm_seal(keys.video, nonce_of(kVideoKind, index, counter), aad, body, piece)) return std::nullopt;
    escape_piece(out, piece);
  }
  return out;
}

std::optional<OpenedMedia> open_audio_frame(const MeetingKeys& keys, MediaView frame) {
  auto head = read_audio_head(frame);
  if (!head) return std::nullopt;
  auto key = derive_sender_key(keys, head->sender, false);
  if (!key) return std::nullopt;
  auto payload = open_audio_with(*key, *head, frame);
  if (!payload) return std::nullopt;
  return OpenedMedia{std::move(*payload), head->counter, head->sender};
}

std::optional<OpenedMedia> open_video_frame(const MeetingKeys& keys, MediaView unit) {
  return open_video_with(unit, [&](const SenderId& id) { return derive_sender_key(keys, id, true); });
}

Result<MediaSealer> MediaSealer::create(const MeetingKeys& keys) {
  auto sender = new_sender_keys(keys);
  if (!sender) return fail(sender.error());
  auto audio = SealCounter::random();
  auto video = SealCounter::random();
  if (!audio) return fail(audio.error());
  if (!video) return fail(video.error());
  return MediaSealer(*sender, *audio, *video);
}

std::optional<MediaBytes> MediaSealer::seal_audio(MediaView opus_packet) {
  auto counter = audio_.next();
  if (!counter) return std::nullopt;
  return seal_audio_frame(keys_, false, *counter, 0, opus_packet);
}

std::optional<MediaBytes> MediaSealer::seal_video(MediaView access_unit) {
  // A unit that does not seal still uses up its counter: counters only grow.
  auto counter = video_.next();
  if (!counter) return std::nullopt;
  return seal_video_frame(keys_, *counter, access_unit);
}

MediaOpener::Sender* MediaOpener::find(const SenderId& id) {
  for (Sender& s : senders_)
    if (s.keys.id == id) return &s;
  return nullptr;
}

MediaOpener::Sender& MediaOpener::remember(const SenderKeys& keys) {
  if (senders_.size() >= kMaxSenders) {
    auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                   [](const Sender& a, const Sender& b) { return a.last_use < b.last_use; });
    senders_.erase(oldest);
  }
  senders_.push_back({keys, {}, 0});
  return senders_.back();
}

std::optional<MediaBytes> MediaOpener::open_audio(MediaView frame) {
  auto head = read_audio_head(frame);
  std::optional<MediaBytes> payload;
  Sender* sender = head ? find(head->sender) : nullptr;
  if (sender) {
    payload = open_audio_with(sender->keys.audio, *head, frame);
  } else if (head) {
    // Only a frame that opens makes its sender known: forged sender ids
    // cost a derivation each and are forgotten.
    if (auto keys = derive_sender_keys(keys_, head->sender)) {
      payload = open_audio_with(keys->audio, *head, frame);
      if (payload) sender = &remember(*keys);
    }
  }
  if (!payload) {
    ++counts_.audio_refused;
    return std::nullopt;
  }
  sender->last_use = ++uses_;
  if (!accept_audio_counter(sender->window, head->counter)) {
    ++counts_.audio_replayed;
    return std::nullopt;
  }
  ++counts_.audio_opened;
  return payload;
}

std::optional<MediaBytes> MediaOpener::open_video(MediaView unit) {
  std::optional<SenderKeys> fresh;
  Sender* known = nullptr;
  auto opened = open_video_with(unit, [&](const SenderId& id) -> std::optional<RoomKey> {
    if ((known = find(id))) return known->keys.video;
    auto keys = derive_sender_keys(keys_, id);
    if (!keys) return std::nullopt;
    fresh = *keys;
    return keys->video;
  });
  if (!opened) {
    ++counts_.video_refused;
    return std::nullopt;
  }
  // A unit with sealed pieces names its sender; a unit of parameter sets
  // alone names none and says nothing about any sender.
  if (fresh) known = &remember(*fresh);
  if (known) known->last_use = ++uses_;
  ++counts_.video_opened;
  return std::move(opened->bytes);
}

}  // namespace ze
