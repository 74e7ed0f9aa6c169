// The camera pipeline through a fake camera layer that replays frames made
// by ffmpeg, and the crop, scale and decode steps on their own.

#include "media/meetcam.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "picture/h264.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What a fake camera does, shared between the test and the camera thread.
struct FakeScript {
  std::vector<CameraFrame> frames;
  std::string open_error, start_error;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_open = false;  // open waits until the test lets it go
  int opened = 0, closed = 0;
  uint32_t opened_index = 0;
};

class FakeDevice final : public CameraDevice {
 public:
  FakeDevice(std::shared_ptr<FakeScript> script, CameraFormat format)
      : script_(std::move(script)), format_(format) {}
  ~FakeDevice() override {
    std::lock_guard lock(script_->mutex);
    ++script_->closed;
    script_->changed.notify_all();
  }
  std::string name() const override { return "Testkamera HD"; }
  CameraFormat format() const override { return format_; }
  Status start() override {
    if (!script_->start_error.empty()) return fail(script_->start_error);
    return {};
  }
  void stop() override {}
  Result<CameraFrame> next_frame() override {
    if (next_ < script_->frames.size()) return script_->frames[next_++];
    return fail("keine Bilder mehr");
  }

 private:
  std::shared_ptr<FakeScript> script_;
  CameraFormat format_;
  size_t next_ = 0;
};

class FakeLayer final : public CameraLayer {
 public:
  explicit FakeLayer(std::shared_ptr<FakeScript> script, std::vector<CameraEntry> entries = {})
      : script_(std::move(script)), entries_(std::move(entries)) {}
  Result<std::vector<CameraEntry>> cameras() override { return entries_; }
  Result<std::unique_ptr<CameraDevice>> open(uint32_t index, uint32_t, uint32_t, uint32_t) override {
    std::unique_lock lock(script_->mutex);
    script_->changed.wait(lock, [&] { return !script_->hold_open; });
    script_->opened_index = index;
    if (!script_->open_error.empty()) return fail(script_->open_error);
    ++script_->opened;
    CameraFormat format{640, 360, CameraPixels::Nv12};
    if (!script_->frames.empty())
      format = {script_->frames[0].width, script_->frames[0].height, script_->frames[0].pixels};
    return std::unique_ptr<CameraDevice>(std::make_unique<FakeDevice>(script_, format));
  }

 private:
  std::shared_ptr<FakeScript> script_;
  std::vector<CameraEntry> entries_;
};

// Mean absolute difference per byte of two pictures of one size.
double mean_error(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(std::max<size_t>(a.size(), 1));
}

// One picture of ffmpeg's test source at a size: its RGB24 and the same
// picture as a camera would send it, as MJPEG and as YUYV.
struct Source {
  Bytes rgb, mjpeg, yuyv;
};

class CameraFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 480u}}) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      auto make = [&](const std::vector<std::string>& out_args, const std::string& file) {
        std::vector<std::string> argv = {
            "/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1",
            "-frames:v",       "1"};
        argv.insert(argv.end(), out_args.begin(), out_args.end());
        argv.push_back((dir_->path() / file).string());
        test::Child tool(argv);
        EXPECT_EQ(tool.wait_exit(60s), 0) << tool.output();
        return read_bytes(dir_->path() / file);
      };
      Source& s = sources_[w];
      s.rgb = make({"-f", "rawvideo", "-pix_fmt", "rgb24"}, size + ".rgb");
      s.mjpeg = make({"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj422p", "-f", "image2"}, size + ".jpg");
      s.yuyv = make({"-f", "rawvideo", "-pix_fmt", "yuyv422"}, size + ".yuyv");
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<test::TempDir> dir_ = std::make_unique<test::TempDir>();
  static inline std::map<uint32_t, Source> sources_;
};

