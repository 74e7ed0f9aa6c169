// The viewer's clipboard thread over a scripted pasteboard: received texts
// are written, local ones sent through the session, both only while
// synchronisation is on, and the thread ends with the connection.

#include "viewer/clip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/input_fakes.h"
#include "support/support.h"
#include "viewer/commands.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class ViewerClipTest : public ::testing::Test {
 protected:
  SharedStateRef shared_ = make_shared_state(SharedStateInit{});
  std::shared_ptr<SessionCommandQueue> sent_ = std::make_shared<SessionCommandQueue>();
  std::shared_ptr<test::FakeClipboard> board_ = std::make_shared<test::FakeClipboard>();
  std::thread thread_;

  void start() {
    shared_->session_commands.set(sent_);
    shared_->connected = true;
    thread_ = std::thread([this] {
      run_viewer_clipboard(*shared_,
                           open_clipboard(std::make_unique<test::FakePasteboard>(board_), steady_clock()));
    });
  }
  void TearDown() override {
    shared_->connected = false;
    if (thread_.joinable()) thread_.join();
  }
  void set_local(std::string text) { board_->set_text(std::move(text)); }
  std::vector<std::string> writes() { return board_->written(); }
  std::optional<std::string> next_sent(std::chrono::milliseconds timeout) {
    auto m = sent_->pop_for(timeout);
    if (!m) return std::nullopt;
    auto* clip = std::get_if<msg::ClipboardText>(&*m);
    return clip ? clip->text : "<other message>";
  }
};

TEST_F(ViewerClipTest, CurrentTextGoesOutAtOnceAndReceivedTextsAreNotEchoed) {
  set_local("beim Verbinden da");
  start();
  EXPECT_EQ(next_sent(1s), "beim Verbinden da");
  shared_->clipboard_in.set("vom Host");
  ASSERT_TRUE(test::wait_until([&] { return writes() == std::vector<std::string>{"vom Host"}; }, 2s));
  EXPECT_FALSE(shared_->clipboard_in.get().has_value());
  EXPECT_EQ(next_sent(1500ms), std::nullopt);
}

TEST_F(ViewerClipTest, SyncOffDropsBothDirectionsAndTheSwitchBackSendsOnlyNewTexts) {
  shared_->clipboard_sync = false;
  set_local("schon da");
  start();
  shared_->clipboard_in.set("verworfen");
  ASSERT_TRUE(test::wait_until([&] { return !shared_->clipboard_in.get().has_value(); }, 2s));
  EXPECT_EQ(next_sent(1s), std::nullopt);
  EXPECT_TRUE(writes().empty());
  shared_->clipboard_sync = true;
  EXPECT_EQ(next_sent(1s), std::nullopt);
  set_local("neu");
  EXPECT_EQ(next_sent(2s), "neu");
}

TEST_F(ViewerClipTest, EndsWithTheConnectionOrAtOnceWithoutPasteboard) {
  start();
  shared_->connected = false;
  auto t0 = std::chrono::steady_clock::now();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  shared_->connected = true;
  ManualClock clock;
  run_viewer_clipboard(*shared_, open_clipboard(nullptr, clock));  // returns although still connected
}

}  // namespace
}  // namespace ze
