// Which recorded events one toolkit frame takes, so that a busy machine's
// batches of input lose no key, click or typed character.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/window.h"

namespace ze::platform {
namespace {

InputEvent press(int button) {
  return {.kind = InputKind::PointerButton, .button = button, .pressed = true};
}
InputEvent release(int button) {
  return {.kind = InputKind::PointerButton, .button = button, .pressed = false};
}
InputEvent key(int k, bool down) {
  return {.kind = InputKind::Key, .key = k, .pressed = down};
}
InputEvent text(char32_t c) {
  return {.kind = InputKind::Text, .codepoint = static_cast<unsigned>(c)};
}
InputEvent moved(double x, double y) {
  return {.kind = InputKind::PointerMoved, .x = x, .y = y};
}
InputEvent wheel() {
  return {.kind = InputKind::Wheel, .y = -1};
}

TEST(FrameEvents, AFrameStopsWhereTheToolkitWouldLoseInput) {
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    bool pressed_in_last_frame;
    std::size_t taken;
  } cases[] = {
      {"nothing", {}, false, 0},
      {"moves and wheel only", {moved(1, 1), wheel(), moved(2, 2)}, false, 3},
      {"a click alone", {moved(5, 5), press(0), release(0)}, false, 3},
      {"typing after a click waits for the click's frame",
       {press(0), release(0), key(65, true), text('a')},
       false,
       2},
      {"text straight after a press", {press(0), text('a')}, false, 1},
      {"a second click waits", {press(0), release(0), press(0), release(0)}, false, 2},
      {"a move after a press waits", {press(0), release(0), moved(9, 9)}, false, 2},
      {"after a press: typing, up to the next move",
       {key(65, true), text('a'), moved(9, 9), press(0)},
       true,
       2},
      {"after a press: no second press in the release's frame", {release(0), press(0), release(0)}, true, 1},
      {"after a press: a drag's moves wait a frame", {moved(9, 9), moved(10, 10), release(0)}, true, 0},
      {"a quick key tap is released a frame later", {key(65, true), text('a'), key(65, false)}, false, 2},
      {"a release of a key held since before stays", {key(65, false), key(66, true), text('b')}, false, 3},
      {"a tap of another key does not stop the frame early",
       {key(16, true), key(65, true), text('A'), key(65, false), key(16, false)},
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_for_one_frame(c.events, c.pressed_in_last_frame), c.taken);
  }
}

// Feeds the events to frames as the window does; returns the frames.
std::vector<std::vector<InputEvent>> frames_of(std::vector<InputEvent> left) {
  std::vector<std::vector<InputEvent>> frames;
  bool pressed = false;
  while (!left.empty()) {
    const std::size_t n = events_for_one_frame(left, pressed);
    std::vector<InputEvent> frame(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
    left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
    pressed = std::any_of(frame.begin(), frame.end(), [](const InputEvent& e) {
      return e.kind == InputKind::PointerButton && e.pressed;
    });
    frames.push_back(std::move(frame));
    if (frames.size() > 100) break;
  }
  return frames;
}

TEST(FrameEvents, ClicksAndTypingThatCameInOneBatchReachTheRightPlaces) {
  // Clicked into a field, typed "Hi", clicked a button elsewhere, pressed Enter.
  std::vector<InputEvent> batch = {moved(10, 10), press(0), release(0)};
  for (char32_t c : std::u32string(U"Hi")) {
    batch.push_back(key(static_cast<int>(c), true));
    batch.push_back(text(c));
    batch.push_back(key(static_cast<int>(c), false));
  }
  batch.insert(batch.end(), {moved(50, 80), press(0), release(0), key(257, true), key(257, false)});
  const auto frames = frames_of(batch);
  // Each event once, in order.
  std::vector<InputEvent> again;
  for (const auto& f : frames) again.insert(again.end(), f.begin(), f.end());
  ASSERT_EQ(again.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(again[i].kind, batch[i].kind) << i;
  // Where each frame leaves the pointer, whether it presses, what it types.
  struct Seen {
    double x = 0, y = 0;
    bool press = false;
    std::u32string typed;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  Seen now;
  for (const auto& f : frames) {
    now.press = false;
    now.typed.clear();
    for (const auto& e : f) {
      if (e.kind == InputKind::PointerMoved) now.x = e.x, now.y = e.y;
      if (e.kind == InputKind::PointerButton && e.pressed) now.press = true;
      if (e.kind == InputKind::Text) now.typed += static_cast<char32_t>(e.codepoint);
    }
    seen.push_back(now);
  }
  const std::vector<Seen> expected = {
      {10, 10, true, U""},    // the field is clicked
      {10, 10, false, U"H"},  // released where pressed; typing goes to it
      {10, 10, false, U"i"},  // the tapped H is released first
      {50, 80, true, U""},    // the button is pressed where the pointer went
      {50, 80, false, U""},   // and released there; Enter goes down
      {50, 80, false, U""},   // Enter comes up a frame later
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ze::platform
