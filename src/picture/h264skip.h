#pragma once
// Pictures in which every block is skipped: they decode to exactly the
// picture before them at a few bytes, so a still screen can be repeated
// without coding it again. They are reference pictures, so the encoder's
// later slices get their frame numbers moved on by as many as were put in.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ze {

// What a skipped picture and the renumbering need from the parameter sets.
struct H264Layout {
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t macroblocks = 0;
  std::uint32_t pps_id = 0;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
};

// Nothing when the stream uses features a skipped picture here can't follow
// (picture order counts of type 0 or 1, fields, CABAC, slice groups,
// weighted prediction). sps and pps are NAL units without start codes.
std::optional<H264Layout> h264_layout(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

// The start of a slice NAL unit (without start code).
struct H264SliceStart {
  bool idr = false;
  bool reference = false;
  std::uint32_t frame_num = 0;
};
std::optional<H264SliceStart> h264_slice_start(std::span<const std::uint8_t> nal, const H264Layout& layout);

// The slice with its frame number replaced (same length in bits).
std::optional<std::vector<std::uint8_t>> h264_with_frame_num(std::span<const std::uint8_t> nal,
                                                             const H264Layout& layout,
                                                             std::uint32_t frame_num);

// One P slice NAL unit (without start code) covering the whole picture,
// every macroblock skipped, marked as reference, with this frame number.
std::vector<std::uint8_t> h264_skipped_picture(const H264Layout& layout, std::uint32_t frame_num);

}  // namespace ze
