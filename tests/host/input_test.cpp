// The host's input thread against a recording injector and a scripted
// clipboard: pointer arithmetic, button and key tables, the special-key
// answers, clipboard both ways, file messages handed on, and nothing left
// held when the viewer lets go or the session ends.

#include "host/input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "host/hostside.h"
#include "support/input_fakes.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(PointerAbsPosition, MapsTenThousandthsOntoTheDisplayWithoutClamping) {
  struct Case {
    DisplayRect rect;
    std::int32_t mx, my;
    std::int32_t x, y;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 5000, 5000, 960, 540},
      {{0, 0, 1440, 900}, 5000, 5000, 720, 450},
      {{-1920, 0, 1920, 1080}, 10000, 10000, 0, 1080},  // bottom-right corner point
      {{-1920, 0, 1920, 1080}, 12000, 0, 384, 0},       // onto the display to the right
      {{0, 0, 1920, 1080}, -1, 0, 0, 0},                // -1920/10000 truncates toward zero
      {{0, 0, 1920, 1080}, -10000, -5000, -1920, -540},
      {{100, 200, 3, 3}, 9999, 3334, 102, 201},
      // Products beyond 32 bits stay exact; the sum is then cut to 32 bits.
      {{0, 0, 4294967295u, 1}, 2147483647, 0, static_cast<std::int32_t>(922337203041232LL & 0xFFFFFFFF), 0},
  };
  for (const auto& c : cases) {
    auto [x, y] = pointer_abs_position(c.rect, c.mx, c.my);
    EXPECT_EQ(x, c.x) << c.mx << "/" << c.my << " on " << c.rect.x << "," << c.rect.width;
    EXPECT_EQ(y, c.y) << c.mx << "/" << c.my;
  }
}

TEST(InputTables, ButtonsSpecialKeysAndCharacters) {
  const std::pair<std::uint8_t, PointerButton> buttons[] = {
      {0, PointerButton::Left}, {1, PointerButton::Right},   {2, PointerButton::Middle},
      {3, PointerButton::Back}, {4, PointerButton::Forward}, {5, PointerButton::Left},
      {7, PointerButton::Left}, {255, PointerButton::Left},
  };
  for (auto [wire, button] : buttons) EXPECT_EQ(button_from_wire(wire), button) << int(wire);

  const std::pair<std::uint32_t, std::optional<NamedKey>> keys[] = {
      {0, std::nullopt},      {1, NamedKey::Backspace}, {2, NamedKey::Return},      {9, NamedKey::Delete},
      {14, NamedKey::Insert}, {15, NamedKey::Space},    {16, std::nullopt},         {19, std::nullopt},
      {20, NamedKey::Shift},  {21, NamedKey::Control},  {22, NamedKey::Alt},        {23, NamedKey::Super},
      {24, std::nullopt},     {29, std::nullopt},       {30, NamedKey::F1},         {34, NamedKey::F5},
      {41, NamedKey::F12},    {42, std::nullopt},       {0xFFFFFFFF, std::nullopt},
  };
  for (auto [code, key] : keys) EXPECT_EQ(special_key(code), key) << code;
  int valid = 0;
  for (const auto& entry : special_key_table) valid += entry.has_value();
  EXPECT_EQ(valid, 31);

  for (std::uint32_t code : {0x0u, 0x41u, 0xD7FFu, 0xE000u, 0x10FFFFu})
    EXPECT_TRUE(is_unicode_scalar(code)) << code;
  for (std::uint32_t code : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu})
    EXPECT_FALSE(is_unicode_scalar(code)) << code;
}

// Records every call as a short line.
struct InjectorLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool destroyed = false;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

const char* button_name(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return "left";
    case PointerButton::Right:
      return "right";
    case PointerButton::Middle:
      return "middle";
    case PointerButton::Back:
      return "back";
    case PointerButton::Forward:
      return "forward";
  }
  return "?";
}

class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InjectorLog> log) : log_(std::move(log)) {}
  ~RecordingInjector() override { log_->add("destroyed"); }
  Status move_to(std::int32_t x, std::int32_t y) override { return add(fmt("move", x, y)); }
  Status move_by(std::int32_t dx, std::int32_t dy) override { return add(fmt("rel", dx, dy)); }
  Status button(PointerButton b, bool pressed) override {
    return add(std::string("button ") + button_name(b) + (pressed ? " down" : " up"));
  }
  Status wheel(std::int32_t lines) override { return add("wheel " + std::to_string(lines)); }
  Status named_key(NamedKey key, bool pressed) override {
    return add("key " + std::to_string(static_cast<int>(key)) + (pressed ? " down" : " up"));
  }
  Status char_key(char32_t ch, bool pressed) override {
    return add("char " + std::to_string(static_cast<std::uint32_t>(ch)) + (pressed ? " down" : " up"));
  }

 private:
  static std::string fmt(const char* what, std::int32_t a, std::int32_t b) {
    return std::string(what) + " " + std::to_string(a) + "," + std::to_string(b);
  }
  Status add(std::string line) {
    log_->add(std::move(line));
    return {};
  }
  std::shared_ptr<InjectorLog> log_;
};

