// Clipboard synchronisation across two private X displays: the host side is
// the input thread's clipboard on one, the viewer side the viewer's
// clipboard thread on the other, joined by queues that carry the encoded
// messages as the session would. Texts are set and read with xclip.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "host/input.h"
#include "support/support.h"
#include "support/xclip.h"
#include "viewer/clip.h"
#include "viewer/commands.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class TwoDisplayClipboard : public ::testing::Test {
 protected:
  test::Xvfb host_x_{"640x480x24"};
  test::Xvfb viewer_x_{"640x480x24"};
  test::TempConfig config_;
  test::XclipTexts clips_;

  InputThreadArgs host_;
  SharedStateRef viewer_;
  std::shared_ptr<SessionCommandQueue> viewer_commands_ = std::make_shared<SessionCommandQueue>();
  std::atomic<int> host_to_viewer_{0};
  std::atomic<int> viewer_to_host_{0};
  std::atomic<bool> stop_pumps_{false};
  std::vector<std::thread> threads_;

  // Start-up reads the "noclip" marker into clipboard_sync on both sides.
  void start() {
    setenv("QX_CONFIG", config_.str().c_str(), 1);
    bool sync = !marker_present("noclip");
    host_.input = std::make_shared<AsyncQueue<SessionMessage>>();
    host_.display = std::make_shared<SharedDisplayRect>();
    host_.outgoing = std::make_shared<EncodedQueue>();
    host_.stop = std::make_shared<std::atomic<bool>>(false);
    host_.shared = make_shared_state(SharedStateInit{.clipboard_sync = sync});
    viewer_ = make_shared_state(SharedStateInit{.clipboard_sync = sync});
    viewer_->session_commands.set(viewer_commands_);
    viewer_->connected = true;

    threads_.emplace_back([this] { run_input_thread(host_, nullptr, open_clipboard(host_x_.display())); });
    threads_.emplace_back([this] { run_viewer_clipboard(*viewer_, open_clipboard(viewer_x_.display())); });
    // Host -> viewer: what the viewer session does with a received text.
    threads_.emplace_back([this] {
      while (!stop_pumps_) {
        auto bytes = host_.outgoing->pop_for(20ms);
        if (!bytes) continue;
        auto m = decode_session_message(*bytes);
        if (auto* clip = m ? std::get_if<msg::ClipboardText>(&*m) : nullptr) {
          viewer_->clipboard_in.set(clip->text);
          ++host_to_viewer_;
        }
      }
    });
    // Viewer -> host: the relay loop hands the message to the input thread.
    threads_.emplace_back([this] {
      while (!stop_pumps_) {
        auto m = viewer_commands_->pop_for(20ms);
        if (!m) continue;
        ++viewer_to_host_;
        host_.input->push(std::move(*m));
      }
    });
  }

  void TearDown() override {
    if (host_.stop) host_.stop->store(true);
    if (viewer_) viewer_->connected = false;
    stop_pumps_ = true;
    for (auto& t : threads_) t.join();
    unsetenv("QX_CONFIG");
  }
};

TEST_F(TwoDisplayClipboard, TextsCrossBothWaysOnceAndOversizedOnesStay) {
  start();
  clips_.set(host_x_, "vom Host kopiert");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(clips_.arrives(viewer_x_, "vom Host kopiert", 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  clips_.set(viewer_x_, "vom Betrachter kopiert");
  ASSERT_TRUE(clips_.arrives(host_x_, "vom Betrachter kopiert", 3s));

  // A text over 256 KiB is not sent. Once the host's watch has read it, a
  // later text goes across, after where the big one would have gone.
  auto& big = clips_.set(host_x_, std::string(300 * 1024, 'g'));
  ASSERT_TRUE(clips_.handed_out(big, 1, 3s));
  clips_.set(host_x_, "danach kopiert");
  ASSERT_TRUE(clips_.arrives(viewer_x_, "danach kopiert", 3s));

  // Each text went across exactly once: nothing was echoed back, and the
  // big one never.
  EXPECT_EQ(host_to_viewer_.load(), 2);
  EXPECT_EQ(viewer_to_host_.load(), 1);
}

TEST_F(TwoDisplayClipboard, NoclipMarkerStopsBothDirections) {
  test::write_file(config_.path() / "noclip", "1");
  auto& on_viewer = clips_.set(viewer_x_, "bleibt beim Betrachter");
  start();
  auto& on_host = clips_.set(host_x_, "bleibt beim Host");
  // Each watch has read its text twice: what it sent after the first read
  // would have crossed by then.
  ASSERT_TRUE(clips_.handed_out(on_viewer, 2, 3s));
  ASSERT_TRUE(clips_.handed_out(on_host, 2, 3s));
  EXPECT_EQ(clips_.get(viewer_x_), "bleibt beim Betrachter");
  EXPECT_EQ(clips_.get(host_x_), "bleibt beim Host");
  EXPECT_EQ(host_to_viewer_.load(), 0);
  EXPECT_EQ(viewer_to_host_.load(), 0);
}

}  // namespace
}  // namespace ze
