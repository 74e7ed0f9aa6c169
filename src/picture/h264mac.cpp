#include "picture/h264mac.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "picture/h264.h"
#include "picture/h264skip.h"
#include "picture/sidebyside.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <x264.h>
}

namespace ze {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kNalSei = 6;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;
constexpr int kNalFiller = 12;

// x264 keeps its time base in ints; no screen or camera runs faster.
constexpr uint32_t kMaxFrameRate = 1000;

void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

void append_be32(std::vector<uint8_t>& out, size_t n) {
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
}

}  // namespace

// ---------------------------------------------------------------- encoder

struct EncoderSession {
  x264_t* x264 = nullptr;
  x264_picture_t picture{};
  // Parameter sets as the encoder announced them at its start; used when a
  // key picture comes without its own copy.
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  // For skipped pictures: the stream's layout (none when they can't be
  // made), the frame number of the last reference picture sent and how far
  // the encoder's frame numbers are moved on by skipped pictures put in
  // since its last key picture.
  std::optional<H264Layout> layout;
  std::optional<uint32_t> last_frame_num;
  uint32_t frame_num_shift = 0;
  // The picture coded last, as it came in, and a flag per macroblock of the
  // next one: blocks whose pixels are the same as before are handed to the
  // coder as unchanged, and it skips them without searching. On a screen
  // where little moves that is most of the picture.
  std::vector<uint8_t> previous;
  std::vector<uint8_t> block_flags;

  ~EncoderSession() {
    if (x264) x264_encoder_close(x264);
  }
};

void EncoderSessionDeleter::operator()(EncoderSession* s) const {
  delete s;
}

