#include "picture/h264skip.h"

namespace ze {
namespace {

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdr = 5;

// The payload without its emulation prevention bytes (00 00 03).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  int zeros = 0;
  for (std::uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// The payload with emulation prevention bytes put in, after the header byte.
std::vector<std::uint8_t> escape(std::uint8_t header, std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  out.push_back(header);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::uint32_t> bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) return std::nullopt;
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }

  std::optional<std::uint32_t> ue() {
    unsigned zeros = 0;
    while (true) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }

  std::optional<std::int32_t> se() {
    auto v = ue();
    if (!v) return std::nullopt;
    return (*v & 1) ? static_cast<std::int32_t>((*v + 1) / 2) : -static_cast<std::int32_t>(*v / 2);
  }

  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  void bits(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (unsigned i = len + 1; i-- > 0;) bit(static_cast<std::uint32_t>((x >> i) & 1u));
  }
  void se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * v));
  }
  // rbsp_trailing_bits: a one, then zeros to the byte's end.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
  }
  std::vector<std::uint8_t> bytes_;
  unsigned used_ = 0;
};

bool high_profile(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

struct SpsFields {
  std::uint32_t log2_max_frame_num = 0, macroblocks = 0;
};

std::optional<SpsFields> parse_sps(std::span<const std::uint8_t> nal) {
  if (nal.size() < 4 || (nal[0] & 0x1f) != 7) return std::nullopt;
  const auto rbsp = unescape(nal.subspan(1));
  BitReader r(rbsp);
  auto profile = r.bits(8);
  if (!profile || !r.bits(16) || !r.ue()) return std::nullopt;  // constraints, level, sps id
  if (high_profile(*profile)) return std::nullopt;              // chroma formats and scaling lists: not ours
  auto log2_frame_num = r.ue();
  auto poc_type = r.ue();
  if (!log2_frame_num || *log2_frame_num > 12 || poc_type != 2u) return std::nullopt;
  auto refs = r.ue();
  auto gaps = r.bits(1);
  auto width = r.ue();
  auto height = r.ue();
  auto frames_only = r.bits(1);
  if (!refs || !gaps || !width || !height || frames_only != 1u) return std::nullopt;
  const std::uint64_t mbs = (std::uint64_t{*width} + 1) * (std::uint64_t{*height} + 1);
  if (mbs > (1u << 22)) return std::nullopt;
  return SpsFields{*log2_frame_num + 4, static_cast<std::uint32_t>(mbs)};
}

}  // namespace

std::optional<H264Layout> h264_layout(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  auto s = parse_sps(sps);
  if (!s || pps.size() < 2 || (pps[0] & 0x1f) != 8) return std::nullopt;
  const auto rbsp = unescape(pps.subspan(1));
  BitReader r(rbsp);
  H264Layout layout;
  layout.log2_max_frame_num = s->log2_max_frame_num;
  layout.macroblocks = s->macroblocks;
  auto pps_id = r.ue();
  auto sps_id = r.ue();
  auto cabac = r.bits(1);
  auto bottom_field = r.bits(1);
  auto slice_groups = r.ue();
  if (!pps_id || !sps_id || cabac != 0u || !bottom_field || slice_groups != 0u) return std::nullopt;
  auto l0 = r.ue(), l1 = r.ue();
  auto weighted = r.bits(1);
  auto bipred = r.bits(2);
  if (!l0 || !l1 || weighted != 0u || !bipred) return std::nullopt;
  if (!r.se() || !r.se() || !r.se()) return std::nullopt;  // qp, qs, chroma offset
  auto deblocking = r.bits(1);
  auto constrained_intra = r.bits(1);
  auto redundant = r.bits(1);
  if (!deblocking || !constrained_intra || !redundant) return std::nullopt;
  layout.pps_id = *pps_id;
  layout.deblocking_control = *deblocking != 0;
  layout.redundant_pic_cnt = *redundant != 0;
  return layout;
}

namespace {

struct ParsedStart {
  H264SliceStart start;
  std::size_t frame_num_bit = 0;  // in the unescaped payload after the header byte
};

std::optional<ParsedStart> parse_start(std::span<const std::uint8_t> rbsp, std::uint8_t header,
                                       const H264Layout& layout) {
  const std::uint8_t type = header & 0x1f;
  if (type != kNalSlice && type != kNalIdr) return std::nullopt;
  BitReader r(rbsp);
  if (!r.ue() || !r.ue() || !r.ue()) return std::nullopt;  // first macroblock, slice type, pps id
  ParsedStart p;
  p.frame_num_bit = r.position();
  auto frame_num = r.bits(layout.log2_max_frame_num);
  if (!frame_num) return std::nullopt;
  p.start = {type == kNalIdr, (header & 0x60) != 0, *frame_num};
  return p;
}

}  // namespace

std::optional<H264SliceStart> h264_slice_start(std::span<const std::uint8_t> nal, const H264Layout& layout) {
  if (nal.size() < 2) return std::nullopt;
  // The start fits in the first bytes; no need to unescape the whole slice.
  const auto rbsp = unescape(nal.subspan(1, std::min<std::size_t>(nal.size() - 1, 32)));
  auto p = parse_start(rbsp, nal[0], layout);
  if (!p) return std::nullopt;
  return p->start;
}

std::optional<std::vector<std::uint8_t>> h264_with_frame_num(std::span<const std::uint8_t> nal,
                                                             const H264Layout& layout,
                                                             std::uint32_t frame_num) {
  if (nal.size() < 2) return std::nullopt;
  auto rbsp = unescape(nal.subspan(1));
  auto p = parse_start(rbsp, nal[0], layout);
  if (!p) return std::nullopt;
  for (unsigned i = 0; i < layout.log2_max_frame_num; ++i) {
    const std::size_t bit = p->frame_num_bit + i;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    const bool one = (frame_num >> (layout.log2_max_frame_num - 1 - i)) & 1u;
    rbsp[bit / 8] = one ? (rbsp[bit / 8] | mask) : (rbsp[bit / 8] & ~mask);
  }
  return escape(nal[0], rbsp);
}

std::vector<std::uint8_t> h264_skipped_picture(const H264Layout& layout, std::uint32_t frame_num) {
  BitWriter w;
  w.ue(0);  // first macroblock
  w.ue(5);  // P, and so are all slices of the picture
  w.ue(layout.pps_id);
  w.bits(frame_num & ((1u << layout.log2_max_frame_num) - 1), layout.log2_max_frame_num);
  if (layout.redundant_pic_cnt) w.ue(0);
  w.bits(0, 1);                            // the default number of references
  w.bits(0, 1);                            // reference list as it is
  w.bits(0, 1);                            // sliding-window reference marking
  w.se(0);                                 // quantiser as the picture parameters say
  if (layout.deblocking_control) w.ue(1);  // nothing to smooth: no filter
  w.ue(layout.macroblocks);                // one run of skipped macroblocks
  const auto rbsp = w.finish();
  // nal_ref_idc 2, a slice of a non-IDR picture.
  return escape(static_cast<std::uint8_t>(0x40 | kNalSlice), rbsp);
}

}  // namespace ze