TEST_F(CameraFrames, ThreadDeliversCroppedPicturesMatchingTheSource) {
  struct Case {
    CameraPixels pixels;
    uint32_t width, height;
    double bound;
  } cases[] = {
      {CameraPixels::Mjpeg, 1280, 720, 3.0},
      {CameraPixels::Mjpeg, 640, 480, 3.0},
      {CameraPixels::Yuyv, 1280, 720, 3.0},
      {CameraPixels::Yuyv, 640, 480, 3.0},
  };
  for (const auto& c : cases) {
    const Source& src = sources_[c.width];
    SCOPED_TRACE(std::to_string(c.width) + (c.pixels == CameraPixels::Mjpeg ? " MJPEG" : " YUYV"));
    ASSERT_EQ(src.rgb.size(), size_t(c.width) * c.height * 3);
    auto script = std::make_shared<FakeScript>();
    const Bytes& raw = c.pixels == CameraPixels::Mjpeg ? src.mjpeg : src.yuyv;
    script->frames = {{raw, c.width, c.height, c.pixels}, {raw, c.width, c.height, c.pixels}};
    auto thread = start_camera_thread(std::nullopt, {std::make_shared<FakeLayer>(script)});
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ(thread->info,
              "Testkamera HD (" + std::to_string(c.width) + "x" + std::to_string(c.height) + " -> 640x360)");
    ASSERT_TRUE(test::wait_until([&] { return thread->frames() == 2; }, 20s)) << thread->status();
    auto picture = thread->take_frame();
    ASSERT_TRUE(picture);
    EXPECT_FALSE(thread->take_frame());  // taken out: the slot is empty
    EXPECT_EQ(picture->width, 640u);
    EXPECT_EQ(picture->height, 360u);
    Bytes want;
    ASSERT_TRUE(crop_scale_rgb(src.rgb, c.width, c.height, 640, 360, want));
    const double match = mean_error(picture->data, want);
    EXPECT_LT(match, c.bound);
    // A different picture (the source turned upside down) is far off: the bound means something.
    Bytes flipped(src.rgb.size());
    const size_t row = size_t(c.width) * 3;
    for (uint32_t y = 0; y < c.height; ++y)
      std::copy_n(src.rgb.begin() + ptrdiff_t(y * row), row,
                  flipped.begin() + ptrdiff_t((c.height - 1 - y) * row));
    Bytes other;
    ASSERT_TRUE(crop_scale_rgb(flipped, c.width, c.height, 640, 360, other));
    EXPECT_GT(mean_error(picture->data, other), 4 * match) << match;
  }
}

TEST_F(CameraFrames, UnreadableFramesAreSkippedAndReported) {
  const Source& src = sources_[640];
  const CameraFrame good{src.mjpeg, 640, 480, CameraPixels::Mjpeg};
  Bytes garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 131 + 7);
  Bytes broken_header = src.mjpeg;
  std::fill(broken_header.begin() + 2, broken_header.begin() + 400, uint8_t{0x55});
  auto script = std::make_shared<FakeScript>();
  script->frames = {
      {garbage, 640, 480, CameraPixels::Mjpeg},
      good,
      {broken_header, 640, 480, CameraPixels::Mjpeg},
      {sources_[1280].mjpeg, 640, 480, CameraPixels::Mjpeg},  // not the size it claims
      {Bytes(100), 640, 480, CameraPixels::Yuyv},             // far too short
      {{}, 640, 480, CameraPixels::Mjpeg},
      good,
  };
  auto thread = start_camera_thread("0", {std::make_shared<FakeLayer>(script)});
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(test::wait_until([&] { return thread->status().starts_with("Kamera liefert nichts: "); }, 20s))
      << thread->status();
  EXPECT_EQ(thread->frames(), 2u);
  EXPECT_EQ(thread->status(), "Kamera liefert nichts: keine Bilder mehr");
  ASSERT_TRUE(thread->take_frame());
}