namespace {

x264_param_t encoder_params(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bit_rate) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = int(width);
  p.i_height = int(height);
  p.i_csp = X264_CSP_NV12;
  // Each picture comes out of its own call, whole; a large one is coded as
  // a few slices side by side, which costs no picture of delay.
  const bool large = uint64_t{width} * height >= 640u * 480u;
  p.i_threads = large ? int(picture_cores()) : 1;
  p.b_sliced_threads = p.i_threads > 1;
  p.i_fps_num = frame_rate;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = frame_rate;
  p.b_vfr_input = 0;
  p.i_bframe = 0;
  p.i_keyint_max = int(2 * frame_rate);
  p.b_intra_refresh = 0;
  const int kbit = int(std::max<uint32_t>(bit_rate, 200'000) / 1000);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit;
  // One second of buffer keeps single pictures from bursting far above the rate.
  p.rc.i_vbv_max_bitrate = kbit;
  p.rc.i_vbv_buffer_size = kbit;
  p.analyse.b_mb_info = 1;  // unchanged blocks are named with each picture
  p.b_repeat_headers = 1;
  p.b_annexb = 0;  // length prefixes: we write every start code ourselves, all 4 bytes long
  p.b_aud = 0;
  // BT.601 limited range, as our colour conversion produces.
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 6;
  p.vui.i_transfer = 6;
  p.vui.i_colmatrix = 6;
  x264_param_apply_profile(&p, "baseline");
  return p;
}

// With b_annexb off every payload starts with its 4-byte length.
std::span<const uint8_t> nal_body(const x264_nal_t& nal) {
  if (nal.i_payload <= 4) return {};
  return {nal.p_payload + 4, size_t(nal.i_payload - 4)};
}

void store_headers(EncoderSession& s) {
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(s.x264, &nals, &count) < 0) return;
  for (int i = 0; i < count; ++i) {
    auto body = nal_body(nals[i]);
    if (nals[i].i_type == kNalSps) s.sps.assign(body.begin(), body.end());
    if (nals[i].i_type == kNalPps) s.pps.assign(body.begin(), body.end());
  }
}

// One access unit: SPS and PPS directly before the IDR slice of a key
// picture; SEI, delimiters and filler are left out so that nothing stands
// between the parameter sets and the slice.
// Notes the slice's frame number and, after skipped pictures were put in,
// moves it on by their count. False when it can't be read.
bool renumber_slice(EncoderSession& s, std::span<const uint8_t>& slice, std::vector<uint8_t>& storage) {
  auto start = h264_slice_start(slice, *s.layout);
  if (!start) return false;
  if (start->idr) s.frame_num_shift = 0;
  const uint32_t mask = (1u << s.layout->log2_max_frame_num) - 1;
  const uint32_t frame_num = (start->frame_num + s.frame_num_shift) & mask;
  if (s.frame_num_shift != 0) {
    auto moved = h264_with_frame_num(slice, *s.layout, frame_num);
    if (!moved) return false;
    storage = std::move(*moved);
    slice = storage;
  }
  if (start->reference) s.last_frame_num = frame_num;
  return true;
}

std::optional<H264Unit> make_unit(EncoderSession& s, const x264_nal_t* nals, int count) {
  std::span<const uint8_t> sps = s.sps, pps = s.pps;
  std::vector<std::span<const uint8_t>> slices;
  bool key = false;
  for (int i = 0; i < count; ++i) {
    auto body = nal_body(nals[i]);
    if (body.empty()) continue;
    switch (nal_type(body[0])) {
      case kNalSps:
        sps = body;
        break;
      case kNalPps:
        pps = body;
        break;
      case kNalSei:
      case kNalAud:
      case kNalFiller:
        break;
      case kNalIdr:
        key = true;
        [[fallthrough]];
      default:
        slices.push_back(body);
    }
  }
  if (slices.empty()) return std::nullopt;
  std::vector<std::vector<uint8_t>> renumbered(slices.size());
  for (size_t i = 0; i < slices.size() && s.layout; ++i) {
    if (!renumber_slice(s, slices[i], renumbered[i])) {
      // Unreadable: no more skipped pictures in this stream.
      s.layout.reset();
      s.last_frame_num.reset();
    }
  }
  H264Unit unit;
  unit.key = key;
  size_t total = 64;
  for (auto sl : slices) total += sl.size() + 4;
  if (key) total += sps.size() + pps.size() + 8;
  unit.bytes.reserve(total);
  if (key) {
    if (!sps.empty()) append_nal(unit.bytes, sps);
    if (!pps.empty()) append_nal(unit.bytes, pps);
  }
  for (auto sl : slices) append_nal(unit.bytes, sl);
  return unit;
}

bool rows_equal(const uint8_t* a, const uint8_t* b, size_t stride, size_t rows, size_t bytes) {
  for (size_t r = 0; r < rows; ++r)
    if (std::memcmp(a + r * stride, b + r * stride, bytes) != 0) return false;
  return true;
}

// Flags each 16x16 block of the NV12 picture that equals the previous one
// as unchanged and takes the picture as the next one's previous. A first
// picture, or one of another size, flags nothing. Returns whether any block
// is flagged. Rows of blocks that did not change at all are found with one
// comparison per row and not copied.
bool flag_unchanged_blocks(EncoderSession& s, std::span<const uint8_t> nv12, size_t w, size_t h) {
  const size_t luma = w * h, size = luma * 3 / 2;
  const size_t cols = (w + 15) / 16, rows = (h + 15) / 16;
  s.block_flags.assign(cols * rows, 0);
  if (s.previous.size() != size) {
    s.previous.assign(nv12.begin(), nv12.begin() + ptrdiff_t(size));
    return false;
  }
  bool any = false;
  const uint8_t* now = nv12.data();
  uint8_t* before = s.previous.data();
  for (size_t by = 0; by < rows; ++by) {
    const size_t y0 = by * 16, luma_rows = std::min<size_t>(16, h - y0);
    const size_t c0 = luma + (y0 / 2) * w, chroma_rows = (luma_rows + 1) / 2;
    uint8_t* flags = s.block_flags.data() + by * cols;
    if (rows_equal(now + y0 * w, before + y0 * w, w, luma_rows, w) &&
        rows_equal(now + c0, before + c0, w, chroma_rows, w)) {
      std::fill(flags, flags + cols, uint8_t{X264_MBINFO_CONSTANT});
      any = true;
      continue;
    }
    for (size_t bx = 0; bx < cols; ++bx) {
      const size_t x0 = bx * 16, bytes = std::min<size_t>(16, w - x0);
      if (rows_equal(now + y0 * w + x0, before + y0 * w + x0, w, luma_rows, bytes) &&
          rows_equal(now + c0 + x0, before + c0 + x0, w, chroma_rows, bytes)) {
        flags[bx] = X264_MBINFO_CONSTANT;
        any = true;
      }
    }
    std::memcpy(before + y0 * w, now + y0 * w, luma_rows * w);
    std::memcpy(before + c0, now + c0, chroma_rows * w);
  }
  return any;
}

}  // namespace

