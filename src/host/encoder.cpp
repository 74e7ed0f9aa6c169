#include "host/encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "picture/h264.h"
#include "picture/jpegstripes.h"
#include "picture/sidebyside.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace ze {
namespace {

constexpr std::uint32_t kMaxSide = 65535;

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row-major) order.
constexpr unsigned int kLuminanceBase[64] = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr unsigned int kChrominanceBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

int quality_scale(std::uint8_t quality) {
  const int q = std::clamp<int>(quality, 1, 100);
  return q < 50 ? 5000 / q : 200 - 2 * q;
}

// Library errors jump back to the compress call instead of ending the process.
struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
  std::longjmp(trap->jump, 1);
}

void ignore_jpeg_message(j_common_ptr) {}

// Compressed bytes go straight into a vector reserved up front; it doubles
// when a picture compresses worse than expected.
struct VectorSink {
  jpeg_destination_mgr mgr;
  std::vector<std::uint8_t>* out;
  bool out_of_memory;
};

void sink_init(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<VectorSink*>(cinfo->dest);
  sink->out->resize(std::max<std::size_t>(sink->out->capacity(), 4096));
  sink->mgr.next_output_byte = sink->out->data();
  sink->mgr.free_in_buffer = sink->out->size();
}

boolean sink_grow(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<VectorSink*>(cinfo->dest);
  const std::size_t used = sink->out->size();
  try {
    sink->out->resize(used * 2);
  } catch (...) {
    sink->out_of_memory = true;
  }
  if (sink->out_of_memory) on_jpeg_error(reinterpret_cast<j_common_ptr>(cinfo));
  sink->mgr.next_output_byte = sink->out->data() + used;
  sink->mgr.free_in_buffer = sink->out->size() - used;
  return TRUE;
}

void sink_term(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<VectorSink*>(cinfo->dest);
  sink->out->resize(sink->out->size() - sink->mgr.free_in_buffer);
}

// Owns one library compressor; the error trap and sink live beside it so the
// library's pointers to them stay valid.
class Compressor {
 public:
  Compressor() {
    cinfo_.err = jpeg_std_error(&trap_.mgr);
    trap_.mgr.error_exit = on_jpeg_error;
    trap_.mgr.output_message = ignore_jpeg_message;
    jpeg_create_compress(&cinfo_);
    sink_.mgr.init_destination = sink_init;
    sink_.mgr.empty_output_buffer = sink_grow;
    sink_.mgr.term_destination = sink_term;
    cinfo_.dest = &sink_.mgr;
  }
  ~Compressor() { jpeg_destroy_compress(&cinfo_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // rows holds one pointer per picture row. Only plain data lives in this
  // frame, so leaving it by longjmp skips no destructor.
  bool compress(JSAMPARRAY rows, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                std::vector<std::uint8_t>& out) {
    sink_.out = &out;
    sink_.out_of_memory = false;
    if (setjmp(trap_.jump) != 0) {
      jpeg_abort_compress(&cinfo_);
      return false;
    }
    cinfo_.image_width = width;
    cinfo_.image_height = height;
    cinfo_.input_components = 3;
    cinfo_.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo_);  // JFIF header, YCbCr, standard Huffman tables
    for (int c = 0; c < 3; ++c) {
      cinfo_.comp_info[c].h_samp_factor = 1;
      cinfo_.comp_info[c].v_samp_factor = 1;
    }
    const int scale = quality_scale(quality);
    jpeg_add_quant_table(&cinfo_, 0, kLuminanceBase, scale, TRUE);
    jpeg_add_quant_table(&cinfo_, 1, kChrominanceBase, scale, TRUE);
    cinfo_.optimize_coding = FALSE;
    cinfo_.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo_, TRUE);
    while (cinfo_.next_scanline < cinfo_.image_height)
      jpeg_write_scanlines(&cinfo_, rows + cinfo_.next_scanline, cinfo_.image_height - cinfo_.next_scanline);
    jpeg_finish_compress(&cinfo_);
    return true;
  }

 private:
  jpeg_compress_struct cinfo_{};
  ErrorTrap trap_{};
  VectorSink sink_{};
};

