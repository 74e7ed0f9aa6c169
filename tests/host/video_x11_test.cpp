// The video thread with the real capture thread on a private X server that
// shows a moving square: what reaches the viewer must decode to the screen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "host/moving_square.h"
#include "host/video.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::apply_delta;
using test::decode_jpeg;
using test::expect_near;
using test::kBackground;
using test::kSquare;
using test::kTop;
using test::rgb_of;
constexpr int kWidth = test::kScreenWidth, kHeight = test::kScreenHeight;

class VideoX11 : public testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<test::Xvfb>("640x480x24");
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    paint(0);
  }
  void TearDown() override {
    if (video_.joinable()) {
      args_stop_->store(true);
      video_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
  }

  void paint(int left) { test::paint_square(dpy_, left); }

  void start(bool allow_h264, VideoSettings settings = {}) {
    HostVideoArgs a;
    a.stop = args_stop_;
    a.mode = std::make_shared<std::atomic<uint8_t>>(0);
    a.display_index = std::make_shared<std::atomic<uint8_t>>(0);
    a.key_frame = key_frame_;
    a.allow_h264 = allow_h264_;
    *allow_h264_ = allow_h264;
    a.display_rect = std::make_shared<SharedDisplayRect>();
    a.shared = std::make_shared<SharedState>("wss://127.0.0.1:1");
    a.io.send = [this](const SessionMessage& m) {
      std::lock_guard lock(mutex_);
      sent_.push_back(m);
    };
    a.io.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    a.io.set_status = [this](const std::string& s) {
      std::lock_guard lock(mutex_);
      status_.push_back(s);
    };
    a.settings = settings;
    video_ = std::thread(run_host_video_thread, std::move(a));
  }

  // Waits for the next picture message of kind T and returns it.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = 10s) {
    std::optional<T> found;
    test::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (; seen_ < sent_.size(); ++seen_)
            if (auto* m = std::get_if<T>(&sent_[seen_])) {
              found = *m;
              ++seen_;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  std::vector<SessionMessage> picture_messages() {
    std::lock_guard lock(mutex_);
    std::vector<SessionMessage> out;
    for (auto& m : sent_)
      if (std::holds_alternative<msg::JpegFrame>(m) || std::holds_alternative<msg::DeltaFrame>(m) ||
          std::holds_alternative<msg::H264Frame>(m))
        out.push_back(m);
    return out;
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  Display* dpy_ = nullptr;
  std::shared_ptr<std::atomic<bool>> args_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> key_frame_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> allow_h264_ = std::make_shared<std::atomic<bool>>(false);
  std::thread video_;
  std::mutex mutex_;
  std::vector<SessionMessage> sent_;
  std::vector<std::string> log_, status_;
  size_t seen_ = 0;
};

TEST_F(VideoX11, JpegFullFrameFirstThenDeltaTilesThatMatchTheScreen) {
  start(false);
  auto full = next<msg::JpegFrame>();
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->width, uint32_t(kWidth));
  ASSERT_EQ(full->height, uint32_t(kHeight));
  auto screen = decode_jpeg(full->jpeg, kWidth, kHeight);
  expect_near(&screen[(10 * kWidth + 10) * 3], rgb_of(kBackground), 6, "background");
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kSquare), 6, "square");

  // Move the square to the right: tiles arrive that cover it.
  paint(256);
  auto delta = next<msg::DeltaFrame>();
  ASSERT_TRUE(delta.has_value());
  apply_delta(screen, *delta);
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kBackground), 6, "old square place");
  expect_near(&screen[((kTop + 20) * kWidth + 256 + 20) * 3], rgb_of(kSquare), 6, "new square place");
  EXPECT_TRUE(std::holds_alternative<msg::JpegFrame>(picture_messages().at(0)))
      << "the full frame came first";
}

TEST_F(VideoX11, H264UnitsDecodeToTheScreenAndKeyFrameRequestsGiveIdr) {
  start(true);
  auto first = next<msg::H264Frame>();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key_frame);
  ASSERT_GE(first->unit.size(), 5u);
  EXPECT_EQ(nal_type(first->unit[4]), 7) << "SPS first";
  VtDecoder decoder;
  std::vector<uint8_t> rgba;
  auto picture = vt_decode_frame(decoder, first->unit, rgba);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  ASSERT_EQ(*picture, (PictureSize{uint32_t(kWidth), uint32_t(kHeight)}));
  expect_near(&rgba[(10 * kWidth + 10) * 4], rgb_of(kBackground), 10, "background");
  expect_near(&rgba[((kTop + 20) * kWidth + 20) * 4], rgb_of(kSquare), 10, "square");

  // Keep the picture moving, ask for a key frame and keep every unit for ffprobe.
  std::vector<msg::H264Frame> stream{*first};
  for (int step = 1; step <= 12; ++step) {
    paint(step * 16);
    if (step == 6) key_frame_->store(true);
    auto unit = next<msg::H264Frame>();
    ASSERT_TRUE(unit.has_value()) << step;
    stream.push_back(*unit);
    ASSERT_TRUE(vt_decode_frame(decoder, unit->unit, rgba).has_value());
  }
  EXPECT_TRUE(test::wait_until([&] { return !key_frame_->load(); }, 5s));
  // On a loaded machine the requested key frame can trail the last paint.
  auto keys = std::ranges::count_if(stream, [](auto& u) { return u.key_frame; });
  for (int step = 13; step <= 24 && keys < 2; ++step) {
    paint(step * 16);
    auto unit = next<msg::H264Frame>();
    ASSERT_TRUE(unit.has_value()) << step;
    stream.push_back(*unit);
    ASSERT_TRUE(vt_decode_frame(decoder, unit->unit, rgba).has_value());
    keys += unit->key_frame ? 1 : 0;
  }
  EXPECT_GE(keys, 2) << "the requested key frame";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(status_.back(), "Video: H.264 x264 (Software) 640x480");
  }

  test::TempDir dir;
  const auto path = dir.path() / "session.h264";
  {
    std::ofstream f(path, std::ios::binary);
    for (auto& u : stream)
      f.write(reinterpret_cast<const char*>(u.unit.data()), std::streamsize(u.unit.size()));
  }
  test::Child probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                     "-of", "default=noprint_wrappers=1", path.string()});
  ASSERT_EQ(probe.wait_exit(30s), 0) << probe.output();
  EXPECT_NE(probe.output().find("codec_name=h264\nwidth=640\nheight=480"), std::string::npos)
      << probe.output();
}

TEST_F(VideoX11, NoH264SwitchSendsJpegAndClearsTheAllowedFlag) {
  start(true, VideoSettings{.no_h264 = true});
  auto full = next<msg::JpegFrame>();
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(allow_h264_->load());
  paint(300);
  EXPECT_TRUE(next<msg::DeltaFrame>().has_value());
  for (auto& m : picture_messages()) EXPECT_FALSE(std::holds_alternative<msg::H264Frame>(m));
}

}  // namespace
}  // namespace ze
