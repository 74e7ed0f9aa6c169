// The session's pictures end to end: the stand-in relay, `z-elmora
// --headless` on a private X server showing a moving square, and a viewer
// in this test that runs the handshake and opens the records.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "host/moving_square.h"
#include "picture/h264mac.h"
#include "support/relay_viewer.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = kScreenWidth, kHeight = kScreenHeight;

bool is_picture(const SessionMessage& m) {
  return std::holds_alternative<msg::JpegFrame>(m) || std::holds_alternative<msg::DeltaFrame>(m) ||
         std::holds_alternative<msg::H264Frame>(m);
}

class VideoEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    paint(0);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  void paint(int left) { paint_square(dpy_, left); }
  void connect(std::map<std::string, std::string> extra_env = {}) {
    viewer_.connect(xvfb_.display(), config_, std::move(extra_env));
  }
  void send(const SessionMessage& m) { viewer_.send(m); }

  // The next picture message (JpegFrame, DeltaFrame or H264Frame).
  std::optional<SessionMessage> next_picture() {
    for (int i = 0; i < 1000; ++i) {
      auto m = viewer_.next_message(20s);
      if (!m || is_picture(*m)) return m;
    }
    return std::nullopt;
  }

  template <class T>
  std::optional<T> next_of(int skip_limit = 200) {
    for (int i = 0; i < skip_limit; ++i) {
      auto m = next_picture();
      if (!m) return std::nullopt;
      if (auto* t = std::get_if<T>(&*m)) return *t;
    }
    return std::nullopt;
  }

  Xvfb xvfb_{"640x480x24"};
  Display* dpy_ = nullptr;
  TempConfig config_;
  RelayViewer viewer_{"Sommer2026"};
};

TEST_F(VideoEndToEnd, WithoutH264AFullJpegFrameThenDeltaTilesThatMatchTheScreen) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto first = next_picture();
  ASSERT_TRUE(first) << viewer_.host_output();
  ASSERT_TRUE(std::holds_alternative<msg::JpegFrame>(*first)) << "the first picture is a full frame";
  const auto& full = std::get<msg::JpegFrame>(*first);
  ASSERT_EQ(full.width, uint32_t(kWidth));
  ASSERT_EQ(full.height, uint32_t(kHeight));
  auto screen = decode_jpeg(full.jpeg, kWidth, kHeight);
  expect_near(&screen[(10 * kWidth + 10) * 3], rgb_of(kBackground), 6, "background");
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kSquare), 6, "square");

  paint(256);
  auto delta = next_of<msg::DeltaFrame>();
  ASSERT_TRUE(delta) << viewer_.host_output();
  apply_delta(screen, *delta);
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kBackground), 6, "old square place");
  expect_near(&screen[((kTop + 20) * kWidth + 276) * 3], rgb_of(kSquare), 6, "new square place");
}

TEST_F(VideoEndToEnd, AllowedH264UnitsDecodeAndAKeyframeRequestYieldsAnIdr) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::AllowH264{true});
  auto first = next_of<msg::H264Frame>();
  ASSERT_TRUE(first) << viewer_.host_output();
  EXPECT_TRUE(first->key_frame);
  ASSERT_GE(first->unit.size(), 5u);
  EXPECT_EQ(nal_type(first->unit[4]), 7) << "SPS first";
  VtDecoder decoder;
  std::vector<uint8_t> rgba;
  auto picture = vt_decode_frame(decoder, first->unit, rgba);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  ASSERT_EQ(*picture, (PictureSize{uint32_t(kWidth), uint32_t(kHeight)}));
  expect_near(&rgba[((kTop + 20) * kWidth + 20) * 4], rgb_of(kSquare), 12, "square");

  std::vector<msg::H264Frame> stream{*first};
  bool requested_key_seen = false;
  for (int step = 1; step <= 40 && !requested_key_seen; ++step) {
    paint(step * 8);
    if (step == 5) send(msg::KeyframeRequest{});
    auto unit = next_of<msg::H264Frame>();
    ASSERT_TRUE(unit) << step;
    ASSERT_TRUE(vt_decode_frame(decoder, unit->unit, rgba).has_value());
    stream.push_back(*unit);
    // Within 120 pictures a key frame comes by itself too; this one comes at once.
    if (step >= 5 && unit->key_frame) requested_key_seen = true;
  }
  EXPECT_TRUE(requested_key_seen);

  TempDir dir;
  const auto path = dir.path() / "session.h264";
  {
    std::ofstream f(path, std::ios::binary);
    for (auto& u : stream)
      f.write(reinterpret_cast<const char*>(u.unit.data()), std::streamsize(u.unit.size()));
  }
  Child probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
               "default=noprint_wrappers=1", path.string()});
  ASSERT_EQ(probe.wait_exit(30s), 0) << probe.output();
  EXPECT_NE(probe.output().find("codec_name=h264\nwidth=640\nheight=480"), std::string::npos)
      << probe.output();
}