// Encodes width x height pixels whose rows start stride bytes apart; the
// tiles of a delta are encoded in place this way, without a copy.
std::optional<std::vector<std::uint8_t>> encode_jpeg_rows(const std::uint8_t* first, std::size_t stride,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint8_t quality) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  thread_local Compressor compressor;
  std::vector<JSAMPROW> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<JSAMPROW>(first + y * stride);
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(width) * height * 3 / 8 + 512);
  if (!compressor.compress(rows.data(), width, height, quality, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(std::span<const std::uint8_t> rgb,
                                                           std::uint32_t width, std::uint32_t height,
                                                           std::uint8_t quality) {
  if (rgb.size() / 3 / std::max<std::size_t>(width, 1) < height) return std::nullopt;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  const std::size_t stride = std::size_t(width) * 3;
  const std::uint32_t rows = jpeg_stripe_rows(width, height, picture_cores());
  if (rows == 0) return encode_jpeg_rows(rgb.data(), stride, width, height, quality);
  // A large picture is coded in stripes side by side and joined: the same
  // pixels, in a fraction of the time.
  const std::size_t count = (height + rows - 1) / rows;
  std::vector<std::vector<std::uint8_t>> stripes(count);
  std::vector<char> ok(count, 0);
  run_side_by_side(count, [&](std::size_t k) {
    const std::uint32_t first = std::uint32_t(k) * rows;
    auto jpeg =
        encode_jpeg_rows(rgb.data() + first * stride, stride, width, std::min(rows, height - first), quality);
    if (!jpeg) return;
    stripes[k] = std::move(*jpeg);
    ok[k] = 1;
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  auto joined = join_jpeg_stripes(stripes, width, height, rows);
  if (!joined) return encode_jpeg_rows(rgb.data(), stride, width, height, quality);
  return std::move(*joined);
}

namespace {

constexpr std::uint32_t kBlock = 64;
constexpr std::size_t kMostTiles = 96;    // from 97 rectangles on, one full frame is cheaper
constexpr float kMostChangedArea = 0.6f;  // above this share, too

// A rectangle of changed blocks, in block units.
struct BlockRect {
  std::uint32_t col, row, cols, rows;
};

struct PixelRect {
  std::uint32_t x, y, width, height;
};

// Marks the blocks of one block row whose part of any pixel row differs. Rows
// go top to bottom over the whole picture width so memory is read in order;
// a block already found changed is not compared again, and a pixel row equal
// over its whole width costs one comparison.
void mark_changed_blocks(const std::uint8_t* ref, const std::uint8_t* pic, std::uint32_t width,
                         std::uint32_t height, std::uint32_t block_row, std::vector<std::uint8_t>& changed) {
  const std::size_t cols = changed.size();
  std::fill(changed.begin(), changed.end(), std::uint8_t{0});
  std::size_t unchanged = cols;
  const std::size_t row_bytes = std::size_t(width) * 3;
  const std::uint32_t y_end = std::min(height, (block_row + 1) * kBlock);
  for (std::uint32_t y = block_row * kBlock; y < y_end && unchanged > 0; ++y) {
    const std::uint8_t* a = ref + y * row_bytes;
    const std::uint8_t* b = pic + y * row_bytes;
    if (std::memcmp(a, b, row_bytes) == 0) continue;
    for (std::size_t c = 0; c < cols; ++c) {
      if (changed[c]) continue;
      const std::size_t from = c * kBlock * 3;
      const std::size_t len = std::min<std::size_t>(kBlock * 3, row_bytes - from);
      if (std::memcmp(a + from, b + from, len) != 0) {
        changed[c] = 1;
        --unchanged;
      }
    }
  }
}

// Runs of changed blocks, row by row, grow the rectangle right above them
// when it has the same columns; the others end. The result is ordered by the
// block row in which a rectangle ends, then left to right.
std::vector<BlockRect> changed_block_rects(const std::uint8_t* ref, const std::uint8_t* pic,
                                           std::uint32_t width, std::uint32_t height) {
  const std::uint32_t cols = (width + kBlock - 1) / kBlock;
  const std::uint32_t rows = (height + kBlock - 1) / kBlock;
  std::vector<std::uint8_t> changed(cols);
  std::vector<BlockRect> finished, open, next_open;
  for (std::uint32_t row = 0; row < rows; ++row) {
    mark_changed_blocks(ref, pic, width, height, row, changed);
    next_open.clear();
    for (std::uint32_t c = 0; c < cols;) {
      if (!changed[c]) {
        ++c;
        continue;
      }
      const std::uint32_t start = c;
      while (c < cols && changed[c]) ++c;
      const std::uint32_t len = c - start;
      auto above = std::find_if(open.begin(), open.end(), [&](const BlockRect& r) {
        return r.col == start && r.cols == len && r.row + r.rows == row;
      });
      if (above != open.end()) {
        BlockRect grown = *above;
        ++grown.rows;
        open.erase(above);
        next_open.push_back(grown);
      } else {
        next_open.push_back({start, row, len, 1});
      }
    }
    finished.insert(finished.end(), open.begin(), open.end());
    open.swap(next_open);
  }
  finished.insert(finished.end(), open.begin(), open.end());
  return finished;
}

std::vector<PixelRect> to_pixels(const std::vector<BlockRect>& blocks, std::uint32_t width,
                                 std::uint32_t height) {
  std::vector<PixelRect> rects;
  rects.reserve(blocks.size());
  for (const BlockRect& b : blocks) {
    const std::uint64_t x = std::uint64_t(b.col) * kBlock;
    const std::uint64_t y = std::uint64_t(b.row) * kBlock;
    const std::uint64_t w =
        std::min<std::uint64_t>(std::uint64_t(b.cols) * kBlock, width > x ? width - x : 0);
    const std::uint64_t h =
        std::min<std::uint64_t>(std::uint64_t(b.rows) * kBlock, height > y ? height - y : 0);
    if (w == 0 || h == 0) continue;
    rects.push_back({std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h)});
  }
  return rects;
}

// Copies the rectangles' rows into the reference; everything outside them is
// already equal, so this leaves the reference equal to the picture.
void refresh_reference(std::vector<std::uint8_t>& reference, const std::uint8_t* pic, std::uint32_t width,
                       const std::vector<PixelRect>& rects) {
  const std::size_t row_bytes = std::size_t(width) * 3;
  for (const PixelRect& r : rects)
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      const std::size_t at = y * row_bytes + std::size_t(r.x) * 3;
      std::memcpy(reference.data() + at, pic + at, std::size_t(r.width) * 3);
    }
}

}  // namespace

void clear_reference(DeltaState& state) {
  state.reference.clear();
  state.width = 0;
  state.height = 0;
}

std::optional<EncodedFrame> encode_full_frame(DeltaState& state, std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height) {
  auto jpeg = encode_jpeg_frame(rgb, width, height, state.full_quality);
  if (!jpeg) return std::nullopt;
  state.reference.assign(rgb.begin(), rgb.end());
  state.width = width;
  state.height = height;
  EncodedFrame frame;
  frame.byte_count = jpeg->size();
  frame.tile_count = 1;
  frame.changed_fraction = 1.0f;
  frame.full = true;
  frame.message = msg::JpegFrame{width, height, std::move(*jpeg)};
  return frame;
}

std::optional<EncodedFrame> encode_delta_frame(DeltaState& state, std::span<const std::uint8_t> rgb,
                                               std::uint32_t width, std::uint32_t height) {
  const bool same_picture_size = state.width == width && state.height == height &&
                                 state.reference.size() == rgb.size() &&
                                 rgb.size() / 3 / std::max<std::size_t>(width, 1) >= height;
  if (!same_picture_size || width == 0 || height == 0) return encode_full_frame(state, rgb, width, height);

  const std::vector<PixelRect> rects =
      to_pixels(changed_block_rects(state.reference.data(), rgb.data(), width, height), width, height);
  if (rects.empty()) return std::nullopt;

  std::uint64_t area = 0;
  for (const PixelRect& r : rects) area += std::uint64_t(r.width) * r.height;
  const float changed = float(area) / std::max(float(std::uint64_t(width) * height), 1.0f);
  if (changed > kMostChangedArea || rects.size() > kMostTiles) {
    auto frame = encode_full_frame(state, rgb, width, height);
    if (frame) frame->changed_fraction = changed;
    return frame;
  }

  msg::DeltaFrame delta{width, height, {}};
  delta.tiles.reserve(rects.size());
  std::uint64_t bytes = 0;
  const std::size_t stride = std::size_t(width) * 3;
  for (const PixelRect& r : rects) {
    const std::uint8_t* first = rgb.data() + r.y * stride + std::size_t(r.x) * 3;
    auto jpeg = encode_jpeg_rows(first, stride, r.width, r.height, state.tile_quality);
    if (!jpeg) continue;
    bytes += jpeg->size();
    delta.tiles.push_back({r.x, r.y, r.width, r.height, std::move(*jpeg)});
  }
  if (delta.tiles.empty()) return std::nullopt;

  refresh_reference(state.reference, rgb.data(), width, rects);
  EncodedFrame frame;
  frame.tile_count = delta.tiles.size();
  frame.byte_count = bytes;
  frame.changed_fraction = changed;
  frame.full = false;
  frame.message = std::move(delta);
  return frame;
}

namespace {

#if defined(__x86_64__) && defined(__SSE2__)
// 16 four-byte pixels to 48 bytes of RGB per step; returns the pixels done.
__attribute__((target("ssse3"))) std::size_t copy_pixels_ssse3(const std::uint8_t* s, std::uint8_t* d,
                                                               std::size_t count, bool swap_rb) {
  // Per 16-byte load: R, G, B of each pixel into the first 12 bytes.
  const __m128i pick = swap_rb ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                               : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16, s += 64, d += 48) {
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pick);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pick);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pick);
    const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pick);
    // a: 12 bytes, then 4 of b; b's last 8, then 8 of c; c's last 4, then e.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
  }
  return i;
}

