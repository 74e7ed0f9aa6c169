// Meeting video coding: our units read by ffmpeg, other encoders' units read
// by our receivers, and the receiver's per-participant bookkeeping.

#include "media/meetvideo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "picture/h264.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

void write_units(const std::filesystem::path& path, const std::vector<EncodedUnit>& units) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& u : units)
    f.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs a tool to its end; its output when it fails.
void run_tool(const std::vector<std::string>& argv) {
  test::Child tool(argv);
  auto code = tool.wait_exit(120s);
  ASSERT_EQ(code, 0) << argv[0] << ":\n" << tool.output();
}

// Mean absolute difference per byte between our RGBA and a tool's RGB24.
std::string fmt_line(const char* key, uint32_t value) {
  return std::string(key) + "=" + std::to_string(value);
}

double mean_error_rgba_rgb(const std::vector<uint8_t>& rgba, std::span<const uint8_t> rgb) {
  double sum = 0;
  const size_t pixels = rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i)
    for (int k = 0; k < 3; ++k) sum += std::abs(int(rgba[i * 4 + k]) - int(rgb[i * 3 + k]));
  return sum / double(pixels * 3);
}

TEST(MeetVideoEncoder, RefusesShortPicturesAndStartsWithAKeyUnit) {
  auto tiny = new_meeting_encoder(8, 360, 20, 500'000);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error(), "H.264-Kodierer: Bild zu klein fuer H.264");

  auto enc = new_meeting_encoder(640, 360, 20, 500'000);
  ASSERT_TRUE(enc) << enc.error();
  const size_t needed = 640 * 360 * 3 / 2;
  std::vector<uint8_t> nv12(needed + 64, 128);
  auto short_one = encode_nv12_frame(*enc, std::span(nv12).first(needed - 1));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "NV12 zu klein: 345599 statt 345600");
  EXPECT_EQ(enc->frames, 0u);

  auto first = encode_nv12_frame(*enc, std::span(nv12).first(needed));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  const auto& unit = first->front();
  EXPECT_TRUE(unit.key);
  auto nals = split_annex_b(unit.data);
  ASSERT_GE(nals.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(unit.data.begin(), unit.data.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(nal_type(nals[0][0]), 7);
  EXPECT_EQ(nal_type(nals[1][0]), 8);

  auto longer = encode_nv12_frame(*enc, nv12);  // the extra bytes are not read
  ASSERT_TRUE(longer) << longer.error();
  ASSERT_EQ(longer->size(), 1u);
  EXPECT_FALSE(longer->front().key);
  EXPECT_EQ(enc->frames, 2u);
}

// Both outgoing kinds, as a player would receive them: the camera kind from
// RGB pictures, the screen kind from NV12 at a fitted size, with a key frame
// asked for in the middle.
TEST(MeetVideoEncoder, FfprobeReadsBothKindsWithSizeAndFrameCount) {
  struct Kind {
    const char* name;
    uint32_t width, height;
    bool rgb;
  } kinds[] = {{"camera", 640, 360, true}, {"screen", 1728, 1080, false}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto enc = new_meeting_encoder(kind.width, kind.height, 20, 1'500'000);
    ASSERT_TRUE(enc) << enc.error();
    TestPattern pattern{kind.width, kind.height, 0};
    std::vector<EncodedUnit> units;
    std::vector<uint8_t> nv12;
    int keys = 0;
    for (int i = 0; i < 24; ++i) {
      if (i == 12) enc->vt.force_key_frame = true;
      auto rgb = test_pattern_frame(pattern);
      Result<std::vector<EncodedUnit>> out;
      if (kind.rgb) {
        out = encode_rgb_frame(*enc, rgb);
      } else {
        rgb_to_nv12(rgb, kind.width, kind.height, nv12);
        out = encode_nv12_frame(*enc, nv12);
      }
      ASSERT_TRUE(out) << out.error();
      for (auto& u : *out) {
        keys += u.key;
        units.push_back(std::move(u));
      }
    }
    EXPECT_EQ(keys, 2);
    test::TempDir dir;
    write_units(dir.path() / "units.h264", units);
    test::Child probe({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                       "default=noprint_wrappers=1", (dir.path() / "units.h264").string()});
    ASSERT_EQ(probe.wait_exit(60s), 0) << probe.output();
    const std::string out = probe.output();
    for (const std::string& line : {std::string("codec_name=h264"), fmt_line("width", kind.width),
                                    fmt_line("height", kind.height), std::string("nb_read_frames=24")})
      EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  }
}

TEST(VideoReceiver, KeepsOnePictureAndCountPerParticipantAndFreesThemOnLeave) {
  auto enc = new_meeting_encoder(320, 240, 20, 500'000);
  ASSERT_TRUE(enc) << enc.error();
  TestPattern pattern{320, 240, 0};
  std::vector<EncodedUnit> units;
  for (int i = 0; i < 3; ++i) {
    auto out = encode_rgb_frame(*enc, test_pattern_frame(pattern));
    ASSERT_TRUE(out && out->size() == 1);
    units.push_back(out->front());
  }
  ASSERT_TRUE(units[0].key);
  ASSERT_FALSE(units[1].key);

  VideoReceiver rx = new_video_receiver();
  // A participant joining mid-stream: no picture and no error until a key unit.
  decode_peer_frame(rx, 7, units[1].data);
  EXPECT_EQ(rx.decoders.count(7), 1u);
  EXPECT_EQ(rx.frames.count(7), 0u);
  EXPECT_EQ(rx.last_error, "");
  EXPECT_EQ(frame_brightness(rx, 7), 0.0f);

  for (const auto& u : units) decode_peer_frame(rx, 7, u.data);
  decode_peer_frame(rx, 9, units[0].data);
  EXPECT_EQ(rx.counts[7], 3u);
  EXPECT_EQ(rx.counts[9], 1u);
  EXPECT_EQ(rx.total, 4u);
  ASSERT_EQ(rx.frames[7].width, 320u);
  ASSERT_EQ(rx.frames[7].height, 240u);
  EXPECT_EQ(rx.frames[7].rgba.size(), 320u * 240 * 4);
  const float bright = frame_brightness(rx, 7);
  EXPECT_GT(bright, 0.3f);
  EXPECT_LT(bright, 0.9f);

  // A corrupt unit: the error is kept, the picture and counts are not touched.
  const auto before = rx.frames[7].rgba;
  std::vector<uint8_t> not_h264 = {0, 0,    0,    1, 0x67, 0xff, 0xff, 0xff, 0, 0, 0,
                                   1, 0x68, 0xff, 0, 0,    0,    1,    0x65, 1, 2};
  decode_peer_frame(rx, 7, not_h264);
  EXPECT_TRUE(rx.last_error.starts_with("dekodieren: ")) << rx.last_error;
  EXPECT_EQ(rx.frames[7].rgba, before);
  EXPECT_EQ(rx.counts[7], 3u);
  EXPECT_EQ(rx.total, 4u);

  // Leaving frees the participant's decoder, picture and count; the total stays.
  remove_participant(rx, 7);
  EXPECT_EQ(rx.decoders.count(7), 0u);
  EXPECT_EQ(rx.frames.count(7), 0u);
  EXPECT_EQ(rx.counts.count(7), 0u);
  EXPECT_EQ(rx.frames.count(9), 1u);
  EXPECT_EQ(rx.total, 4u);
  decode_peer_frame(rx, 7, units[0].data);  // coming back starts afresh
  EXPECT_EQ(rx.counts[7], 1u);
}

TEST(VideoReceiver, RefusesPicturesLargerThanTheMeetingsLimit) {
  // 4096 x 2304 is above 4K; a peer must not make us hold it.
  auto big = new_meeting_encoder(4096, 2304, 5, 2'000'000);
  ASSERT_TRUE(big) << big.error();
  std::vector<uint8_t> nv12(size_t(4096) * 2304 * 3 / 2, 100);
  auto units = encode_nv12_frame(*big, nv12);
  ASSERT_TRUE(units && units->size() == 1);
  VideoReceiver rx;
  decode_peer_frame(rx, 1, units->front().data);
  EXPECT_EQ(rx.frames.count(1), 0u);
  EXPECT_EQ(rx.total, 0u);
  EXPECT_TRUE(rx.last_error.starts_with("dekodieren: ")) << rx.last_error;

  auto fits = new_meeting_encoder(3840, 2160, 5, 2'000'000);
  ASSERT_TRUE(fits) << fits.error();
  nv12.resize(size_t(3840) * 2160 * 3 / 2);
  units = encode_nv12_frame(*fits, nv12);
  ASSERT_TRUE(units && units->size() == 1);
  decode_peer_frame(rx, 2, units->front().data);
  ASSERT_EQ(rx.frames.count(2), 1u) << rx.last_error;
  EXPECT_EQ(rx.frames[2].width, 3840u);
}

// Splits a byte stream of access units, each led by an access unit delimiter.
std::vector<std::vector<uint8_t>> split_at_delimiters(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i < stream.size(); ++i) {
    const bool aud = i + 4 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 &&
                     stream[i + 3] == 1 && nal_type(stream[i + 4]) == 9;
    if (aud || units.empty()) units.emplace_back();
    units.back().push_back(stream[i]);
  }
  return units;
}

// Units written as a 4-byte big-endian length and the unit.
std::vector<std::vector<uint8_t>> split_length_prefixed(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i + 4 <= file.size();) {
    const size_t n =
        size_t(file[i]) << 24 | size_t(file[i + 1]) << 16 | size_t(file[i + 2]) << 8 | file[i + 3];
    if (i + 4 + n > file.size()) break;
    units.emplace_back(file.begin() + ptrdiff_t(i + 4), file.begin() + ptrdiff_t(i + 4 + n));
    i += 4 + n;
  }
  return units;
}

// Other encoders' streams: every unit gives one picture of the right size,
// and the last one matches what ffmpeg decodes from the same bytes.
TEST(VideoReceiver, DecodesUnitsOfFfmpegsLibx264AndOfAiortc) {
  test::TempDir dir;
  const auto x264_baseline = dir.path() / "baseline.h264", x264_high = dir.path() / "high.h264",
             aiortc = dir.path() / "aiortc.bin", aiortc_annexb = dir.path() / "aiortc.h264";
  const std::vector<std::string> ffmpeg = {"/usr/bin/ffmpeg",
                                           "-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc=size=640x360:rate=20",
                                           "-frames:v",
                                           "30",
                                           "-c:v",
                                           "libx264",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-aud",
                                           "1"};
  {
    auto argv = ffmpeg;
    argv.insert(argv.end(), {"-profile:v", "baseline", "-tune", "zerolatency", x264_baseline.string()});
    ASSERT_NO_FATAL_FAILURE(run_tool(argv));
    argv = ffmpeg;  // High profile with CABAC and 8x8 transforms, but no reordering
    argv.insert(argv.end(), {"-profile:v", "high", "-bf", "0", x264_high.string()});
    ASSERT_NO_FATAL_FAILURE(run_tool(argv));
  }
  ASSERT_NO_FATAL_FAILURE(
      run_tool({"/usr/bin/python3", (test::source_dir() / "tests/media/aiortc_h264_units.py").string(),
                aiortc.string(), "480", "272", "30"}));
  const auto aiortc_units = split_length_prefixed(read_bytes(aiortc));
  {
    std::ofstream f(aiortc_annexb, std::ios::binary);
    for (const auto& u : aiortc_units)
      f.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
  }

  struct Case {
    const char* name;
    std::filesystem::path stream;
    std::vector<std::vector<uint8_t>> units;
    uint32_t width, height;
  } cases[] = {
      {"libx264 baseline", x264_baseline, split_at_delimiters(read_bytes(x264_baseline)), 640, 360},
      {"libx264 high", x264_high, split_at_delimiters(read_bytes(x264_high)), 640, 360},
      {"aiortc", aiortc_annexb, aiortc_units, 480, 272},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.units.size(), 30u);
    VideoReceiver rx;
    for (const auto& u : c.units) decode_peer_frame(rx, 42, u);
    EXPECT_EQ(rx.last_error, "");
    EXPECT_EQ(rx.counts[42], 30u);
    ASSERT_EQ(rx.frames[42].width, c.width);
    ASSERT_EQ(rx.frames[42].height, c.height);

    const auto raw = dir.path() / "last.rgb";
    ASSERT_NO_FATAL_FAILURE(run_tool({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", c.stream.string(), "-f",
                                      "rawvideo", "-pix_fmt", "rgb24", raw.string()}));
    const auto all = read_bytes(raw);
    const size_t one = size_t(c.width) * c.height * 3;
    ASSERT_EQ(all.size(), one * 30);
    EXPECT_LT(mean_error_rgba_rgb(rx.frames[42].rgba, std::span(all).last(one)), 3.0);
  }
}

TEST(FrameBrightness, WhiteBlackAndUnknown) {
  VideoReceiver rx;
  rx.frames[1] = {2, 1, {255, 255, 255, 0, 255, 255, 255, 0}};
  rx.frames[2] = {2, 1, {0, 0, 0, 255, 0, 0, 0, 255}};
  rx.frames[3] = {1, 1, {255, 0, 0, 255}};
  EXPECT_EQ(frame_brightness(rx, 1), 1.0f);
  EXPECT_EQ(frame_brightness(rx, 2), 0.0f);
  EXPECT_FLOAT_EQ(frame_brightness(rx, 3), 1.0f / 3.0f);
  EXPECT_EQ(frame_brightness(rx, 4), 0.0f);
}

TEST(TestPatternFrame, BarsAndSquareMoveAndWrap) {
  TestPattern p{640, 360, 0};
  auto at = [](const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * w + x) * 3;
    return std::array<int, 3>{rgb[i], rgb[i + 1], rgb[i + 2]};
  };
  using C = std::array<int, 3>;
  auto f0 = test_pattern_frame(p);
  ASSERT_EQ(f0.size(), 640u * 360 * 3);
  EXPECT_EQ(p.frame, 1u);
  EXPECT_EQ(at(f0, 640, 79, 0), (C{220, 40, 40}));
  EXPECT_EQ(at(f0, 640, 80, 0), (C{220, 200, 40}));
  EXPECT_EQ(at(f0, 640, 400, 359), (C{230, 230, 230}));
  EXPECT_EQ(at(f0, 640, 480, 0), (C{220, 40, 40}));
  // The 60 x 60 square at left 0, top 150.
  EXPECT_EQ(at(f0, 640, 0, 150), (C{255, 255, 255}));
  EXPECT_EQ(at(f0, 640, 59, 209), (C{255, 255, 255}));
  EXPECT_NE(at(f0, 640, 60, 150), (C{255, 255, 255}));
  EXPECT_NE(at(f0, 640, 0, 149), (C{255, 255, 255}));
  EXPECT_NE(at(f0, 640, 0, 210), (C{255, 255, 255}));
  auto f1 = test_pattern_frame(p);
  EXPECT_EQ(at(f1, 640, 0, 0), at(f0, 640, 4, 0));
  EXPECT_EQ(at(f1, 640, 7, 150), (C{255, 255, 255}));
  EXPECT_NE(at(f1, 640, 6, 150), (C{255, 255, 255}));

  TestPattern small{4, 4, 0};
  auto s = test_pattern_frame(small);
  EXPECT_EQ(s, std::vector<uint8_t>(4 * 4 * 3, 255));
  TestPattern empty{0, 360, 0xffffffffu};
  EXPECT_TRUE(test_pattern_frame(empty).empty());
  EXPECT_EQ(empty.frame, 0u);
}

}  // namespace
}  // namespace ze