TEST_F(CameraFrames, EachUnreadableFrameSaysWhy) {
  const Source& src = sources_[640];
  Bytes broken_header = src.mjpeg;
  std::fill(broken_header.begin() + 2, broken_header.begin() + 400, uint8_t{0x55});
  struct Case {
    CameraFrame frame;
    const char* text;
  } cases[] = {
      {{broken_header, 640, 480, CameraPixels::Mjpeg}, "JPEG"},
      {{sources_[1280].mjpeg, 640, 480, CameraPixels::Mjpeg}, "JPEG ist 1280x720 statt 640x480"},
      {{Bytes(100), 640, 480, CameraPixels::Yuyv}, "YUYV-Bild unbrauchbar (100 Bytes fuer 640x480)"},
      {{Bytes(640 * 480), 640, 480, CameraPixels::Nv12}, "NV12-Bild unbrauchbar (307200 Bytes fuer 640x480)"},
      {{Bytes(64), 0, 8, CameraPixels::Yuyv}, "unbrauchbare Bildgroesse 0x8"},
  };
  for (const auto& c : cases) {
    Bytes pixels, out(3, 9);
    auto r = camera_frame_to_nv12(c.frame, pixels, 640, 360, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
    EXPECT_EQ(out, Bytes(3, 9));
  }
}

TEST(CameraThread, StartFailuresAndACameraWithoutFrames) {
  struct Case {
    const char* open_error;
    const char* start_error;
    const char* want;
  } cases[] = {
      {"kein Zugriff", "", "Kamera nicht zu oeffnen: kein Zugriff"},
      {"", "Geraet belegt", "Kamera startet nicht: Geraet belegt"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<FakeScript>();
    script->open_error = c.open_error;
    script->start_error = c.start_error;
    auto thread = start_camera_thread(std::nullopt, {std::make_shared<FakeLayer>(script)});
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error(), c.want);
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->opened, script->closed);  // a device that was opened is closed again
  }

  // Open, but nothing comes: the handle is there, no picture, a running message.
  auto script = std::make_shared<FakeScript>();
  auto thread = start_camera_thread(std::nullopt, {std::make_shared<FakeLayer>(script)});
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ(thread->info, "Testkamera HD (640x360 -> 640x360)");
  ASSERT_TRUE(test::wait_until([&] { return !thread->status().empty(); }, 20s));
  EXPECT_EQ(thread->frames(), 0u);
  EXPECT_FALSE(thread->take_frame());
  EXPECT_NE(test::threads_named({"kamera"}), 0u);
  std::optional<CameraThread>(std::move(*thread)).reset();  // dropping the handle ends the thread
  EXPECT_EQ(test::threads_named({"kamera"}), 0u);
}

TEST(CameraThread, ACameraThatOpensTooLateIsClosedAgain) {
  auto script = std::make_shared<FakeScript>();
  script->hold_open = true;
  auto thread = start_camera_thread(std::nullopt, {std::make_shared<FakeLayer>(script), 300ms});
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error(), "Kamera antwortet nicht");
  {
    std::lock_guard lock(script->mutex);
    script->hold_open = false;
  }
  script->changed.notify_all();
  std::unique_lock lock(script->mutex);
  EXPECT_TRUE(script->changed.wait_for(lock, 20s, [&] { return script->closed == 1; }));
  EXPECT_EQ(script->opened, 1);
}