// Adds the bytes of one source row to 16-bit column sums, or sets the sums
// to them for the first row of a box.
template <bool kFirst>
std::size_t add_row_sse2(const std::uint8_t* row, std::uint16_t* sums, std::size_t bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    auto* lo = reinterpret_cast<__m128i*>(sums + i);
    __m128i a = _mm_unpacklo_epi8(px, zero), b = _mm_unpackhi_epi8(px, zero);
    if constexpr (!kFirst) {
      a = _mm_add_epi16(_mm_loadu_si128(lo), a);
      b = _mm_add_epi16(_mm_loadu_si128(lo + 1), b);
    }
    _mm_storeu_si128(lo, a);
    _mm_storeu_si128(lo + 1, b);
  }
  return i;
}

// Boxes of at most 2 x 2 straight from the one or two source rows, two
// target pixels per 16-byte load of each row: a pair's mask lays the bytes
// of its pixels out as R, G, B byte pairs of the box's first and last
// column (the same column twice for a box one wide), so one multiply-add
// with ones sums each box row, and the mean of 2 or 4 bytes (or of 1 or 2
// counted twice) is a shift by the row count.
__attribute__((target("ssse3"))) inline __m128i box_row_sums(const std::uint8_t* at, __m128i mask) {
  return _mm_maddubs_epi16(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), mask),
                           _mm_set1_epi8(1));
}

