// The clipboard watch over a scripted pasteboard and a manual clock: what a
// poll reports, what it remembers, echo suppression, the size limit and the
// failure report in debug.log.

#include "platform/clipwatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "support/input_fakes.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class ClipWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeClipboard> shared_board_ = std::make_shared<test::FakeClipboard>();
  test::FakeClipboard& board_ = *shared_board_;
  ManualClock clock_;
  ClipboardWatch watch_ = open_clipboard(std::make_unique<test::FakePasteboard>(shared_board_), clock_);

  // The next poll that is due.
  std::optional<std::string> poll_next() {
    clock_.advance(600ms);
    return poll_clipboard_text(watch_);
  }
};

TEST_F(ClipWatchTest, FirstPollIsDueAtOnceThenEvery600ms) {
  board_.text = "eins";
  EXPECT_EQ(poll_clipboard_text(watch_), "eins");
  board_.text = "zwei";
  clock_.advance(599ms);
  EXPECT_EQ(poll_clipboard_text(watch_), std::nullopt);
  clock_.advance(1ms);
  EXPECT_EQ(poll_clipboard_text(watch_), "zwei");
}

TEST_F(ClipWatchTest, OnlyNewNonEmptyTextsWithinTheLimitAreReported) {
  const std::string at_limit(kClipboardTextLimit, 'a');
  const std::string over_limit(kClipboardTextLimit + 1, 'b');
  struct Step {
    std::optional<std::string> clipboard;
    std::optional<std::string> reported;
  };
  const std::vector<Step> steps = {
      {std::nullopt, std::nullopt},  // no text at all
      {"", std::nullopt},            // empty is never sent
      {"hallo", "hallo"},            //
      {"hallo", std::nullopt},       // copied twice: sent once
      {at_limit, at_limit},          // exactly at the limit
      {over_limit, std::nullopt},    // one byte more: refused ...
      {at_limit, std::nullopt},      // ... and not remembered: the old text is still the last
      {"kurz", "kurz"},              //
      {over_limit, std::nullopt},    //
      {"kurz", std::nullopt},        // shortening back to the last text sends nothing
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    board_.text = steps[i].clipboard;
    EXPECT_EQ(poll_next(), steps[i].reported) << "step " << i;
  }
}

TEST_F(ClipWatchTest, TextWrittenFromThePeerIsNotSentBack) {
  set_clipboard_text(watch_, "vom Partner");
  EXPECT_EQ(board_.writes, std::vector<std::string>{"vom Partner"});
  EXPECT_EQ(poll_next(), std::nullopt);
  // The same text again is not written a second time.
  set_clipboard_text(watch_, "vom Partner");
  EXPECT_EQ(board_.writes.size(), 1u);
  // A local copy afterwards goes out as usual.
  board_.text = "lokal";
  EXPECT_EQ(poll_next(), "lokal");
}

TEST_F(ClipWatchTest, FailedReadIsNoChange) {
  board_.text = "da";
  board_.fail_reads = true;
  EXPECT_EQ(poll_next(), std::nullopt);
  board_.fail_reads = false;
  EXPECT_EQ(poll_next(), "da");
}

TEST_F(ClipWatchTest, FailedWriteIsLoggedAndTheOldContentGoesOutNext) {
  test::TempConfig config;
  setenv("QX_CONFIG", config.str().c_str(), 1);
  board_.text = "alt";
  board_.fail_writes = true;
  testing::internal::CaptureStdout();
  set_clipboard_text(watch_, "neu");
  auto printed = testing::internal::GetCapturedStdout();
  const std::string line = "Zwischenablage schreiben fehlgeschlagen: Besitz verweigert\n";
  EXPECT_EQ(printed, line);
  set_clipboard_text(watch_, "noch neuer");
  EXPECT_EQ(test::read_file(config.path() / "debug.log"), line + line);
  // The last text is the one we meant to write, so the unchanged clipboard
  // differs from it and is reported.
  EXPECT_EQ(poll_next(), "alt");
  unsetenv("QX_CONFIG");
}

TEST(ClipWatchWithoutPasteboard, ReadsNothingAndWritesNothing) {
  ManualClock clock;
  auto watch = open_clipboard(nullptr, clock);
  set_clipboard_text(watch, "x");
  EXPECT_EQ(watch.last_text, "x");
  EXPECT_EQ(poll_clipboard_text(watch), std::nullopt);
  // No display at all gives a watch without pasteboard.
  EXPECT_EQ(open_clipboard(":9999").pasteboard, nullptr);
}

}  // namespace
}  // namespace ze
