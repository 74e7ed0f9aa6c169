// The session's pictures end to end: the stand-in relay, `z-elmora
// --headless` on a private X server showing a moving square, and a viewer
// in this test that runs the handshake and opens the records.

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace ze::test