TEST(CameraChoice, IndexOrPartOfTheName) {
  auto script = std::make_shared<FakeScript>();
  FakeLayer layer(script, {{"Integrated Webcam", 0}, {"USB Kamera ÄÖ", 1}, {"Logi StreamCam", 2}});
  struct Case {
    std::optional<std::string> choice;
    uint32_t index;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {" \t ", 0},
      {" 2 ", 2},
      {"+1", 1},
      {"-1", 0},
      {"+", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"streamcam", 2},
      {"usb kamera äö", 1},
      {"\u00a0LOGI\u2003", 2},
      {"logi streamcam pro", 2},
      {"nichts davon", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_camera(c.choice, layer), c.index) << c.choice.value_or("(none)");
  EXPECT_EQ(list_cameras(layer),
            (std::vector<std::pair<std::string, std::string>>{
                {"Integrated Webcam", "0"}, {"USB Kamera ÄÖ", "1"}, {"Logi StreamCam", "2"}}));
}

// Pixel (x, y) of an NV12 picture as Y, U, V.
std::array<int, 3> yuv_at(const Bytes& nv12, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  const size_t c = size_t(w) * h + size_t(y / 2) * w + (x & ~1u);
  return {nv12[size_t(y) * w + x], nv12[c], nv12[c + 1]};
}

TEST(CropScaleRgb, CutsCentredAndAveragesBoxes) {
  // A picture whose pixels say where they are: R = x, G = y, B = 7.
  auto coords = [](uint32_t w, uint32_t h) {
    Bytes rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
        p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
      }
    return rgb;
  };
  // 640x480 to 640x360: rows 60-419 as they are.
  {
    const Bytes src = coords(640, 480);
    Bytes want_rgb(src.begin() + 60 * 640 * 3, src.begin() + 420 * 640 * 3), want, got;
    rgb_to_nv12(want_rgb, 640, 360, want);
    ASSERT_TRUE(crop_scale_rgb(src, 640, 480, 640, 360, got));
    EXPECT_EQ(got, want);
  }
  // 1280x720 to 640x360: the mean of each 2 x 2 block.
  {
    Bytes src(1280 * 720 * 3);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 2654435761u) >> 13);
    Bytes want_rgb(640 * 360 * 3), want, got;
    for (uint32_t y = 0; y < 360; ++y)
      for (uint32_t x = 0; x < 640; ++x)
        for (int k = 0; k < 3; ++k) {
          auto p = [&](uint32_t sx, uint32_t sy) { return int(src[(size_t(sy) * 1280 + sx) * 3 + k]); };
          want_rgb[(size_t(y) * 640 + x) * 3 + k] = uint8_t(
              (p(2 * x, 2 * y) + p(2 * x + 1, 2 * y) + p(2 * x, 2 * y + 1) + p(2 * x + 1, 2 * y + 1)) / 4);
        }
    rgb_to_nv12(want_rgb, 640, 360, want);
    ASSERT_TRUE(crop_scale_rgb(src, 1280, 720, 640, 360, got));
    EXPECT_EQ(got, want);
  }
  // Same size: only the conversion.
  {
    const Bytes src = coords(640, 360);
    Bytes want, got;
    rgb_to_nv12(src, 640, 360, want);
    ASSERT_TRUE(crop_scale_rgb(src, 640, 360, 640, 360, got));
    EXPECT_EQ(got, want);
  }
  // A tall source keeps its middle rows (100 x 56 from row 172), stretched;
  // a tiny one repeats its pixels.
  {
    auto luma = [](uint8_t r, uint8_t g, uint8_t b) {
      Bytes one;
      rgb_to_nv12(Bytes{r, g, b, r, g, b, r, g, b, r, g, b}, 2, 2, one);
      return int(one[0]);
    };
    Bytes got;
    ASSERT_TRUE(crop_scale_rgb(coords(100, 400), 100, 400, 640, 360, got));
    EXPECT_EQ(yuv_at(got, 640, 360, 0, 0)[0], luma(0, 172, 7));
    EXPECT_EQ(yuv_at(got, 640, 360, 639, 359)[0], luma(99, 227, 7));
    ASSERT_TRUE(crop_scale_rgb(coords(2, 2), 2, 2, 640, 360, got));
    EXPECT_EQ(got.size(), 640u * 360 * 3 / 2);
    EXPECT_EQ(yuv_at(got, 640, 360, 319, 0)[0], luma(0, 0, 7));
  }
  // Refusals leave the output alone.
  struct Refusal {
    uint32_t sw, sh, tw, th;
    size_t bytes;
  } refusals[] = {{640, 1, 640, 360, 640 * 3},
                  {640, 480, 640, 360, 640 * 480 * 3 - 1},
                  {1, 480, 640, 360, 480 * 3},
                  {640, 480, 1, 360, 640 * 480 * 3}};
  for (const auto& r : refusals) {
    Bytes out(5, 42);
    EXPECT_FALSE(crop_scale_rgb(Bytes(r.bytes, 1), r.sw, r.sh, r.tw, r.th, out)) << r.sw << "x" << r.sh;
    EXPECT_EQ(out, Bytes(5, 42));
  }
}

