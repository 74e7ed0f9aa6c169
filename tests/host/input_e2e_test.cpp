// Remote input end to end: the stand-in relay, `z-elmora --headless` on a
// private 1920x1080 X server, and a viewer in this test that runs the
// handshake and sends sealed input records. What arrives is read back from
// the X server: pointer position, key presses in a window, held keys and
// buttons.

#include <gtest/gtest.h>

#include "channel/codec.h"
#include "channel/handshake.h"
#include "channel/relay_client.h"
#include "support/x11_keylog.h"
// Last: Xlib's macros clash with the names above.
#include <X11/keysym.h>
#undef Status

namespace ze::test {
namespace {

using namespace std::chrono_literals;

const char* const kPassword = "Winter2026";

class InputEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    probe_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(probe_, nullptr);
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    if (probe_) XCloseDisplay(probe_);
  }

  void connect() {
    std::map<std::string, std::string> env{{"QX_RELAY", relay_.url()},   {"QX_ALLOW_INSECURE_RELAY", "1"},
                                           {"QX_CONFIG", config_.str()}, {"HOME", config_.str()},
                                           {"QX_PASSWORD", kPassword},   {"QX_NOP2P", "1"},
                                           {"DISPLAY", xvfb_.display()}};
    host_ = std::make_unique<Child>(std::vector<std::string>{program_path().string(), "--headless"}, env);
    auto line = host_->wait_for_line([](const std::string& l) { return l.starts_with("ID "); }, 30s);
    ASSERT_TRUE(line) << host_->output();
    // "ID 123 456 789 | ...": the digits before the bar.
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

  unsigned buttons() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(probe_, DefaultRootWindow(probe_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  }
  bool key_down(KeySym sym) {
    KeyCode code = XKeysymToKeycode(probe_, sym);
    char keys[32];
    XQueryKeymap(probe_, keys);
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
  }
  std::string mouse_location() {
    Child where({"/usr/bin/xdotool", "getmouselocation"}, {{"DISPLAY", xvfb_.display()}});
    where.wait_exit(5s);
    return where.output();
  }

  Xvfb xvfb_{"1920x1080x24"};
  Display* probe_ = nullptr;
  TempDir dir_;
  TempConfig config_;
  RelayProcess relay_{dir_.path() / "ids.txt"};
  std::unique_ptr<Child> host_;
  std::unique_ptr<TestClient> viewer_;
  ViewerHandshake handshake_;
};

TEST_F(InputEndToEnd, PointerAndKeysReachTheHostsDesktop) {
  KeyLogWindow window(xvfb_.display());
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::PointerAbs{5000, 5000});
  EXPECT_TRUE(wait_until([&] { return mouse_location().starts_with("x:960 y:540 "); }, 10s, 100ms))
      << mouse_location() << host_->output();

  auto tap = [&](std::uint32_t code, bool special) {
    send(msg::Key{code, special, true});
    send(msg::Key{code, special, false});
  };
  tap(0xE4, false);                // ä
  tap(0xDF, false);                // ß
  send(msg::Key{20, true, true});  // Shift
  tap('a', false);
  send(msg::Key{20, true, false});
  tap(34, true);  // F5
  const std::vector<KeySym> want = {XK_adiaeresis, XK_ssharp, XK_Shift_L, XK_A, XK_F5};
  EXPECT_EQ(window.presses(want.size()), want) << host_->output();
}

TEST_F(InputEndToEnd, NothingStaysHeldAfterReleaseOrWhenTheViewerDrops) {
  ASSERT_NO_FATAL_FAILURE(connect());
  send(msg::Key{20, true, true});
  send(msg::MouseButton{0, true});
  ASSERT_TRUE(wait_until([&] { return key_down(XK_Shift_L) && buttons() == Button1Mask; }, 10s))
      << host_->output();
  send(msg::SpecialKey{6});
  EXPECT_TRUE(wait_until([&] { return !key_down(XK_Shift_L) && buttons() == 0; }, 10s)) << host_->output();

  send(msg::Key{21, true, true});
  send(msg::MouseButton{1, true});
  ASSERT_TRUE(wait_until([&] { return key_down(XK_Control_L) && buttons() == Button3Mask; }, 10s))
      << host_->output();
  viewer_.reset();  // the viewer's connection drops
  EXPECT_TRUE(wait_until([&] { return !key_down(XK_Control_L) && buttons() == 0; }, 15s)) << host_->output();
}

}  // namespace
}  // namespace ze::test