__attribute__((target("ssse3"))) inline __m128i small_box_sums(const std::uint8_t* top,
                                                               const std::uint8_t* bottom, std::size_t at,
                                                               const std::uint8_t* mask_bytes,
                                                               __m128i shift) {
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_bytes));
  __m128i v = box_row_sums(top + at, mask);
  if (bottom) v = _mm_add_epi16(v, box_row_sums(bottom + at, mask));
  return _mm_srl_epi16(v, shift);
}

// Pair p's load starts at pair_at[p] in each row, its mask at masks + 16 p.
// Returns the target pixels done, a multiple of 4; the caller does the rest.
__attribute__((target("ssse3"))) std::uint32_t small_boxes_direct_ssse3(
    const std::uint8_t* top, const std::uint8_t* bottom, const std::uint32_t* pair_at,
    const std::uint8_t* masks, std::uint32_t pairs, std::uint32_t width, std::uint8_t* out) {
  const __m128i compact = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
  const __m128i shift = _mm_cvtsi32_si128(bottom ? 2 : 1);
  std::uint32_t x = 0;
  // Each step stores 16 bytes for 12; the 4 extra land on the next two
  // pixels, which are written afterwards.
  for (; x + 6 <= width && x / 2 + 2 <= pairs; x += 4) {
    const std::uint32_t p = x / 2;
    const __m128i bytes =
        _mm_packus_epi16(small_box_sums(top, bottom, pair_at[p], masks + std::size_t(p) * 16, shift),
                         small_box_sums(top, bottom, pair_at[p + 1], masks + std::size_t(p + 1) * 16, shift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t(x) * 3), _mm_shuffle_epi8(bytes, compact));
  }
  return x;
}
#endif

// count pixels of 4 bytes to RGB24.
void copy_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t count, bool swap_rb) {
  const int r = swap_rb ? 2 : 0;
  const int b = swap_rb ? 0 : 2;
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) i = copy_pixels_ssse3(s, d, count, swap_rb);
  s += 4 * i;
  d += 3 * i;
