// Our clipboard owner and reader against xclip on a private Xvfb: texts in
// both directions, the targets we offer, large texts read incrementally and
// the failure without a display.

#include "platform/x11clip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class X11ClipTest : public ::testing::Test {
 protected:
  test::Xvfb xvfb_{"640x480x24"};
  test::TempDir dir_;

  std::map<std::string, std::string> env() const { return {{"DISPLAY", xvfb_.display()}}; }

  // xclip keeps serving the text in the foreground until it loses the selection.
  std::unique_ptr<test::Child> xclip_set(const std::string& text) {
    auto file = dir_.path() / "in.txt";
    test::write_file(file, text);
    return std::make_unique<test::Child>(
        std::vector<std::string>{"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file.string()},
        env());
  }

  std::string xclip_get(const std::string& target = "UTF8_STRING") {
    test::Child reader({"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", target}, env());
    reader.wait_exit(5s);
    return reader.output();
  }

  std::unique_ptr<Pasteboard> open() {
    auto board = open_x11_pasteboard(xvfb_.display());
    EXPECT_TRUE(board.has_value()) << board.error();
    return board ? std::move(*board) : nullptr;
  }
};

TEST_F(X11ClipTest, OtherProgramsPasteWhatWeWrote) {
  auto board = open();
  ASSERT_TRUE(board);
  const std::string text = "Grüße aus der Zwischenablage\nzweite Zeile";
  ASSERT_TRUE(board->write_text(text));
  EXPECT_EQ(xclip_get(), text);
  auto targets = xclip_get("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TARGETS"), std::string::npos) << targets;
  // Our own text is read back without a round trip through the server.
  auto own = board->read_text();
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(**own, text);
}

TEST_F(X11ClipTest, ReadsTextsOfOtherProgramsSmallAndLarge) {
  auto board = open();
  ASSERT_TRUE(board);
  auto empty = board->read_text();
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->has_value()) << "nobody owns the clipboard yet";

  // xclip hands texts above about 1 MB over in INCR chunks.
  std::string large(3'000'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string("ä ö ü €"), large}) {
    auto owner = xclip_set(text);
    std::optional<std::string> seen;
    test::wait_until(
        [&] {
          auto r = board->read_text();
          if (r && *r && **r == text) seen = **r;
          return seen.has_value();
        },
        5s, 100ms);
    ASSERT_TRUE(seen) << "text of " << text.size() << " bytes not read";
  }
}

TEST_F(X11ClipTest, TakingTheClipboardBackFromAnotherOwner) {
  auto board = open();
  ASSERT_TRUE(board);
  auto owner = xclip_set("von xclip");
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = board->read_text();
        return r && *r && **r == "von xclip";
      },
      5s, 100ms));
  ASSERT_TRUE(board->write_text("von uns"));
  EXPECT_EQ(xclip_get(), "von uns");
  EXPECT_TRUE(owner->wait_exit(5s).has_value()) << "xclip ends once it lost the selection";
}

TEST(X11ClipOpen, NoDisplayIsNoPasteboard) {
  auto board = open_x11_pasteboard(":9999");
  ASSERT_FALSE(board.has_value());
  EXPECT_EQ(board.error(), "no pasteboard");
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

TEST(X11ClipServerGone, CallsFailAndTheProcessGoesOn) {
  auto xvfb = std::make_unique<test::Xvfb>("640x480x24");
  auto board = open_x11_pasteboard(xvfb->display());
  ASSERT_TRUE(board.has_value());
  ASSERT_TRUE((*board)->write_text("vorher"));
  xvfb.reset();
  EXPECT_TRUE(test::wait_until([&] { return !(*board)->read_text().has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE((*board)->write_text("nachher"));
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

TEST_F(X11ClipTest, LastingOwnerKeepsTheTextAfterItsHandlesAreGone) {
  auto first = open_lasting_x11_pasteboard(xvfb_.display());
  auto second = open_lasting_x11_pasteboard(xvfb_.display());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->write_text("bleibt"));
  auto seen = (*second)->read_text();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ(**seen, "bleibt");
  first->reset();
  second->reset();
  EXPECT_EQ(xclip_get(), "bleibt");
}

TEST_F(X11ClipTest, ReadersOnSeveralThreadsAllGetTheText) {
  auto board = open();
  ASSERT_TRUE(board);
  auto owner = xclip_set("gemeinsam");
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = board->read_text();
        return r && *r && **r == "gemeinsam";
      },
      5s, 50ms));
  // Started together, their reads overlap; each must get the text.
  std::latch go(8);
  std::atomic<int> got{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      go.arrive_and_wait();
      auto r = board->read_text();
      if (r && *r && **r == "gemeinsam") ++got;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(got.load(), 8);
}

}  // namespace
}  // namespace ze