std::string key_line(NamedKey key, bool down) {
  return "key " + std::to_string(static_cast<int>(key)) + (down ? " down" : " up");
}

class InputThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { args_ = test::make_input_args(); }
  void TearDown() override { stop(); }

  void start(bool with_injector = true) {
    std::unique_ptr<InputInjector> injector;
    if (with_injector) injector = std::make_unique<RecordingInjector>(log_);
    thread_ = std::thread([this, injector = std::move(injector)]() mutable {
      run_input_thread(args_, std::move(injector),
                       open_clipboard(std::make_unique<test::FakePasteboard>(board_), steady_clock()));
    });
  }
  void stop() {
    args_.stop->store(true);
    if (thread_.joinable()) thread_.join();
  }
  void send(SessionMessage m) { args_.input->push(std::move(m)); }

  // Waits until the log holds `count` lines and returns them.
  std::vector<std::string> lines(std::size_t count) {
    std::vector<std::string> out;
    test::wait_until(
        [&] {
          auto more = log_->take();
          out.insert(out.end(), more.begin(), more.end());
          return out.size() >= count;
        },
        3s);
    return out;
  }

  std::optional<std::string> next_clipboard_sent(std::chrono::milliseconds timeout) {
    auto bytes = args_.outgoing->pop_for(timeout);
    if (!bytes) return std::nullopt;
    auto m = decode_session_message(*bytes);
    if (!m || !std::holds_alternative<msg::ClipboardText>(*m)) return "<other message>";
    return std::get<msg::ClipboardText>(*m).text;
  }

  InputThreadArgs args_;
  std::shared_ptr<InjectorLog> log_ = std::make_shared<InjectorLog>();
  std::shared_ptr<test::FakeClipboard> board_ = std::make_shared<test::FakeClipboard>();
  std::thread thread_;
};

TEST_F(InputThreadTest, PointerButtonsWheelAndKeysArePostedInOrder) {
  start();
  send(msg::PointerAbs{5000, 5000});
  auto first = lines(1);
  args_.display->set({-1920, 0, 1920, 1080});  // the capture thread switched displays
  send(msg::PointerAbs{10000, 10000});
  send(msg::PointerRel{-5, 7});
  send(msg::MouseButton{1, true});
  send(msg::MouseButton{1, false});
  send(msg::Wheel{3});
  send(msg::Wheel{-2});
  send(msg::Key{20, true, true});
  send(msg::Key{'a', false, true});
  send(msg::Key{'a', false, false});
  send(msg::Key{20, true, false});
  send(msg::Key{16, true, true});       // no special key: ignored
  send(msg::Key{0xD800, false, true});  // surrogate: ignored
  send(msg::Key{41, true, true});
  send(msg::Key{41, true, false});
  EXPECT_EQ(first, std::vector<std::string>{"move 960,540"});
  const std::vector<std::string> want = {
      "move 0,1080",
      "rel -5,7",
      "button right down",
      "button right up",
      "wheel 3",
      "wheel -2",
      key_line(NamedKey::Shift, true),
      "char 97 down",
      "char 97 up",
      key_line(NamedKey::Shift, false),
      key_line(NamedKey::F12, true),
      key_line(NamedKey::F12, false),
  };
  EXPECT_EQ(lines(want.size()), want);
}

TEST_F(InputThreadTest, ReleaseCommandLetsGoOfEverythingHeldAndOtherSpecialsOnlyAnswer) {
  start();
  send(msg::SpecialKey{1});  // Ctrl+Alt+Del: not offered here
  ASSERT_TRUE(test::wait_until(
      [&] { return args_.shared->host_status.get() == "Sondertaste: auf diesem System nicht unterstuetzt"; },
      3s));
  send(msg::Key{20, true, true});
  send(msg::Key{0xE4, false, true});  // ä
  send(msg::MouseButton{0, true});
  send(msg::MouseButton{2, true});
  send(msg::MouseButton{2, false});
  EXPECT_EQ(lines(5).size(), 5u);
  send(msg::SpecialKey{kSpecialRelease});
  auto released = lines(3);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released,
            (std::vector<std::string>{"button left up", "char 228 up", key_line(NamedKey::Shift, false)}));
  EXPECT_NE(args_.shared->host_status.get().find("losgelassen"), std::string::npos);
  // Nothing is held any more, so the end of the session releases nothing.
  stop();
  EXPECT_EQ(log_->take(), std::vector<std::string>{"destroyed"});
}

