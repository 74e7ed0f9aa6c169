// Clipboard synchronisation end to end: `z-elmora --headless` as the host on
// one private X display, the viewer's clipboard thread of this test on a
// second one, joined through the stand-in relay by a viewer that seals and
// opens the records. Texts are set and read with xclip on either side.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/shared.h"
#include "support/relay_viewer.h"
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

  void xclip_set(const Xvfb& x, const std::string& text) {
    auto file = files_.path() / ("clip" + std::to_string(owners_.size()));
    write_file(file, text);
    owners_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
        std::map<std::string, std::string>{{"DISPLAY", x.display()}}));
  }
  static std::string xclip_get(const Xvfb& x) {
    Child reader({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.display()}});
    reader.wait_exit(5s);
    return reader.output();
  }
  static bool arrives(const Xvfb& x, const std::string& text) {
    return wait_until([&] { return xclip_get(x) == text; }, 5s, 100ms);
  }

  Xvfb host_x_{"640x480x24"};
  Xvfb viewer_x_{"640x480x24"};
  TempDir files_;
  TempConfig config_;
  RelayViewer viewer_;
  SharedStateRef shared_ = make_shared_state(SharedStateInit{});
  std::shared_ptr<SessionCommandQueue> commands_ = std::make_shared<SessionCommandQueue>();
  std::atomic<int> from_host_{0};
  std::vector<std::unique_ptr<Child>> owners_;
  std::vector<std::thread> threads_;
};

TEST_F(ClipboardEndToEnd, TextsCrossOnceEachWayAndOversizedOnesStay) {
  ASSERT_NO_FATAL_FAILURE(start());
  xclip_set(host_x_, "auf dem Host kopiert");
  EXPECT_TRUE(arrives(viewer_x_, "auf dem Host kopiert")) << viewer_.host_output();

  xclip_set(viewer_x_, "beim Betrachter kopiert");
  EXPECT_TRUE(arrives(host_x_, "beim Betrachter kopiert")) << viewer_.host_output();

  xclip_set(host_x_, std::string(300 * 1024, 'g'));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(xclip_get(viewer_x_), "beim Betrachter kopiert");
  EXPECT_EQ(from_host_.load(), 1) << "the viewer's text came back, or the oversized one went out";
}

TEST_F(ClipboardEndToEnd, NoclipOnTheHostStopsBothDirections) {
  write_file(config_.path() / "noclip", "1");
  ASSERT_NO_FATAL_FAILURE(start());
  xclip_set(host_x_, "bleibt auf dem Host");
  xclip_set(viewer_x_, "bleibt beim Betrachter");
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(xclip_get(viewer_x_), "bleibt beim Betrachter");
  EXPECT_EQ(xclip_get(host_x_), "bleibt auf dem Host");
  EXPECT_EQ(from_host_.load(), 0);
}

}  // namespace
}  // namespace ze::test