// The thread's way (decode to 4-byte pixels, cut and box from there; a YUYV
// frame of twice the target's sides halved in one pass) gives exactly
// crop_scale_rgb's picture of the decoded frame.
TEST(CameraFrameToNv12, SameBytesAsCropScaleRgbOfTheDecodedFrame) {
  constexpr auto yuyv = CameraPixels::Yuyv, nv12 = CameraPixels::Nv12;
  struct Size {
    uint32_t w, h, tw, th;
    CameraPixels pixels = CameraPixels::Yuyv;
  } sizes[] = {{1280, 720, 640, 360},
               {640, 480, 640, 360},
               {640, 360, 640, 360},
               {642, 362, 640, 360},
               {100, 300, 640, 360},
               {1920, 1080, 640, 360},
               {320, 180, 640, 360},
               {4, 2, 640, 360},
               // Halved, with widths that leave a few pixels past the wide steps.
               {1272, 716, 636, 358},
               {36, 20, 18, 10},
               {4, 4, 2, 2},
               {1282, 720, 641, 360},
               // Cut to the target's size: an odd left edge, a band of rows.
               {642, 360, 640, 360, yuyv},
               {40, 30, 40, 10, yuyv},
               {640, 480, 640, 360, nv12},
               {642, 360, 640, 360, nv12},
               {1280, 720, 640, 360, nv12}};
  uint32_t seed = 5;
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " to " + std::to_string(s.tw) + "x" +
                 std::to_string(s.th) + (s.pixels == nv12 ? " NV12" : " YUYV"));
    const size_t bytes = s.pixels == nv12 ? size_t(s.w) * s.h * 3 / 2 : size_t(s.w) * s.h * 2;
    CameraFrame frame{Bytes(bytes), s.w, s.h, s.pixels};
    for (auto& b : frame.bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    // Extremes too: full and empty luma with the strongest chroma, where the
    // formulas clamp.
    for (size_t i = 0; i + 4 <= frame.bytes.size() && i < 64; i += 4) {
      const uint8_t v[4] = {uint8_t(i & 8 ? 255 : 0), uint8_t(i & 16 ? 255 : 0), uint8_t(i & 8 ? 0 : 255),
                            uint8_t(i & 32 ? 0 : 255)};
      std::copy(v, v + 4, frame.bytes.begin() + ptrdiff_t(i));
    }
    Bytes pixels, got, want, rgba;
    auto made = camera_frame_to_nv12(frame, pixels, s.tw, s.th, got);
    ASSERT_TRUE(made && *made);
    ASSERT_TRUE(decode_camera_frame(frame, rgba));
    Bytes rgb;
    for (size_t i = 0; i < rgba.size(); i += 4)
      rgb.insert(rgb.end(), rgba.begin() + ptrdiff_t(i), rgba.begin() + ptrdiff_t(i + 3));
    ASSERT_TRUE(crop_scale_rgb(rgb, s.w, s.h, s.tw, s.th, want));
    EXPECT_EQ(got, want);
  }
}

// YUYV carries its own chroma on every row: the grey row under a coloured
// one keeps no tint.
TEST(DecodeCameraFrame, YuyvKnownColours) {
  // Y, U, V of red, blue, white and black in BT.601 limited range.
  const Bytes yuyv = {81,  90,  81,  240, 41, 240, 41, 110,   // red pair, blue pair
                      235, 128, 235, 128, 16, 128, 16, 128};  // white pair, black pair
  CameraFrame frame{yuyv, 4, 2, CameraPixels::Yuyv};
  Bytes rgba;
  ASSERT_TRUE(decode_camera_frame(frame, rgba));
  const Bytes want = {255, 0,   0,   255, 255, 0,   0,   255, 0, 0, 255, 255, 0, 0, 255, 255,
                      255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0,   255, 0, 0, 0,   255};
  for (size_t i = 0; i < want.size(); ++i) {
    if (i % 4 == 3) continue;  // the fourth byte is padding
    EXPECT_NEAR(rgba[i], want[i], 1) << "byte " << i;
  }
}

}  // namespace
}  // namespace ze
