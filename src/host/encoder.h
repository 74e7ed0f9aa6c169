#pragma once
// The JPEG side of the host's picture coding: whole pictures as one JPEG,
// changed 64 x 64 regions as JPEG tiles against a reference picture, and the
// box-average scaler that turns captured 4-byte pixels into packed RGB24.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "channel/codec.h"

namespace ze {

// The picture deltas are computed against: the last picture sent in full or
// whose changes were sent. An empty reference (0 x 0) makes the next picture a
// full frame. The video thread sets the qualities per mode.
struct DeltaState {
  std::vector<std::uint8_t> reference;  // RGB24, reused from picture to picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t full_quality = 68;
  std::uint8_t tile_quality = 78;
};

// Empties the reference (size 0 x 0, allocation kept): the next picture goes
// out whole, as after a change of qualities or a key-frame request.
void clear_reference(DeltaState& state);

// A picture ready to send: a JpegFrame or a DeltaFrame message.
struct EncodedFrame {
  SessionMessage message;
  std::uint64_t tile_count = 0;   // 1 for a full frame
  std::uint64_t byte_count = 0;   // JPEG bytes in the message
  float changed_fraction = 0.0f;  // changed area / picture area
  bool full = false;
};

// Baseline JFIF JPEG of a packed RGB24 picture (stride = width * 3), all three
// components sampled 1 x 1, the standard quantisation tables scaled by the
// usual quality rule (0 counts as 1, above 100 as 100) and the standard
// Huffman tables. Nothing for a width or height of 0 or above 65,535, for an
// input shorter than the picture, or when the library refuses the picture.
std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(std::span<const std::uint8_t> rgb,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::uint8_t quality);

// The whole picture as one JPEG at the full-frame quality; it becomes the
// reference. Nothing (and the state unchanged) when it can't be encoded.
std::optional<EncodedFrame> encode_full_frame(DeltaState& state, std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height);

// The 64 x 64 blocks that differ from the reference, merged into rectangles
// and sent as JPEG tiles at the tile quality; a full frame instead after a
// size change, above 60 % changed area or from 97 rectangles on. Nothing when
// no block changed or no tile could be encoded (the reference then stays).
std::optional<EncodedFrame> encode_delta_frame(DeltaState& state, std::span<const std::uint8_t> rgb,
                                               std::uint32_t width, std::uint32_t height);

// Called with n before any source row at or below n is read, for a source
// whose rows are still arriving (a grab in progress); may wait. Empty: every
// row is there.
using SourceRowsWait = std::function<void(std::uint32_t rows)>;

// 4-byte pixels (R, G, B, A; B, G, R, A with swap_rb) to packed RGB24 of the
// target size, each target pixel the truncated mean of its box of source
// pixels. Zero-filled when any size is 0; source rows not wholly inside src
// count as missing.
std::vector<std::uint8_t> bgra_to_rgb_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::uint32_t width,
                                             std::uint32_t height, bool swap_rb);
// The same into out, replacing its content and keeping its allocation.
void bgra_to_rgb_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                        std::uint32_t width, std::uint32_t height, bool swap_rb,
                        std::vector<std::uint8_t>& out, const SourceRowsWait& wait = {});

// 4-byte pixels as bgra_to_rgb_scaled takes them to NV12 of the target size:
// exactly rgb_to_nv12 of bgra_to_rgb_scaled's picture, made in one pass
// without that picture in between. out is replaced, its allocation kept.
void bgra_to_nv12_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                         std::uint32_t width, std::uint32_t height, bool swap_rb,
                         std::vector<std::uint8_t>& out, const SourceRowsWait& wait = {});

// A rectangle of a picture, in pixels.
struct PixelRegion {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The region of a picture of 4-byte pixels (clipped to the picture) boxed
// to NV12 of the target size: exactly rgb_to_nv12 of bgra_to_rgb_scaled of
// the region cut out on its own. A region of nothing gives black.
// wait counts rows of the whole picture, so its rows can be made on demand.
void region_to_nv12(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                    const PixelRegion& region, std::uint32_t width, std::uint32_t height, bool swap_rb,
                    std::vector<std::uint8_t>& out, const SourceRowsWait& wait = {});

// The scaling of bgra_to_rgb_scaled one target row at a time, so a consumer
// (the NV12 conversion) takes rows without a whole RGB24 picture in between.
// src must outlive the scaler. Source rows lie src_stride bytes apart (at
// least src_width * 4), so a region of a larger picture can be scaled.
class BoxScaler {
 public:
  BoxScaler(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
            std::uint32_t width, std::uint32_t height, bool swap_rb, SourceRowsWait wait = {},
            std::size_t src_stride = 0);
  // Target row y (< height) as width * 3 bytes into out.
  void row(std::uint32_t y, std::uint8_t* out);
  // True when target rows a and b are boxes of the same source rows (the
  // same row of an upscaled picture), so one can stand for the other.
  bool same_rows(std::uint32_t a, std::uint32_t b) const;

 private:
  template <class Sum>
  void average_row(const Sum* sums, std::uint32_t rows, std::uint32_t from, std::uint8_t* out) const;
  std::uint64_t divide(std::uint64_t sum, std::uint32_t n) const;
  // Boxes of at most 2 x 2, straight from the box's one or two source rows.
  void small_boxes_row(const std::uint8_t* top, std::uint32_t rows, std::uint8_t* out) const;

  std::span<const std::uint8_t> src_;
  SourceRowsWait wait_;
  std::uint32_t src_width_, src_height_, width_, height_;
  std::size_t stride_;      // bytes from one source row to the next
  std::size_t whole_rows_;  // source rows wholly inside src
  std::size_t r_at_, b_at_;
  std::vector<std::uint32_t> x_begin_, x_end_, y_begin_, y_end_;
  std::vector<std::uint64_t> factors_;  // reciprocals of the box sizes
  bool small_boxes_ = false;            // no box wider or taller than 2 pixels
  // For small boxes: per pair of target pixels the byte offset of its
  // 16-byte source load in a row, and 16 bytes that sort that load's bytes
  // into the box columns' R, G, B.
  std::vector<std::uint32_t> pair_at_;
  std::vector<std::uint8_t> pair_masks_;
  std::vector<std::uint16_t> sums16_;  // column sums of a box's rows, 4 per source pixel
  std::vector<std::uint32_t> sums32_;  // the same for boxes too tall for 16 bits
};

}  // namespace ze
