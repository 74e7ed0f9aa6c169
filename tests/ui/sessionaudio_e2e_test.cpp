// The session window's microphone and sound buttons with real session
// audio: a headless host sends its test tone, the window's side has a tone
// of its own that leaves only once the microphone button turned it on.
#include <gtest/gtest.h>

#include <thread>

#include "audio/wav_check.h"
#include "support/pulse.h"
#include "support/x11_desk.h"

namespace ze {
namespace {

using namespace test;

constexpr std::uint32_t kButtonFill = 0x232731;  // "dunkel": card

// The icons drawn between x0 and x1 of the bar (separators of one column
// left out), left to right.
std::vector<Box> icons_between(const Picture& p, int x0, int x1) {
  const std::uint32_t ground = p.at(x1, 4);
  std::vector<Box> icons;
  std::optional<Box> open;
  for (int x = x0; x <= x1; ++x) {
    bool drawn = false;
    for (int y = 8; y <= 28 && !drawn; ++y) drawn = p.at(x, y) != ground;
    if (drawn && !open) open = Box{x, 8, x, 28};
    if (drawn) open->x1 = x;
    if ((!drawn || x == x1) && open) {
      if (open->x1 - open->x0 >= 5) icons.push_back(*open);
      open.reset();
    }
  }
  return icons;
}

bool same_pixels(const Picture& a, const Picture& b, Box box) {
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x)
      if (a.at(x, y) != b.at(x, y)) return false;
  return true;
}

std::vector<std::int16_t> samples_of(const fs::path& dump) {
  return wav_samples(read_file(dump));
}

class SessionAudioWindow : public TwoDesks {};

TEST_F(SessionAudioWindow, TheMicrophoneButtonSendsAndTheSoundButtonSwitches) {
  PulseServer pulse;
  const auto host_dump = host_config.path() / "vom-fenster.wav";
  const auto window_dump = viewer_config.path() / "vom-host.wav";
  auto host_env = pulse.env();
  host_env.merge(std::map<std::string, std::string>{
      {"QX_AUDIO_MIC", "1"}, {"QX_AUDIO_TONE", "1"}, {"QX_AUDIO_DUMP", host_dump.string()}});
  XDisplay(host_screen.display()).paint_pattern();
  const std::string id = start_headless_host(host_env);
  ASSERT_EQ(id.size(), 9u);
  auto window_env = pulse.env();
  window_env.merge(std::map<std::string, std::string>{
      {"QX_AUDIO_MIC", "\x01unset"}, {"QX_AUDIO_TONE", "1"}, {"QX_AUDIO_DUMP", window_dump.string()}});
  auto window = start_window(viewer_config, viewer_screen.display(), window_env);
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());
  const ::Window session = connect_from_start_page(x, desk, id, *window);
  ASSERT_NE(session, 0u);

  // The host's tone arrives while the window's microphone is off.
  ASSERT_TRUE(wait_until([&] { return samples_of(window_dump).size() >= 24000; }, 60s)) << window->output();
  EXPECT_NEAR(dominant_frequency(samples_of(window_dump), 24000), 440, 5);
  EXPECT_TRUE(samples_of(host_dump).empty()) << "the window sent sound with its microphone off";

  // The two icons right before "Dateien" (which "Tasten senden" follows),
  // once the bar is drawn.
  Picture before;
  std::vector<Box> buttons;
  ASSERT_TRUE(wait_until(
      [&] {
        before = x.grab(session);
        buttons = colour_runs(before, 9, kButtonFill, 40);
        return buttons.size() >= 2;
      },
      20s));
  keep_shot(before, "session_audio_off");
  const Box files = buttons[buttons.size() - 2];
  auto icons = icons_between(before, std::max(0, files.x0 - 110), files.x0 - 4);
  ASSERT_GE(icons.size(), 2u) << "microphone and sound";
  icons.erase(icons.begin(), icons.end() - 2);
  const std::string win = std::to_string(session);
  auto click = [&](const Box& b) {
    // Move, press and release each get a frame of their own.
    desk.run({"/usr/bin/xdotool", "mousemove", "--window", win, std::to_string(b.cx()),
              std::to_string(b.cy()), "sleep", "0.1", "mousedown", "1", "sleep", "0.1", "mouseup", "1"});
  };
  // The pointer leaves the bar, so no hover colour hides the button's state.
  auto away = [&] { desk.run({"/usr/bin/xdotool", "mousemove", "--window", win, "1250", "18"}); };

  click(icons[0]);
  ASSERT_TRUE(wait_until([&] { return samples_of(host_dump).size() >= 24000; }, 60s)) << host->output();
  EXPECT_NEAR(dominant_frequency(samples_of(host_dump), 24000), 440, 5);
  away();
  EXPECT_TRUE(wait_until([&] { return !same_pixels(before, x.grab(session), icons[0]); }, 10s))
      << "the microphone button shows it is on";

  const Picture mic_on = x.grab(session);
  click(icons[1]);
  std::this_thread::sleep_for(100ms);  // the click's frames
  away();
  EXPECT_TRUE(wait_until([&] { return !same_pixels(mic_on, x.grab(session), icons[1]); }, 10s))
      << "the sound button shows it is on";
  keep_shot(x.grab(session), "session_audio_on");

  // Turned off again, the microphone stops: the host's dump stops growing.
  const Picture both_on = x.grab(session);
  click(icons[0]);
  std::this_thread::sleep_for(100ms);
  away();
  EXPECT_TRUE(wait_until([&] { return !same_pixels(both_on, x.grab(session), icons[0]); }, 10s));
  keep_shot(x.grab(session), "session_audio_mic_off");
  EXPECT_TRUE(wait_until(
      [&] {
        const std::size_t now = samples_of(host_dump).size();
        std::this_thread::sleep_for(100ms);
        return samples_of(host_dump).size() == now;
      },
      10s));
}

}  // namespace
}  // namespace ze
