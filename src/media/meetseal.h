#pragma once
// Sealing and opening of meeting media under the keys of a room key, so the
// meeting server forwards media it cannot read or alter. Every client of a
// meeting must follow these layouts byte for byte (numbers big-endian).
//
// Sealed audio frame (a whole Opus packet):
//   0xE3 | sender byte | counter u32 | sender id (16) | ciphertext | tag (16)
//   associated data: the 22 header bytes; nonce: key kind (0x01 audio key,
//   0x02 video key), seven zero bytes, the counter; key: the sender's audio
//   (or video) key of that sender id. A frame of 38 bytes or less is invalid.
//
// Sealed video access unit: Annex B, NAL unit by NAL unit. Start codes, NAL
// header bytes, bodies of NAL types 7, 8 and 9 and empty bodies stay as they
// are; any other body becomes the escaped piece
//   NAL index u8 | counter u32 | sender id (16) | ciphertext | tag (16)
//   associated data: NAL header byte, index, counter, sender id; nonce: 0x02,
//   six zero bytes, index, counter; key: the sender's video key. The index
//   counts every NAL unit of the unit from 0; the counter is the unit's.
// Escaping puts 0x03 in front of every byte 0x00..0x03 that follows two zero
// bytes of the output (the zero count restarts at the piece and after each
// inserted 0x03), and adds one final 0x03 when the escaped piece ends in 0x00
// or 0x03: an RTP packetiser drops trailing zero bytes of a NAL unit, and a
// final zero would run into a following three-byte start code. An unescaped
// piece of 36 bytes or less is invalid.
//
// No Asio in here: the fuzzers build this module.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "media/meete2e.h"
#include "media/replaywindow.h"

namespace ze {

using MediaBytes = std::vector<std::uint8_t>;
using MediaView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kSealedAudioMarker = 0xE3;
inline constexpr std::size_t kSealedAudioHeader = 22;
inline constexpr std::size_t kSealedPieceHeader = 21;
inline constexpr std::size_t kSealTag = 16;
inline constexpr std::size_t kMaxNalUnits = 256;

// One NAL unit of an Annex B stream: where its start code begins, where its
// header byte stands and where it ends (the next start code or the end).
struct NalSpan {
  std::size_t start = 0;
  std::size_t header = 0;
  std::size_t end = 0;
  bool operator==(const NalSpan&) const = default;
};

// The NAL units in stream order; none when the unit is malformed (a start
// code without a header byte: at the end, or right before another start
// code). Bytes before the first start code belong to no unit; zero bytes in
// front of a start code stay with the unit before it.
std::optional<std::vector<NalSpan>> split_nal_units(MediaView bytes);

// The escaping of a sealed piece into an Annex B body and back, exposed for
// tests: unescape_piece(escape_piece(p)) is p, and an escaped piece holds no
// 00 00 00, 00 00 01 or 00 00 02 and does not end in 0x00.
void escape_piece(MediaBytes& out, MediaView piece);
void unescape_piece(MediaBytes& out, MediaView body);

// The counter source of one key in one media session: starts at a random
// value below 2^31, hands out 2^32 - 1 last and never wraps.
class SealCounter {
 public:
  explicit SealCounter(std::uint32_t start) : next_(start) {}
  static Result<SealCounter> random();
  std::optional<std::uint32_t> next();

 private:
  std::uint32_t next_;
  bool exhausted_ = false;
};

// None only when the cipher refuses (payloads of gigabytes).
std::optional<MediaBytes> seal_audio_frame(const SenderKeys& keys, bool use_video_key, std::uint32_t counter,
                                           std::uint8_t sender_byte, MediaView payload);

// None for a unit without NAL units, a malformed one, more than 256 NAL units,
// or a NAL unit with header byte 0x00 and a body (its piece could complete a
// start code with the header; no encoder makes NAL type 0).
std::optional<MediaBytes> seal_video_frame(const SenderKeys& keys, std::uint32_t counter, MediaView unit);

struct OpenedMedia {
  MediaBytes bytes;  // the Opus packet, or the access unit as the sender had it
  std::uint32_t counter = 0;
  SenderId sender{};
};

// Open with the audio key only. A wrong marker, a short frame or a failed
// open gives none.
std::optional<OpenedMedia> open_audio_frame(const MeetingKeys& keys, MediaView frame);
// A malformed unit, or any piece that is too short, fails to open or names
// another sender or counter than the unit's first piece, refuses the whole
// unit. A unit without sealed pieces opens to itself with counter 0.
std::optional<OpenedMedia> open_video_frame(const MeetingKeys& keys, MediaView unit);

// The sending side of one media session: its sender keys and its two
// counters (camera and screen share the video counter).
class MediaSealer {
 public:
  static Result<MediaSealer> create(const MeetingKeys& keys);
  MediaSealer(SenderKeys keys, SealCounter audio, SealCounter video)
      : keys_(keys), audio_(audio), video_(video) {}

  // None: nothing to send (counter exhausted or the unit does not seal).
  std::optional<MediaBytes> seal_audio(MediaView opus_packet);
  std::optional<MediaBytes> seal_video(MediaView access_unit);
  const SenderId& sender() const { return keys_.id; }

 private:
  SenderKeys keys_;
  SealCounter audio_;
  SealCounter video_;
};

// The receiving side of one media session: opens every sender's media, keeps
// the keys of the senders it has heard and one audio replay window per sender
// id, and counts what it refused. Not thread-safe: one owner.
class MediaOpener {
 public:
  explicit MediaOpener(const MeetingKeys& keys) : keys_(keys) {}

  // The Opus packet, or none when it does not open or its counter was seen.
  std::optional<MediaBytes> open_audio(MediaView frame);
  // The access unit, or none when it does not open.
  std::optional<MediaBytes> open_video(MediaView unit);

  struct Counts {
    std::uint64_t audio_opened = 0;
    std::uint64_t audio_refused = 0;   // did not open
    std::uint64_t audio_replayed = 0;  // opened, but its counter was seen
    std::uint64_t video_opened = 0;
    std::uint64_t video_refused = 0;
  };
  const Counts& counts() const { return counts_; }

  // Senders whose keys and replay windows are kept; the least recently heard
  // gives way beyond that.
  static constexpr std::size_t kMaxSenders = 64;

 private:
  struct Sender {
    SenderKeys keys;
    ReplayWindow window;
    std::uint64_t last_use = 0;
  };
  Sender* find(const SenderId& id);
  Sender& remember(const SenderKeys& keys);

  MeetingKeys keys_;
  std::vector<Sender> senders_;
  std::uint64_t uses_ = 0;
  Counts counts_;
};

}  // namespace ze
