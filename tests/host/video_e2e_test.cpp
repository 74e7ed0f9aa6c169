// The session's pictures end to end: the stand-in relay, `z-elmora
// --headless` on a private X server showing a moving square, and a viewer
// in this test that runs the handshake and opens the records.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>

#include "channel/codec.h"
#include "channel/handshake.h"
#include "channel/relay_client.h"
#include "host/h264mac.h"

// Last, and its macros that clash with the test framework undone.
#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace ze::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 480;
constexpr unsigned long kBackground = 0x204060, kSquare = 0xE0C020;
constexpr int kSide = 64, kTop = 100;
const char* const kPassword = "Sommer2026";

struct Rgb {
  int r, g, b;
};
Rgb rgb_of(unsigned long pixel) {
  return {int(pixel >> 16) & 255, int(pixel >> 8) & 255, int(pixel) & 255};
}

void expect_near(const uint8_t* px, Rgb want, int tolerance, const char* where) {
  EXPECT_NEAR(px[0], want.r, tolerance) << where;
  EXPECT_NEAR(px[1], want.g, tolerance) << where;
  EXPECT_NEAR(px[2], want.b, tolerance) << where;
}

std::vector<uint8_t> decode_jpeg(const msg::Bytes& jpeg, int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  tjhandle tj = tjInitDecompress();
  const int r = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  EXPECT_EQ(r, 0);
  return rgb;
}

class VideoEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    paint(0);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }

  void paint(int left) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, kBackground);
    XFillRectangle(dpy_, root, gc, 0, 0, kWidth, kHeight);
    XSetForeground(dpy_, gc, kSquare);
    XFillRectangle(dpy_, root, gc, left, kTop, kSide, kSide);
    XFreeGC(dpy_, gc);
    XSync(dpy_, 0);
  }

  // Starts the host, waits for its ID and runs the handshake with the password.
  void connect(std::map<std::string, std::string> extra_env = {}) {
    std::map<std::string, std::string> env{{"QX_RELAY", relay_.url()},   {"QX_ALLOW_INSECURE_RELAY", "1"},
                                           {"QX_CONFIG", config_.str()}, {"HOME", config_.str()},
                                           {"QX_PASSWORD", kPassword},   {"QX_NOP2P", "1"},
                                           {"DISPLAY", xvfb_.display()}};
    env.merge(extra_env);
    host_ = std::make_unique<Child>(std::vector<std::string>{program_path().string(), "--headless"}, env);
    auto line = host_->wait_for_line([](const std::string& l) { return l.starts_with("ID "); }, 30s);
    ASSERT_TRUE(line) << host_->output();
    // "ID 123 456 789 | status | session"
    const std::string id = line->substr(3, line->find(" |") - 3);

    viewer_ = std::make_unique<TestClient>();
    ASSERT_TRUE(viewer_->connect(relay_.url()));
    ASSERT_TRUE(viewer_->send_text(connect_message(id)));
    ASSERT_TRUE(viewer_->expect("paired")) << host_->output();
    auto hs = new_viewer_handshake(kPassword, "Testbetrachter");
    ASSERT_TRUE(hs);
    handshake_ = std::move(*hs);
    ASSERT_TRUE(viewer_->send_binary(viewer_hello(handshake_)));
    for (;;) {
      auto frame = next_binary();
      ASSERT_FALSE(frame.empty()) << host_->output();
      auto step = viewer_on_frame(handshake_, frame);
      ASSERT_TRUE(step) << step.error();
      if (step->kind == ViewerStep::send) ASSERT_TRUE(viewer_->send_binary(step->frame));
      if (step->kind == ViewerStep::connected) break;
    }
  }

  Bytes next_binary(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = viewer_->next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r || !r->message) return {};
      if (r->message->kind == WsKind::binary) return r->message->data;
    }
    return {};
  }

  void send(const SessionMessage& m) {
    std::lock_guard lock(handshake_.cipher->mutex);
    auto sealed = seal_record(*handshake_.cipher, encode_session_message(m));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(viewer_->send_binary(*sealed));
  }

  // The next picture message (JpegFrame, DeltaFrame or H264Frame).
  std::optional<SessionMessage> next_picture(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next_binary(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (frame.empty()) return std::nullopt;
      auto step = viewer_on_frame(handshake_, frame);
      if (!step || step->kind != ViewerStep::record || !step->opened) continue;
      auto m = decode_session_message(step->plaintext);
      if (!m) continue;
      if (std::holds_alternative<msg::JpegFrame>(*m) || std::holds_alternative<msg::DeltaFrame>(*m) ||
          std::holds_alternative<msg::H264Frame>(*m))
        return m;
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
  TempDir dir_;
  TempConfig config_;
  RelayProcess relay_{dir_.path() / "ids.txt"};
  std::unique_ptr<Child> host_;
  std::unique_ptr<TestClient> viewer_;
  ViewerHandshake handshake_;
};

TEST_F(VideoEndToEnd, WithoutH264AFullJpegFrameThenDeltaTilesThatMatchTheScreen) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto first = next_picture();
  ASSERT_TRUE(first) << host_->output();
  ASSERT_TRUE(std::holds_alternative<msg::JpegFrame>(*first)) << "the first picture is a full frame";
  const auto& full = std::get<msg::JpegFrame>(*first);
  ASSERT_EQ(full.width, uint32_t(kWidth));
  ASSERT_EQ(full.height, uint32_t(kHeight));
  auto screen = decode_jpeg(full.jpeg, kWidth, kHeight);
  expect_near(&screen[(10 * kWidth + 10) * 3], rgb_of(kBackground), 6, "background");
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kSquare), 6, "square");

  paint(256);
  auto delta = next_of<msg::DeltaFrame>();
  ASSERT_TRUE(delta) << host_->output();
  for (const auto& t : delta->tiles) {
    auto tile = decode_jpeg(t.jpeg, int(t.width), int(t.height));
    for (uint32_t y = 0; y < t.height; ++y)
      std::memcpy(&screen[((t.y + y) * kWidth + t.x) * 3], &tile[y * t.width * 3], t.width * 3);
  }
  expect_near(&screen[((kTop + 20) * kWidth + 20) * 3], rgb_of(kBackground), 6, "old square place");
  expect_near(&screen[((kTop + 20) * kWidth + 276) * 3], rgb_of(kSquare), 6, "new square place");
}

TEST_F(VideoEndToEnd, AllowedH264UnitsDecodeAndAKeyframeRequestYieldsAnIdr) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::AllowH264{true});
  auto first = next_of<msg::H264Frame>();
  ASSERT_TRUE(first) << host_->output();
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

  const auto path = dir_.path() / "session.h264";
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
    ASSERT_TRUE(m) << host_->output();
    EXPECT_FALSE(std::holds_alternative<msg::H264Frame>(*m));
  }
}

}  // namespace
}  // namespace ze::test
