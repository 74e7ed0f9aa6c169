#include "picture/h264mac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "support/support.h"

namespace ze {
namespace {

// A synthetic NV12 picture: grey gradient background, a bright square that
// moves with the frame number, and four chroma quadrants of flat colour.
struct Pattern {
  uint32_t width, height;
  std::vector<uint8_t> nv12(uint32_t frame) const {
    std::vector<uint8_t> p(size_t(width) * height * 3 / 2);
    const uint32_t side = height / 4, left = (frame * 7) % (width - side), top = height / 3;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        const bool in_square = x >= left && x < left + side && y >= top && y < top + side;
        p[y * width + x] = in_square ? 220 : uint8_t(40 + (x * 120) / width);
      }
    uint8_t* c = p.data() + size_t(width) * height;
    for (uint32_t y = 0; y < height / 2; ++y)
      for (uint32_t x = 0; x < width / 2; ++x) {
        const bool right = x >= width / 4, bottom = y >= height / 4;
        c[y * width + 2 * x] = right ? 170 : 100;
        c[y * width + 2 * x + 1] = bottom ? 90 : 150;
      }
    return p;
  }
};

// The RGB value the decoder must give for one NV12 sample (limited-range BT.601).
std::array<int, 3> expected_rgb(int y, int u, int v) {
  const int e = 298 * y - 4640;
  u -= 128;
  v -= 128;
  return {std::clamp((e + 409 * v) >> 8, 0, 255), std::clamp((e - 208 * v - 100 * u) >> 8, 0, 255),
          std::clamp((e + 516 * u) >> 8, 0, 255)};
}

// Mean absolute difference per channel between the decoded RGBA picture
// and the RGB the source NV12 stands for.
double mean_error(const std::vector<uint8_t>& nv12, const std::vector<uint8_t>& rgba, uint32_t w,
                  uint32_t h) {
  double sum = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t c = size_t(w) * h + (y / 2) * w + (x & ~1u);
      auto rgb = expected_rgb(nv12[y * w + x], nv12[c], nv12[c + 1]);
      for (int k = 0; k < 3; ++k) sum += std::abs(rgb[k] - rgba[(size_t(y) * w + x) * 4 + k]);
    }
  return sum / (double(w) * h * 3);
}

std::vector<int> nal_types(const H264Unit& u) {
  std::vector<int> types;
  for (auto nal : split_annex_b(u.bytes)) types.push_back(nal_type(nal[0]));
  return types;
}

// Every NAL unit behind a 4-byte start code: splitting at 4-byte codes only
// must give the same units as the general splitter.
size_t count_long_start_codes(const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) ++n;
  return n;
}

std::vector<H264Unit> encode_stream(VtEncoder& enc, const Pattern& p, uint32_t frames,
                                    const std::vector<uint32_t>& force_at = {}) {
  std::vector<H264Unit> all;
  for (uint32_t f = 0; f < frames; ++f) {
    if (std::ranges::find(force_at, f) != force_at.end()) enc.force_key_frame = true;
    auto units = vt_encode_frame(enc, p.nv12(f));
    EXPECT_TRUE(units.has_value()) << units.error();
    if (!units) break;
    EXPECT_EQ(units->size(), 1u) << "frame " << f;
    for (auto& u : *units) all.push_back(std::move(u));
  }
  return all;
}

TEST(VtEncoderNew, SizeRules) {
  struct Case {
    uint32_t w, h;
    bool ok;
    uint32_t ew, eh;
  } cases[] = {
      {15, 100, false, 0, 0}, {100, 15, false, 0, 0},       {16, 16, true, 16, 16},
      {17, 17, true, 16, 16}, {1281, 721, true, 1280, 720},
  };
  for (const auto& c : cases) {
    auto enc = vt_encoder_new(c.w, c.h, 60, 12'000'000);
    ASSERT_EQ(enc.has_value(), c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(enc.error(), "Bild zu klein fuer H.264");
      continue;
    }
    EXPECT_EQ(enc->width, c.ew);
    EXPECT_EQ(enc->height, c.eh);
    EXPECT_TRUE(enc->force_key_frame);
    // An odd requested size takes NV12 of the even size.
    auto units = vt_encode_frame(*enc, Pattern{c.ew, c.eh}.nv12(0));
    ASSERT_TRUE(units.has_value()) << units.error();
    ASSERT_EQ(units->size(), 1u);
    EXPECT_TRUE((*units)[0].key);
  }
}