TEST_F(InputThreadTest, SessionEndReleasesHeldInputWhateverEndsIt) {
  for (bool by_closing : {false, true}) {
    SCOPED_TRACE(by_closing ? "input channel closed" : "stop flag");
    SetUp();
    log_->take();
    start();
    send(msg::Key{21, true, true});
    send(msg::MouseButton{0, true});
    EXPECT_EQ(lines(2).size(), 2u);
    if (by_closing) {
      args_.input->close();
      thread_.join();
    } else {
      stop();
    }
    auto end = log_->take();
    ASSERT_EQ(end.size(), 3u);
    EXPECT_EQ(end.back(), "destroyed");
    std::sort(end.begin(), end.end() - 1);
    EXPECT_EQ(end[0], "button left up");
    EXPECT_EQ(end[1], key_line(NamedKey::Control, false));
  }
}

TEST_F(InputThreadTest, ClipboardBothWaysFollowsTheSyncSwitch) {
  board_->set_text("schon da");
  start(/*with_injector=*/false);
  // The first poll is due at once and sends what is there.
  EXPECT_EQ(next_clipboard_sent(2s), "schon da");
  send(msg::ClipboardText{"vom Betrachter"});
  ASSERT_TRUE(
      test::wait_until([&] { return board_->written() == std::vector<std::string>{"vom Betrachter"}; }, 3s));
  // Written from the viewer: not sent back.
  EXPECT_EQ(next_clipboard_sent(1500ms), std::nullopt);

  args_.shared->clipboard_sync = false;
  send(msg::ClipboardText{"verworfen"});
  board_->set_text("lokal, aber aus");
  EXPECT_EQ(next_clipboard_sent(1500ms), std::nullopt);
  EXPECT_EQ(board_->written().size(), 1u);
  // Switched on again: only the next change goes out.
  args_.shared->clipboard_sync = true;
  EXPECT_EQ(next_clipboard_sent(1500ms), std::nullopt);
  board_->set_text("wieder an");
  EXPECT_EQ(next_clipboard_sent(2s), "wieder an");
}

TEST_F(InputThreadTest, ClosedOutgoingQueueEndsTheThread) {
  board_->set_text("geht nicht mehr raus");
  args_.outgoing->close();
  start();
  ASSERT_TRUE(test::wait_until([&] { return !lines(1).empty(); }, 3s));
  thread_.join();  // returns because the thread ended on its own
}

TEST_F(InputThreadTest, FileMessagesGoToTheSessionTransfers) {
  struct Record {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(s));
    }
    std::vector<std::string> get() {
      std::lock_guard lock(mutex);
      return calls;
    }
  };
  auto record = std::make_shared<Record>();
  HostTransferOps ops;
  ops.create = [record](SharedStateRef, HostTransferOps::Send send) {
    record->add("create");
    send(msg::FileAck{7, 0});
    // The thread only passes the handle around; any object stands in for it.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<Transfers>(owner, reinterpret_cast<Transfers*>(owner.get()));
  };
  ops.receive = [record](Transfers&, const SessionMessage& m) {
    record->add("receive " + std::to_string(session_message_tag(m)));
  };
  ops.finish = [record](Transfers&) { record->add("finish"); };
  ops.drop = [record](std::shared_ptr<Transfers>) { record->add("drop"); };
  args_.transfers = ops;
  args_.shared->transfer_rows.set({TransferRow{"alt"}});

  start(/*with_injector=*/false);
  send(msg::FileOffer{7, 3, "a.txt"});
  send(msg::FileData{7, 0, {1, 2, 3}});
  send(msg::FileEnd{7, true, ""});
  ASSERT_TRUE(test::wait_until([&] { return record->get().size() == 4; }, 3s));
  EXPECT_TRUE(args_.shared->transfer_rows.get().empty());
  EXPECT_NE(args_.shared->transfers.get(), nullptr);
  auto ack = args_.outgoing->pop_for(1s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(decode_session_message(*ack), SessionMessage(msg::FileAck{7, 0}));
  stop();
  EXPECT_EQ(record->get(),
            (std::vector<std::string>{"create", "receive 80", "receive 81", "receive 82", "finish", "drop"}));
  EXPECT_EQ(args_.shared->transfers.get(), nullptr);
}

TEST(SessionInputThread, RunsOnTheSessionsQueuesUntilItsStopFlag) {
  auto in = test::make_input_args();
  SessionThreadArgs session;
  session.input = in.input;
  session.display_rect = in.display;
  session.outgoing = in.outgoing;
  session.stop = in.stop;
  session.shared = in.shared;
  auto thread = start_session_input_thread(session, {});
  ASSERT_TRUE(thread) << thread.error();
  session.input->push(msg::SpecialKey{2});
  EXPECT_TRUE(test::wait_until(
      [&] { return in.shared->host_status.get() == "Sondertaste: auf diesem System nicht unterstuetzt"; },
      3s));
  // Once stopped the thread ends and can be joined; it has let go of its
  // share of the queues and takes no more messages.
  session.stop->store(true);
  thread->join();
  EXPECT_EQ(session.input.use_count(), 2);
  session.input->push(msg::SpecialKey{6});
  EXPECT_EQ(session.input->size(), 1u);
}

}  // namespace
}  // namespace ze
