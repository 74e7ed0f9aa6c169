#pragma once
// H.264 encoder and decoder of the remote session and the meeting.
//
// VtEncoder turns NV12 pictures into H.264 access units in Annex B form
// (4-byte start codes) with SPS and PPS directly in front of every IDR;
// VtDecoder turns Annex B access units back into RGBA pictures. Both work
// synchronously: one picture in, its access unit (or picture) out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace ze {

// One access unit in Annex B form; key = it holds an IDR slice (NAL type 5).
struct H264Unit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

struct EncoderSession;
struct EncoderSessionDeleter {
  void operator()(EncoderSession* s) const;
};

struct VtEncoder {
  std::unique_ptr<EncoderSession, EncoderSessionDeleter> session;
  uint64_t frame_counter = 0;
  uint32_t width = 0;  // even
  uint32_t height = 0;
  uint32_t frame_rate = 1;
  // The next picture is encoded as an IDR; set at creation and by owners
  // that need a fresh start (key-frame requests, new viewers).
  bool force_key_frame = true;
};

// Width and height are rounded down to even; either below 16 is refused.
// The bit rate is an average of at least 200,000 bit/s; a key frame comes
// at least every 2 x frame_rate pictures.
Result<VtEncoder> vt_encoder_new(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bit_rate);

// nv12: Y plane (stride = width) then the interleaved CbCr plane, at least
// width x height x 3 / 2 bytes. Usually exactly one unit comes back.
Result<std::vector<H264Unit>> vt_encode_frame(VtEncoder& encoder, std::span<const uint8_t> nv12);

// A picture that decodes to exactly the last one encoded, every block
// skipped, at a few bytes: a still picture repeated without coding it
// again. Fails before the first picture, for a stream whose layout it can't
// follow, and after so many in a row that the frame numbers would wrap
// (then a key picture is due).
Result<H264Unit> vt_encode_skipped(VtEncoder& encoder);

struct DecoderSession;
struct DecoderSessionDeleter {
  void operator()(DecoderSession* s) const;
};

struct VtDecoder {
  std::vector<uint8_t> sps;  // without start code
  std::vector<uint8_t> pps;
  std::unique_ptr<DecoderSession, DecoderSessionDeleter> session;  // made from sps and pps
  uint32_t width = 0;                                              // size of the last picture handed out
  uint32_t height = 0;
  // Largest picture (width x height) a peer's parameter sets may ask for;
  // 0 for the decoder's own limit of 8192 x 4352. Larger pictures fail.
  uint64_t max_pixels = 0;
};

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Decodes one Annex B access unit (3- and 4-byte start codes). A new picture
// goes into out as RGBA (stride width x 4) and its size is returned; nothing
// comes back while SPS and PPS are still unknown or no picture came out.
Result<std::optional<PictureSize>> vt_decode_frame(VtDecoder& decoder, std::span<const uint8_t> annex_b,
                                                   std::vector<uint8_t>& out);

// The size the decoder works at internally (whole macroblocks, so 1080
// lines are held as 1088); 0 x 0 before its session exists.
PictureSize vt_decoder_coded_size(const VtDecoder& decoder);

// Drops one participant from a meeting's video receiver: its decoder (and
// with it the decoding session), its last picture and its picture count.
// An unknown id changes nothing; the receiver's total stays.
template <class Receiver>
void remove_vt_decoder(Receiver& receiver, uint64_t participant_id) {
  receiver.decoders.erase(participant_id);
  receiver.frames.erase(participant_id);
  receiver.counts.erase(participant_id);
}

// Low five bits of a NAL header byte.
inline int nal_type(uint8_t header) {
  return header & 0x1f;
}

// Splits Annex B bytes at 3- and 4-byte start codes; bytes before the first
// start code are ignored. Each span is one NAL unit without its start code.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> bytes);

}  // namespace ze