TEST(VtEncoder, ParameterSetsDirectlyBeforeEveryIdrAndKeyInterval) {
  // 5 pictures a second: a key frame at least every 10 pictures.
  auto enc = vt_encoder_new(320, 240, 5, 400'000);
  ASSERT_TRUE(enc.has_value()) << enc.error();
  auto units = encode_stream(*enc, Pattern{320, 240}, 32, {17});
  ASSERT_EQ(units.size(), 32u);
  int since_key = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const auto types = nal_types(units[i]);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(count_long_start_codes(units[i].bytes), types.size()) << "unit " << i;
    EXPECT_EQ(units[i].bytes[0], 0);  // starts with a start code, nothing before it
    const bool has_idr = std::ranges::count(types, 5) > 0;
    EXPECT_EQ(units[i].key, has_idr) << "unit " << i;
    if (units[i].key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7) << "unit " << i;
      EXPECT_EQ(types[1], 8) << "unit " << i;
      EXPECT_EQ(types[2], 5) << "unit " << i;
      since_key = 0;
    } else {
      EXPECT_EQ(std::ranges::count(types, 7) + std::ranges::count(types, 8), 0) << "unit " << i;
      EXPECT_LE(++since_key, 9) << "no key frame within 2 x frame rate at unit " << i;
    }
    EXPECT_EQ(std::ranges::count(types, 6) + std::ranges::count(types, 9), 0) << "unit " << i;
  }
  EXPECT_TRUE(units[0].key);
  EXPECT_TRUE(units[17].key) << "forced key frame";
  EXPECT_FALSE(units[1].key);
  EXPECT_FALSE(units[18].key);
}

TEST(VtEncoder, RefusesShortNv12WithoutCountingIt) {
  auto enc = vt_encoder_new(64, 48, 30, 1'000'000);
  ASSERT_TRUE(enc.has_value());
  std::vector<uint8_t> nv12(64 * 48 * 3 / 2 - 1, 128);
  auto r = vt_encode_frame(*enc, nv12);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "NV12 zu kurz (4607 statt 4608)");
  EXPECT_EQ(enc->frame_counter, 0u);
  EXPECT_TRUE(enc->force_key_frame) << "the refused picture must not use up the forced key frame";
  nv12.push_back(128);
  nv12.resize(nv12.size() + 100, 7);  // longer input: the rest is ignored
  auto ok = vt_encode_frame(*enc, nv12);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE((*ok)[0].key);
}