#endif
  for (; i < count; ++i, s += 4, d += 3) {
    d[0] = s[r];
    d[1] = s[1];
    d[2] = s[b];
  }
}

void add_row(const std::uint8_t* row, std::uint16_t* sums, std::size_t bytes, bool first) {
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  i = first ? add_row_sse2<true>(row, sums, bytes) : add_row_sse2<false>(row, sums, bytes);
#endif
  for (; i < bytes; ++i) sums[i] = std::uint16_t((first ? 0 : sums[i]) + row[i]);
}

void add_row(const std::uint8_t* row, std::uint32_t* sums, std::size_t bytes, bool first) {
  for (std::size_t i = 0; i < bytes; ++i) sums[i] = (first ? 0 : sums[i]) + row[i];
}

// 16-bit sums hold a box of up to 257 rows of bytes.
constexpr std::uint32_t kRows16 = 257;

// Truncating sum / n without a division per pixel: for n below 4096 and a
// sum of at most 255 * n, (sum * (2^32 / n + 1)) >> 32 is exact because
// sum * n < 2^32. Larger boxes divide.
constexpr std::uint64_t kTableLimit = 4096;

}  // namespace

BoxScaler::BoxScaler(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                     std::uint32_t width, std::uint32_t height, bool swap_rb, SourceRowsWait wait,
                     std::size_t src_stride)
    : src_(src),
      wait_(std::move(wait)),
      src_width_(src_width),
      src_height_(src_height),
      width_(width),
      height_(height),
      stride_(std::max(src_stride, std::size_t(src_width) * 4)),
      whole_rows_(src_width == 0 || src.size() < std::size_t(src_width) * 4
                      ? 0
                      : (src.size() - std::size_t(src_width) * 4) / stride_ + 1),
      r_at_(swap_rb ? 2 : 0),
      b_at_(swap_rb ? 0 : 2) {
  if (src_width == 0 || src_height == 0 || width == 0 || height == 0) return;
  if (src_width == width && src_height == height) return;
  // floor(i * src / dst) .. min(max(begin + 1, floor((i + 1) * src / dst)), src)
  auto spans = [](std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t>& begin,
                  std::vector<std::uint32_t>& end) {
    begin.resize(to);
    end.resize(to);
    std::uint32_t most = 0;
    for (std::uint64_t i = 0; i < to; ++i) {
      begin[i] = std::uint32_t(i * from / to);
      end[i] = std::min(std::max(begin[i] + 1, std::uint32_t((i + 1) * from / to)), from);
      most = std::max(most, end[i] - begin[i]);
    }
    return most;
  };
  const std::uint32_t widest = spans(src_width, width, x_begin_, x_end_);
  const std::uint32_t tallest = spans(src_height, height, y_begin_, y_end_);
  small_boxes_ = widest <= 2 && tallest <= 2;
  if (small_boxes_) {
    // Pairs of target pixels whose 16-byte load at the first box's column
    // stays inside the row; both boxes lie in its 4 pixels.
    const std::uint8_t channel_at[3] = {std::uint8_t(r_at_), 1, std::uint8_t(b_at_)};
    for (std::uint32_t x = 0; x + 1 < width && std::uint64_t(x_begin_[x]) + 4 <= src_width; x += 2) {
      pair_at_.push_back(x_begin_[x] * 4);
      for (std::uint32_t j = 0; j < 8; ++j) {
        const std::uint32_t t = x + j / 3;
        const bool used = j < 6;
        const std::uint32_t first = used ? (x_begin_[t] - x_begin_[x]) * 4 + channel_at[j % 3] : 0;
        const std::uint32_t last = used ? (x_end_[t] - 1 - x_begin_[x]) * 4 + channel_at[j % 3] : 0;
        pair_masks_.push_back(used ? std::uint8_t(first) : 0x80);
        pair_masks_.push_back(used ? std::uint8_t(last) : 0x80);
      }
    }
  }
  const std::uint64_t largest = std::uint64_t(widest) * tallest;
  if (largest < kTableLimit)
    for (std::uint64_t n = 0; n <= largest; ++n)
      factors_.push_back(n == 0 ? 0 : (std::uint64_t(1) << 32) / n + 1);
}