Result<VtEncoder> vt_encoder_new(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bit_rate) {
  if (width < 16 || height < 16) return fail("Bild zu klein fuer H.264");
  VtEncoder enc;
  enc.width = width & ~1u;
  enc.height = height & ~1u;
  enc.frame_rate = std::clamp<uint32_t>(frame_rate, 1, kMaxFrameRate);
  // x264 keeps sizes and macroblock counts in ints.
  if (enc.width > 16384 || enc.height > 16384) return fail("x264-Kodierer nicht verfuegbar (-1)");

  auto session = std::unique_ptr<EncoderSession, EncoderSessionDeleter>(new EncoderSession);
  x264_param_t params = encoder_params(enc.width, enc.height, enc.frame_rate, bit_rate);
  session->x264 = x264_encoder_open(&params);
  if (!session->x264) return fail("x264-Kodierer nicht verfuegbar (-1)");
  x264_picture_init(&session->picture);
  store_headers(*session);
  session->layout = h264_layout(session->sps, session->pps);
  enc.session = std::move(session);
  enc.force_key_frame = true;
  return enc;
}

Result<std::vector<H264Unit>> vt_encode_frame(VtEncoder& enc, std::span<const uint8_t> nv12) {
  const size_t w = enc.width, h = enc.height;
  const size_t need = w * h * 3 / 2;
  if (nv12.size() < need) return fail(fmt::format("NV12 zu kurz ({} statt {})", nv12.size(), need));
  if (!enc.session) return fail("x264-Kodierer nicht verfuegbar (-1)");
  EncoderSession& s = *enc.session;

  // x264 copies the picture into its own frame, so it reads the caller's
  // planes in place (stride = width, chroma right after the luma).
  x264_image_t& img = s.picture.img;
  img.i_csp = X264_CSP_NV12;
  img.i_plane = 2;
  img.plane[0] = const_cast<uint8_t*>(nv12.data());
  img.plane[1] = const_cast<uint8_t*>(nv12.data()) + w * h;
  img.i_stride[0] = img.i_stride[1] = int(w);

  s.picture.i_pts = int64_t(enc.frame_counter++);
  s.picture.i_type = enc.force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // The flags stay ours (no free function): the coder is done with them when
  // the call returns, as every picture comes straight out.
  const bool flagged = flag_unchanged_blocks(s, nv12, w, h);
  s.picture.prop.mb_info = flagged && !enc.force_key_frame ? s.block_flags.data() : nullptr;
  s.picture.prop.mb_info_free = nullptr;
  enc.force_key_frame = false;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(s.x264, &nals, &count, &s.picture, &out);
  // A picture that was not coded is not what the next one is compared with.
  if (size <= 0) s.previous.clear();
  if (size < 0) return fail(fmt::format("EncodeFrame: {}", size));
  // Without lookahead and reordering every picture comes straight out; an
  // empty answer means the encoder dropped it.
  if (size == 0) return fail("Kodierer meldet 0");
  std::vector<H264Unit> units;
  if (auto unit = make_unit(s, nals, count)) units.push_back(std::move(*unit));
  return units;
}