TEST(VtEncoder, AverageRateHasAFloorOf200kbit) {
  // Noise defeats prediction, so the encoder spends what the rate allows.
  auto noisy_stream_bytes = [](uint32_t bit_rate) {
    auto enc = vt_encoder_new(320, 240, 30, bit_rate);
    EXPECT_TRUE(enc.has_value());
    std::mt19937 rng(7);
    std::vector<uint8_t> nv12(320 * 240 * 3 / 2);
    size_t bytes = 0;
    for (int f = 0; f < 90; ++f) {
      for (auto& b : nv12) b = uint8_t(rng());
      auto units = vt_encode_frame(*enc, nv12);
      EXPECT_TRUE(units.has_value());
      for (auto& u : *units) bytes += u.bytes.size();
    }
    return bytes;  // 3 seconds of video
  };
  const size_t at_floor = noisy_stream_bytes(1);
  const size_t at_200k = noisy_stream_bytes(200'000);
  const size_t at_2m = noisy_stream_bytes(2'000'000);
  EXPECT_EQ(at_floor, at_200k);
  EXPECT_GT(at_2m, 3 * at_200k);
  // 2 Mbit/s for 3 s is 750 kB; the rate control may miss, but not by far.
  EXPECT_GT(at_2m, 750'000 / 2);
  EXPECT_LT(at_2m, 750'000 * 2);
}

TEST(VtDecoder, DecodesEveryPictureOfAMovingStreamCloseToTheSource) {
  const Pattern p{320, 240};
  auto enc = vt_encoder_new(p.width, p.height, 30, 4'000'000);
  ASSERT_TRUE(enc.has_value());
  auto units = encode_stream(*enc, p, 20);
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < units.size(); ++i) {
    auto r = vt_decode_frame(dec, units[i].bytes, rgba);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value()) << "no picture for unit " << i;
    EXPECT_EQ(**r, (PictureSize{320, 240}));
    ASSERT_EQ(rgba.size(), 320u * 240 * 4);
    EXPECT_LT(mean_error(p.nv12(uint32_t(i)), rgba, 320, 240), 4.0) << "unit " << i;
  }
  EXPECT_EQ(dec.width, 320u);
  EXPECT_EQ(dec.height, 240u);
  for (size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255);
}

// Mean absolute difference per channel inside one rectangle of the picture.
double region_error(const std::vector<uint8_t>& nv12, const std::vector<uint8_t>& rgba, uint32_t w,
                    uint32_t h, uint32_t x0, uint32_t y0, uint32_t side) {
  double sum = 0;
  for (uint32_t y = y0; y < y0 + side; ++y)
    for (uint32_t x = x0; x < x0 + side; ++x) {
      const size_t c = size_t(w) * h + (y / 2) * w + (x & ~1u);
      auto rgb = expected_rgb(nv12[y * w + x], nv12[c], nv12[c + 1]);
      for (int k = 0; k < 3; ++k) sum += std::abs(rgb[k] - rgba[(size_t(y) * w + x) * 4 + k]);
    }
  return sum / (double(side) * side * 3);
}

// The coder is told which blocks did not change since the picture before
// and skips them: a change anywhere, however small, must still arrive. The
// picture's size is no multiple of 16, so the last row and column of
// blocks are cut off; the changes sit in such blocks too, and in the
// colour plane alone.
TEST(VtEncoder, EveryChangeArrivesWhileUnchangedBlocksAreSkipped) {
  constexpr uint32_t w = 330, h = 234;
  struct Case {
    const char* name;
    uint32_t x, y, side;
    bool brightness, colour;
  } cases[] = {
      {"a few pixels inside", 160, 112, 4, true, false},
      {"the last pixels of a cut-off block", w - 2, h - 2, 2, true, false},
      {"a block's left edge, right of an unchanged one", 176, 64, 2, true, false},
      {"colour alone inside", 100, 40, 4, false, true},
      {"colour alone in the last row and column", w - 4, h - 4, 4, false, true},
      {"brightness and colour at the top left", 0, 0, 4, true, true},
  };
  const Pattern p{w, h};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = vt_encoder_new(w, h, 30, 4'000'000);
    ASSERT_TRUE(enc.has_value());
    VtDecoder dec;
    std::vector<uint8_t> rgba;
    // A few still pictures first, then one with the small change, then it
    // stays: the picture after the change skips the changed block in turn.
    std::vector<uint8_t> still = p.nv12(0), changed = still;
    for (uint32_t y = c.y; y < c.y + c.side; ++y)
      for (uint32_t x = c.x; x < c.x + c.side; ++x) {
        if (c.brightness) changed[y * w + x] = changed[y * w + x] > 128 ? 16 : 235;
        const size_t chroma = size_t(w) * h + (y / 2) * w + (x & ~1u);
        if (c.colour) changed[chroma] = changed[chroma + 1] = changed[chroma] > 128 ? 40 : 220;
      }
    const std::vector<const std::vector<uint8_t>*> sequence{&still, &still, &still, &changed, &changed};
    for (size_t i = 0; i < sequence.size(); ++i) {
      auto units = vt_encode_frame(*enc, *sequence[i]);
      ASSERT_TRUE(units.has_value()) << units.error();
      ASSERT_EQ(units->size(), 1u);
      auto r = vt_decode_frame(dec, (*units)[0].bytes, rgba);
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->has_value()) << "no picture " << i;
      EXPECT_LT(mean_error(*sequence[i], rgba, w, h), 4.0) << "picture " << i;
      EXPECT_LT(region_error(*sequence[i], rgba, w, h, c.x, c.y, c.side), 24.0) << "picture " << i;
    }
  }
}