bool BoxScaler::same_rows(std::uint32_t a, std::uint32_t b) const {
  if (y_begin_.empty()) return false;  // same size: every row its own
  return a < height_ && b < height_ && y_begin_[a] == y_begin_[b] && y_end_[a] == y_end_[b];
}

std::uint64_t BoxScaler::divide(std::uint64_t sum, std::uint32_t n) const {
  return n < factors_.size() ? (sum * factors_[n]) >> 32 : sum / n;
}

template <class Sum>
void BoxScaler::average_row(const Sum* sums, std::uint32_t rows, std::uint32_t from,
                            std::uint8_t* out) const {
  out += std::size_t(from) * 3;
  for (std::uint32_t x = from; x < width_; ++x, out += 3) {
    // 64-bit sums: a box of more than 2^24 pixels would wrap 32 bits.
    std::uint64_t r = 0, g = 0, b = 0;
    const Sum* p = sums + std::size_t(x_begin_[x]) * 4;
    const Sum* end = sums + std::size_t(x_end_[x]) * 4;
    for (; p != end; p += 4) {
      r += p[r_at_];
      g += p[1];
      b += p[b_at_];
    }
    const std::uint32_t n = (x_end_[x] - x_begin_[x]) * rows;
    out[0] = std::uint8_t(divide(r, n));
    out[1] = std::uint8_t(divide(g, n));
    out[2] = std::uint8_t(divide(b, n));
  }
}

void BoxScaler::small_boxes_row(const std::uint8_t* top, std::uint32_t rows, std::uint8_t* out) const {
  const std::uint8_t* bottom = rows == 2 ? top + stride_ : nullptr;
  std::uint32_t x = 0;
#if defined(__x86_64__) && defined(__SSE2__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3)
    x = small_boxes_direct_ssse3(top, bottom, pair_at_.data(), pair_masks_.data(),
                                 std::uint32_t(pair_at_.size()), width_, out);
#endif
  for (; x < width_; ++x) {
    std::uint32_t r = 0, g = 0, b = 0;
    for (const std::uint8_t* row = top; row; row = row == top ? bottom : nullptr)
      for (std::uint32_t c = x_begin_[x]; c < x_end_[x]; ++c) {
        r += row[std::size_t(c) * 4 + r_at_];
        g += row[std::size_t(c) * 4 + 1];
        b += row[std::size_t(c) * 4 + b_at_];
      }
    const std::uint32_t n = (x_end_[x] - x_begin_[x]) * rows;
    out[std::size_t(x) * 3] = std::uint8_t(r / n);
    out[std::size_t(x) * 3 + 1] = std::uint8_t(g / n);
    out[std::size_t(x) * 3 + 2] = std::uint8_t(b / n);
  }
}

void BoxScaler::row(std::uint32_t y, std::uint8_t* out) {
  const std::size_t out_bytes = std::size_t(width_) * 3;
  if (src_width_ == 0 || src_height_ == 0 || width_ == 0 || height_ == 0 || y >= height_) return;
  const std::size_t stride = stride_, row_bytes = std::size_t(src_width_) * 4;
  if (src_width_ == width_ && src_height_ == height_) {
    // Same size: the pixels present, the rest black.
    if (wait_) wait_(y + 1);
    const std::size_t first = std::size_t(y) * stride;
    const std::size_t present =
        src_.size() > first ? std::min<std::size_t>((src_.size() - first) / 4, width_) : 0;
    copy_pixels(src_.data() + first, out, present, r_at_ == 2);
    std::fill(out + present * 3, out + out_bytes, std::uint8_t{0});
    return;
  }
  const std::uint32_t y_end = std::uint32_t(std::min<std::size_t>(y_end_[y], whole_rows_));
  if (y_end <= y_begin_[y]) {  // no source row of this box: stays black
    std::fill(out, out + out_bytes, std::uint8_t{0});
    return;
  }
  if (wait_) wait_(y_end);
  const std::uint32_t rows = y_end - y_begin_[y];
  const std::uint8_t* top = src_.data() + y_begin_[y] * stride;
  if (small_boxes_) return small_boxes_row(top, rows, out);
  if (rows == 1) return average_row(top, 1, 0, out);
  auto sum_rows = [&](auto& sums) {
    sums.resize(row_bytes);
    for (std::uint32_t r = 0; r < rows; ++r) add_row(top + r * stride, sums.data(), row_bytes, r == 0);
    average_row(sums.data(), rows, 0, out);
  };
  if (rows <= kRows16) {
    sum_rows(sums16_);
  } else {
    sum_rows(sums32_);
  }
}