TEST_F(VideoEndToEnd, NoH264SwitchKeepsTheSessionOnJpeg) {
  ASSERT_NO_FATAL_FAILURE(connect({{"QX_NOH264", "1"}}));
  send(msg::AllowH264{true});
  for (int i = 0; i < 6; ++i) {
    paint(40 * i);
    auto m = next_picture();
    ASSERT_TRUE(m) << viewer_.host_output();
    EXPECT_FALSE(std::holds_alternative<msg::H264Frame>(*m));
  }
}

// Paints a new screen of noise 30 times a second on its own X connection
// (every picture a large JPEG) until destroyed.
class NoisePainter {
 public:
  explicit NoisePainter(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~NoisePainter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    std::mt19937 random(7);
    // XDestroyImage frees the pixels with free(): they come from malloc.
    char* pixels = static_cast<char*>(std::malloc(size_t(kWidth) * kHeight * 4));
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, pixels, kWidth, kHeight, 32, 0);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    while (!stop_) {
      for (size_t i = 0; i < size_t(kWidth) * kHeight * 4; i += 4)
        *reinterpret_cast<uint32_t*>(pixels + i) = random();
      XPutImage(dpy, DefaultRootWindow(dpy), gc, image, 0, 0, 0, 0, kWidth, kHeight);
      XSync(dpy, 0);
      std::this_thread::sleep_for(33ms);
    }
    XFreeGC(dpy, gc);
    image->f.destroy_image(image);
    XCloseDisplay(dpy);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A link that stops draining (the relay stalls) while the screen changes
// at 30 pictures a second: the host drops pictures instead of queueing
// them, and once the link drains again the viewer gets the current screen.
TEST_F(VideoEndToEnd, AStalledLinkCostsTheHostNoMemoryAndTheCurrentPictureFollowsItsEnd) {
  ASSERT_NO_FATAL_FAILURE(connect({{"QX_NODELTA", "1"}}));
  const pid_t host = viewer_.host().pid();
  auto painter = std::make_unique<NoisePainter>(xvfb_.display());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(next_picture()) << viewer_.host_output();
  const long start_kib = rss_kib(host).value_or(0);

  viewer_.relay().child().signal(SIGSTOP);
  long peak_kib = start_kib;
  const auto stall_end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < stall_end) {
    peak_kib = std::max(peak_kib, rss_kib(host).value_or(0));
    std::this_thread::sleep_for(100ms);
  }
  painter.reset();
  paint(300);
  const auto resumed = std::chrono::steady_clock::now();
  viewer_.relay().child().signal(SIGCONT);
  bool current = false;
  while (!current) {
    auto full = next_of<msg::JpegFrame>(1000);
    ASSERT_TRUE(full) << viewer_.host_output();
    auto screen = decode_jpeg(full->jpeg, kWidth, kHeight);
    const uint8_t* px = &screen[((kTop + 20) * kWidth + 320) * 3];
    const Rgb want = rgb_of(kSquare);
    current = std::abs(px[0] - want.r) < 8 && std::abs(px[1] - want.g) < 8 && std::abs(px[2] - want.b) < 8;
  }
  const auto took = std::chrono::steady_clock::now() - resumed;
  std::printf("host RSS %ld KiB, at most %ld KiB during the stall; current picture %lld ms after it\n",
              start_kib, peak_kib,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_LT(peak_kib - start_kib, 8 * 1024) << "pictures piled up in the host";
  EXPECT_LT(took, 4s);
  EXPECT_NE(read_file(config_.path() / "capture.log").find("ausgelassen"), std::string::npos);
}

}  // namespace
}  // namespace ze::test