Result<H264Unit> vt_encode_skipped(VtEncoder& enc) {
  if (!enc.session) return fail("x264-Kodierer nicht verfuegbar (-1)");
  EncoderSession& s = *enc.session;
  if (!s.layout || !s.last_frame_num || s.frame_num_shift >= (1u << s.layout->log2_max_frame_num) / 2)
    return fail("kein uebersprungenes Bild moeglich");
  const uint32_t mask = (1u << s.layout->log2_max_frame_num) - 1;
  const uint32_t frame_num = (*s.last_frame_num + 1) & mask;
  H264Unit unit;
  append_nal(unit.bytes, h264_skipped_picture(*s.layout, frame_num));
  s.last_frame_num = frame_num;
  ++s.frame_num_shift;
  return unit;
}

// ---------------------------------------------------------------- decoder

struct DecoderSession {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  ~DecoderSession() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

void DecoderSessionDeleter::operator()(DecoderSession* s) const {
  delete s;
}

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> nals;
  const size_t n = b.size();
  if (n < 3) return nals;
  std::optional<size_t> start;  // first byte of the current NAL unit
  size_t i = 0;
  while (i + 3 <= n) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start) {
        // A 4-byte start code: its leading zero does not belong to the unit before.
        size_t end = (i > *start && b[i - 1] == 0) ? i - 1 : i;
        nals.push_back(b.subspan(*start, end - *start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start) nals.push_back(b.subspan(*start));
  // Empty units (start codes back to back) carry nothing.
  std::erase_if(nals, [](auto s) { return s.empty(); });
  return nals;
}

namespace {

// The avcC record the decoder is configured from: one SPS, one PPS and
// 4-byte NAL lengths in the samples.
Result<std::vector<uint8_t>> avc_config(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  if (sps.size() < 4 || sps.size() > 0xffff || pps.size() > 0xffff)
    return fail(fmt::format("Formatbeschreibung: {}", AVERROR_INVALIDDATA));
  std::vector<uint8_t> c = {1, sps[1], sps[2], sps[3], 0xff, 0xe1};
  c.push_back(uint8_t(sps.size() >> 8));
  c.push_back(uint8_t(sps.size()));
  c.insert(c.end(), sps.begin(), sps.end());
  c.push_back(1);
  c.push_back(uint8_t(pps.size() >> 8));
  c.push_back(uint8_t(pps.size()));
  c.insert(c.end(), pps.begin(), pps.end());
  return c;
}

Result<std::unique_ptr<DecoderSession, DecoderSessionDeleter>> open_decoder(const VtDecoder& d) {
  static std::once_flag quiet;
  // Broken input is reported through our return values; keep the library quiet.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  auto config = avc_config(d.sps, d.pps);
  if (!config) return fail(config.error());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return fail(fmt::format("Dekodierer nicht verfuegbar ({})", AVERROR_DECODER_NOT_FOUND));
  std::unique_ptr<DecoderSession, DecoderSessionDeleter> s(new DecoderSession);
  s->ctx = avcodec_alloc_context3(codec);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->ctx || !s->packet || !s->frame)
    return fail(fmt::format("Dekodierer nicht verfuegbar ({})", AVERROR(ENOMEM)));
  s->ctx->extradata = static_cast<uint8_t*>(av_mallocz(config->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!s->ctx->extradata) return fail(fmt::format("Formatbeschreibung: {}", AVERROR(ENOMEM)));
  std::memcpy(s->ctx->extradata, config->data(), config->size());
  s->ctx->extradata_size = int(config->size());
  // One picture out per access unit, at once: no frame threads, no delay.
  // A picture's slices are decoded side by side, which delays nothing.
  s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  s->ctx->thread_count = int(picture_cores());
  s->ctx->thread_type = FF_THREAD_SLICE;
  // A peer's SPS decides the picture size; nothing we show is larger than 8K.
  constexpr uint64_t kLargest = 8192 * 4352;
  s->ctx->max_pixels = int64_t(d.max_pixels == 0 ? kLargest : std::min(d.max_pixels, kLargest));
  const int status = avcodec_open2(s->ctx, codec, nullptr);
  if (status < 0) return fail(fmt::format("Dekodierer nicht verfuegbar ({})", status));
  return s;
}

// Converts the decoder's planes where they lie, straight into the caller's
// picture buffer.
Result<bool> frame_to_rgba(const AVFrame& f, std::vector<uint8_t>& rgba) {
  if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P && f.format != AV_PIX_FMT_NV12)
    return fail(fmt::format("unerwartetes Pixelformat {:x}", unsigned(f.format)));
  if (f.width <= 0 || f.height <= 0 || !f.data[0] || !f.data[1]) return false;
  const bool nv12 = f.format == AV_PIX_FMT_NV12;
  if (!nv12 && !f.data[2]) return false;
  if (f.linesize[0] < f.width || f.linesize[1] <= 0 || (!nv12 && f.linesize[2] <= 0)) return false;
  const Yuv420Planes planes{f.data[0], size_t(f.linesize[0]), f.data[1], size_t(f.linesize[1]),
                            f.data[2], size_t(f.linesize[2]), nv12};
  // Full-range pictures go through the same video-range formulas.
  return yuv420_to_rgba(planes, uint32_t(f.width), uint32_t(f.height), rgba);
}

// Keeps a parameter set; a different one ends the session built on the old.
void keep_parameter_set(VtDecoder& d, std::vector<uint8_t>& stored, std::span<const uint8_t> nal) {
  if (std::ranges::equal(stored, nal)) return;
  stored.assign(nal.begin(), nal.end());
  d.session.reset();
}

}  // namespace