TEST(VtDecoder, RebuildsOnNewParameterSetsWithinTheSameUnit) {
  auto small = vt_encoder_new(320, 240, 30, 2'000'000);
  auto large = vt_encoder_new(640, 480, 30, 2'000'000);
  ASSERT_TRUE(small && large);
  auto first = encode_stream(*small, Pattern{320, 240}, 3);
  auto second = encode_stream(*large, Pattern{640, 480}, 3);
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  for (auto& u : first) ASSERT_TRUE(vt_decode_frame(dec, u.bytes, rgba).value().has_value());
  const auto old_sps = dec.sps;
  auto r = vt_decode_frame(dec, second[0].bytes, rgba);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (PictureSize{640, 480}));
  EXPECT_EQ(rgba.size(), 640u * 480 * 4);
  EXPECT_NE(dec.sps, old_sps);
  for (size_t i = 1; i < second.size(); ++i)
    EXPECT_EQ(vt_decode_frame(dec, second[i].bytes, rgba).value(), (PictureSize{640, 480}));
}

TEST(VtDecoder, WaitsForParameterSetsWithoutError) {
  auto enc = vt_encoder_new(320, 240, 30, 2'000'000);
  ASSERT_TRUE(enc.has_value());
  auto units = encode_stream(*enc, Pattern{320, 240}, 3);
  VtDecoder dec;
  std::vector<uint8_t> rgba = {1, 2, 3};
  auto r = vt_decode_frame(dec, units[1].bytes, rgba);  // a P picture first
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(rgba, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(dec.session);
  EXPECT_TRUE(vt_decode_frame(dec, units[0].bytes, rgba).value().has_value());
}

TEST(VtDecoder, DropsDelimitersAndFillerAndTakesMixedStartCodes) {
  auto enc = vt_encoder_new(320, 240, 30, 2'000'000);
  ASSERT_TRUE(enc.has_value());
  auto units = encode_stream(*enc, Pattern{320, 240}, 2);
  // Rewrite the key unit: delimiter first, 3-byte start codes, filler before the slice.
  std::vector<uint8_t> mixed = {0, 0, 1, 9, 0xf0};
  auto nals = split_annex_b(units[0].bytes);
  ASSERT_EQ(nals.size(), 3u);
  auto add = [&](std::span<const uint8_t> nal, bool long_code) {
    if (long_code) mixed.push_back(0);
    mixed.insert(mixed.end(), {0, 0, 1});
    mixed.insert(mixed.end(), nal.begin(), nal.end());
  };
  add(nals[0], false);
  add(nals[1], true);
  const uint8_t filler[] = {12, 0xff, 0xff, 0xff, 0x80};
  add(filler, false);
  add(nals[2], true);
  VtDecoder dec;
  std::vector<uint8_t> rgba;
  auto r = vt_decode_frame(dec, mixed, rgba);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (PictureSize{320, 240}));
  EXPECT_EQ(dec.sps, std::vector<uint8_t>(nals[0].begin(), nals[0].end()));
  EXPECT_EQ(vt_decode_frame(dec, units[1].bytes, rgba).value(), (PictureSize{320, 240}));
}

TEST(VtDecoder, GarbageIsRefusedOrIgnoredAndTheDecoderRecovers) {
  auto enc = vt_encoder_new(320, 240, 30, 2'000'000);
  ASSERT_TRUE(enc.has_value());
  auto units = encode_stream(*enc, Pattern{320, 240}, 2);
  const auto key = units[0].bytes;
  std::mt19937 rng(42);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  auto with_start = [](uint8_t type, std::vector<uint8_t> body) {
    body.insert(body.begin(), {0, 0, 0, 1, type});
    return body;
  };
  std::vector<std::vector<uint8_t>> cases = {
      {},
      {0, 0},
      {0, 0, 1},
      noise(5000),
      with_start(0x67, {}),         // empty SPS body
      with_start(0x67, noise(3)),   // SPS too short to configure from
      with_start(0x67, noise(40)),  // random SPS, no PPS
      [&] {                         // random SPS and PPS, random slice
        auto b = with_start(0x67, noise(30));
        auto pps = with_start(0x68, noise(8));
        auto slice = with_start(0x65, noise(500));
        b.insert(b.end(), pps.begin(), pps.end());
        b.insert(b.end(), slice.begin(), slice.end());
        return b;
      }(),
      std::vector<uint8_t>(key.begin(), key.begin() + key.size() / 3),  // cut short
      [&] {  // right parameter sets, slice overwritten with noise
        auto b = key;
        auto n = noise(b.size() / 2);
        std::copy(n.begin(), n.end(), b.end() - ptrdiff_t(n.size()));
        return b;
      }(),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    VtDecoder dec;
    std::vector<uint8_t> rgba;
    auto r = vt_decode_frame(dec, cases[i], rgba);  // error or no picture or a concealed one: never a crash
    if (r && r->has_value()) {
      EXPECT_EQ(rgba.size(), size_t((*r)->width) * (*r)->height * 4) << "case " << i;
    }
    auto good = vt_decode_frame(dec, key, rgba);
    ASSERT_TRUE(good.has_value()) << "case " << i << ": " << good.error();
    EXPECT_EQ(*good, (PictureSize{320, 240})) << "case " << i;
  }
}