namespace {

// The scaler's rows straight into the NV12 conversion, two rows in turn:
// rows_to_nv12 keeps using a row until the next one is asked for.
void scaled_rows_to_nv12(BoxScaler& scaler, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> rows(std::size_t(width) * 3 * 2);
  const std::uint8_t* last = nullptr;
  rows_to_nv12(
      [&](std::uint32_t y) {
        // An upscaled picture's repeated row is the one just made.
        if (last && scaler.same_rows(y - 1, y)) return last;
        // The other buffer than the row handed out last, which is still in use.
        std::uint8_t* row = last == rows.data() ? rows.data() + std::size_t(width) * 3 : rows.data();
        scaler.row(y, row);
        return last = row;
      },
      PixelOrder::Rgb24, width, height, out);
}

}  // namespace

void bgra_to_rgb_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                        std::uint32_t width, std::uint32_t height, bool swap_rb,
                        std::vector<std::uint8_t>& out, const SourceRowsWait& wait) {
  const std::size_t row_bytes = std::size_t(width) * 3;
  out.resize(row_bytes * height);
  if (src_width == 0 || src_height == 0 || width == 0 || height == 0) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  BoxScaler scaler(src, src_width, src_height, width, height, swap_rb, wait);
  for (std::uint32_t y = 0; y < height; ++y) scaler.row(y, out.data() + y * row_bytes);
}

void bgra_to_nv12_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                         std::uint32_t width, std::uint32_t height, bool swap_rb,
                         std::vector<std::uint8_t>& out, const SourceRowsWait& wait) {
  const PixelOrder order = swap_rb ? PixelOrder::Bgra : PixelOrder::Rgba;
  const std::size_t whole = std::size_t(src_width) * src_height * 4;
  if (src_width == width && src_height == height && width != 0 && height != 0 && src.size() >= whole) {
    if (!wait) return quad_to_nv12(src, order, width, height, out);
    const std::size_t stride = std::size_t(width) * 4;
    rows_to_nv12(
        [&](std::uint32_t y) {
          wait(y + 1);
          return src.data() + y * stride;
        },
        order, width, height, out);
    return;
  }
  if (src_width == 0 || src_height == 0 || width == 0 || height == 0) {
    // The scaler's picture is all black (or empty) here; rare enough for the plain path.
    rgb_to_nv12(bgra_to_rgb_scaled(src, src_width, src_height, width, height, swap_rb), width, height, out);
    return;
  }
  BoxScaler scaler(src, src_width, src_height, width, height, swap_rb, wait);
  scaled_rows_to_nv12(scaler, width, height, out);
}

void region_to_nv12(std::span<const std::uint8_t> src, std::uint32_t src_width, std::uint32_t src_height,
                    const PixelRegion& region, std::uint32_t width, std::uint32_t height, bool swap_rb,
                    std::vector<std::uint8_t>& out, const SourceRowsWait& wait) {
  const std::uint32_t left = std::min(region.left, src_width), top = std::min(region.top, src_height);
  const std::uint32_t w = std::min(region.width, src_width - left), h = std::min(region.height, src_height - top);
  if (left == 0 && top == 0 && w == src_width && h == src_height)
    return bgra_to_nv12_scaled(src, src_width, src_height, width, height, swap_rb, out, wait);
  if (w == 0 || h == 0 || width == 0 || height == 0)
    return rgb_to_nv12(std::vector<std::uint8_t>(std::size_t(width) * height * 3), width, height, out);
  const std::size_t stride = std::size_t(src_width) * 4;
  const std::size_t offset = std::size_t(top) * stride + std::size_t(left) * 4;
  SourceRowsWait region_wait;
  if (wait) region_wait = [&](std::uint32_t rows) { wait(top + rows); };
  BoxScaler scaler(offset < src.size() ? src.subspan(offset) : std::span<const std::uint8_t>{}, w, h, width,
                   height, swap_rb, region_wait, stride);
  scaled_rows_to_nv12(scaler, width, height, out);
}

std::vector<std::uint8_t> bgra_to_rgb_scaled(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                             std::uint32_t src_height, std::uint32_t width,
                                             std::uint32_t height, bool swap_rb) {
  std::vector<std::uint8_t> out;
  bgra_to_rgb_scaled(src, src_width, src_height, width, height, swap_rb, out);
  return out;
}

}  // namespace ze