Result<std::optional<PictureSize>> vt_decode_frame(VtDecoder& d, std::span<const uint8_t> annex_b,
                                                   std::vector<uint8_t>& out) {
  std::vector<uint8_t> avcc;
  avcc.reserve(annex_b.size() + 16);
  for (auto nal : split_annex_b(annex_b)) {
    switch (nal_type(nal[0])) {
      case kNalSps:
        keep_parameter_set(d, d.sps, nal);
        break;
      case kNalPps:
        keep_parameter_set(d, d.pps, nal);
        break;
      case kNalAud:
      case kNalFiller:
        break;
      default:
        append_be32(avcc, nal.size());
        avcc.insert(avcc.end(), nal.begin(), nal.end());
    }
  }
  if (!d.session) {
    if (d.sps.empty() || d.pps.empty()) return std::nullopt;
    auto s = open_decoder(d);
    if (!s) return fail(s.error());
    d.session = std::move(*s);
  }
  if (avcc.empty()) return std::nullopt;

  DecoderSession& s = *d.session;
  av_packet_unref(s.packet);
  int status = av_new_packet(s.packet, int(avcc.size()));
  if (status < 0) return fail(fmt::format("Blockpuffer: {}", status));
  std::memcpy(s.packet->data, avcc.data(), avcc.size());
  status = avcodec_send_packet(s.ctx, s.packet);
  av_packet_unref(s.packet);
  if (status < 0) return fail(fmt::format("DecodeFrame: {}", status));

  std::optional<PictureSize> size;
  while (true) {
    status = avcodec_receive_frame(s.ctx, s.frame);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
    if (status < 0) return fail(fmt::format("Dekodierer meldet {}", status));
    auto converted = frame_to_rgba(*s.frame, out);
    const PictureSize picture{uint32_t(s.frame->width), uint32_t(s.frame->height)};
    av_frame_unref(s.frame);
    if (!converted) return fail(converted.error());
    if (*converted) size = picture;
  }
  if (size) {
    d.width = size->width;
    d.height = size->height;
  }
  return size;
}

PictureSize vt_decoder_coded_size(const VtDecoder& d) {
  if (!d.session || !d.session->ctx) return {};
  const AVCodecContext& c = *d.session->ctx;
  return {uint32_t(std::max(c.coded_width, 0)), uint32_t(std::max(c.coded_height, 0))};
}

}  // namespace ze
