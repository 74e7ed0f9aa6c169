// Clipboard synchronisation end to end: `z-elmora --headless` as the host on
// one private X display, the viewer's clipboard thread of this test on a
// second one, joined through the stand-in relay by a viewer that seals and
// opens the records. Texts are set and read with xclip on either side.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/shared.h"
#include "support/relay_viewer.h"
#include "support/xclip.h"
#include "viewer/clip.h"
#include "viewer/commands.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

class ClipboardEndToEnd : public testing::Test {
 protected:
  // Connects, then runs the viewer side: the clipboard thread on the viewer's
  // display, and a pump that carries its messages to the host and the
  // host's clipboard texts into clipboard_in.
  void start() {
    ASSERT_NO_FATAL_FAILURE(viewer_.connect(host_x_.display(), config_));
    shared_->session_commands.set(commands_);
    shared_->connected = true;
    threads_.emplace_back([this] { run_viewer_clipboard(*shared_, open_clipboard(viewer_x_.display())); });
    threads_.emplace_back([this] {
      while (shared_->connected) {
        while (auto m = commands_->try_pop()) viewer_.send(*m);
        auto in = viewer_.next_message(50ms);
        if (auto* clip = in ? std::get_if<msg::ClipboardText>(&*in) : nullptr) {
          ++from_host_;
          shared_->clipboard_in.set(clip->text);
        }
      }
    });
  }
  void TearDown() override {
    shared_->connected = false;
    for (auto& t : threads_) t.join();
    viewer_.drop();
  }

  Xvfb host_x_{"640x480x24"};
  Xvfb viewer_x_{"640x480x24"};
  TempConfig config_;
  XclipTexts clips_;
  RelayViewer viewer_;
  SharedStateRef shared_ = make_shared_state(SharedStateInit{});
  std::shared_ptr<SessionCommandQueue> commands_ = std::make_shared<SessionCommandQueue>();
  std::atomic<int> from_host_{0};
  std::vector<std::thread> threads_;
};

TEST_F(ClipboardEndToEnd, TextsCrossOnceEachWayAndOversizedOnesStay) {
  ASSERT_NO_FATAL_FAILURE(start());
  clips_.set(host_x_, "auf dem Host kopiert");
  EXPECT_TRUE(clips_.arrives(viewer_x_, "auf dem Host kopiert", 5s)) << viewer_.host_output();

  clips_.set(viewer_x_, "beim Betrachter kopiert");
  EXPECT_TRUE(clips_.arrives(host_x_, "beim Betrachter kopiert", 5s)) << viewer_.host_output();

  // Once the host has read the big text, a later one crosses, after where
  // the big one would have gone.
  auto& big = clips_.set(host_x_, std::string(300 * 1024, 'g'));
  ASSERT_TRUE(clips_.handed_out(big, 1, 5s)) << viewer_.host_output();
  clips_.set(host_x_, "danach kopiert");
  EXPECT_TRUE(clips_.arrives(viewer_x_, "danach kopiert", 5s)) << viewer_.host_output();
  EXPECT_EQ(from_host_.load(), 2) << "the viewer's text came back, or the oversized one went out";
}

TEST_F(ClipboardEndToEnd, NoclipOnTheHostStopsBothDirections) {
  write_file(config_.path() / "noclip", "1");
  ASSERT_NO_FATAL_FAILURE(start());
  auto& on_host = clips_.set(host_x_, "bleibt auf dem Host");
  auto& on_viewer = clips_.set(viewer_x_, "bleibt beim Betrachter");
  // Each side has read its text twice: what it sent after the first read
  // would have crossed by then.
  ASSERT_TRUE(clips_.handed_out(on_host, 2, 5s)) << viewer_.host_output();
  ASSERT_TRUE(clips_.handed_out(on_viewer, 2, 5s));
  EXPECT_EQ(clips_.get(viewer_x_), "bleibt beim Betrachter");
  EXPECT_EQ(clips_.get(host_x_), "bleibt auf dem Host");
  EXPECT_EQ(from_host_.load(), 0);
}

}  // namespace
}  // namespace ze::test