TEST(VtDecoder, FfprobeReadsADumpOfTheStream) {
  if (!std::filesystem::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  auto enc = vt_encoder_new(352, 288, 30, 1'000'000);
  ASSERT_TRUE(enc.has_value());
  auto units = encode_stream(*enc, Pattern{352, 288}, 40, {25});
  test::TempDir dir;
  const auto path = dir.path() / "stream.h264";
  {
    std::ofstream f(path, std::ios::binary);
    for (auto& u : units)
      f.write(reinterpret_cast<const char*>(u.bytes.data()), std::streamsize(u.bytes.size()));
  }
  test::Child probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                     "-show_entries", "stream=codec_name,profile,width,height,nb_read_frames,has_b_frames",
                     "-of", "default=noprint_wrappers=1", path.string()});
  ASSERT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.output();
  const std::string out = probe.output();
  for (const char* line : {"codec_name=h264", "profile=Constrained Baseline", "width=352", "height=288",
                           "has_b_frames=0", "nb_read_frames=40"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  EXPECT_EQ(out.find("rror"), std::string::npos) << out;
}

TEST(SplitAnnexB, StartCodesOfBothLengths) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<std::vector<uint8_t>> nals;
  } cases[] = {
      {{}, {}},
      {{0, 0, 1}, {}},
      {{9, 9, 0, 0, 1, 5, 6}, {{5, 6}}},                      // leading bytes ignored
      {{0, 0, 0, 1, 7, 1, 0, 0, 1, 8, 2}, {{7, 1}, {8, 2}}},  // 4 then 3
      {{0, 0, 1, 7, 1, 0, 0, 0, 1, 8, 2}, {{7, 1}, {8, 2}}},  // 3 then 4: the zero goes with the code
      {{0, 0, 1, 0, 0, 1, 5}, {{5}}},                         // empty unit dropped
      {{0, 0, 1, 5, 0, 0}, {{5, 0, 0}}},                      // trailing zeros stay with the last unit
  };
  for (const auto& c : cases) {
    auto got = split_annex_b(c.in);
    ASSERT_EQ(got.size(), c.nals.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::vector<uint8_t>(got[i].begin(), got[i].end()), c.nals[i]);
  }
}

TEST(RemoveVtDecoder, DropsOneParticipantFromAllTablesAndKeepsTheTotal) {
  struct Receiver {
    std::map<uint64_t, VtDecoder> decoders;
    std::map<uint64_t, std::vector<uint8_t>> frames;
    std::map<uint64_t, uint64_t> counts;
    uint64_t total = 0;
  } rx;
  for (uint64_t id : {1, 2}) {
    rx.decoders[id];
    rx.frames[id] = {1, 2, 3, 4};
    rx.counts[id] = id;
  }
  rx.total = 3;
  remove_vt_decoder(rx, 99);
  EXPECT_EQ(rx.decoders.size(), 2u);
  EXPECT_EQ(rx.frames.size(), 2u);
  EXPECT_EQ(rx.counts.size(), 2u);
  remove_vt_decoder(rx, 1);
  EXPECT_FALSE(rx.decoders.contains(1) || rx.frames.contains(1) || rx.counts.contains(1));
  EXPECT_TRUE(rx.decoders.contains(2) && rx.frames.contains(2) && rx.counts.contains(2));
  EXPECT_EQ(rx.total, 3u);
}

}  // namespace
}  // namespace ze
