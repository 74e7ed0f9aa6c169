// The session window as a person uses it: a host on one X screen, the
// window on another with a German keyboard, both through the stand-in
// relay. Clicks, typing, the keys menu, full screen, focus loss and a
// stalled host are checked on the host's screen, in its log and in the
// window's pixels.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/x11_desk.h"
#include "support/x11_keylog.h"

namespace ze {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The picture drawn in the window: where the host's magenta and green
// halves show.
std::optional<Box> picture_box(const Picture& p) {
  Box b{p.width, p.height, -1, -1};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, bl = c & 0xff;
      const bool magenta = r > 200 && g < 70 && bl > 200, green = r < 70 && g > 150 && bl < 70;
      if (!magenta && !green) continue;
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
      b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
    }
  if (b.x1 < 0) return std::nullopt;
  return b;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Host pointer position from `xdotool getmouselocation`.
std::pair<int, int> pointer_on(const std::string& display) {
  Child c({"/usr/bin/xdotool", "getmouselocation"}, {{"DISPLAY", display}});
  c.wait_exit(10s);
  int x = -1, y = -1;
  std::sscanf(c.output().c_str(), "x:%d y:%d", &x, &y);
  return {x, y};
}

// Fill of the toolbar's buttons ("dunkel": card) and the ground around the
// picture.
constexpr std::uint32_t kButtonFill = 0x232731;
constexpr std::uint32_t kGround = 0x121212;

// Pixels in the box that are not the ground (a bar drawn over it).
int not_ground(const Picture& p, Box b) {
  const int all = (b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
  return all - colour_count(p, b, kGround);
}

// Pixels in the box that are neither the host's magenta nor its green
// (a panel drawn over the picture).
int not_pattern(const Picture& p, Box b) {
  int n = 0;
  for (int y = b.y0; y <= b.y1; ++y)
    for (int x = b.x0; x <= b.x1; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, bl = c & 0xff;
      n += !((r > 200 && g < 70 && bl > 200) || (r < 70 && g > 150 && bl < 70));
    }
  return n;
}

// The last run of the colour in row y between x0 and x1 at least `min`
// long, as a box one row high.
std::optional<Box> last_run(const Picture& p, int y, int x0, int x1, std::uint32_t colour, int min) {
  std::optional<Box> found;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, p.width);
  for (int x = x0; x < x1;) {
    if (p.at(x, y) != colour) {
      ++x;
      continue;
    }
    const int start = x;
    while (x < x1 && p.at(x, y) == colour) ++x;
    if (x - start >= min) found = Box{start, y, x - 1, y};
  }
  return found;
}

class SessionWindowE2e : public TwoDesks {
 protected:
  std::string host_log() { return read_file(host_config.path() / "capture.log"); }
};

TEST_F(SessionWindowE2e, PointerKeysMenuFullScreenFocusAndStall) {
  XDisplay host_x(host_screen.display());
  host_x.paint_pattern();
  // The host sends pictures only while its screen changes: a blinking
  // square keeps them coming.
  std::atomic<bool> blinking{true};
  std::thread blink([&, display = host_screen.display()] {
    XDisplay d(display);
    for (unsigned i = 0; blinking.load(); ++i) {
      d.fill(1240, 680, 40, 40, i % 2 ? 0xffffff : 0x000000);
      std::this_thread::sleep_for(150ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag.store(false);
      t.join();
    }
  } stop_blink{blinking, blink};
  KeyLogWindow keylog(host_screen.display());
  const std::string id = start_headless_host();
  ASSERT_EQ(id.size(), 9u);
  Desk desk(viewer_screen.display());
  desk.run({"/usr/bin/setxkbmap", "-layout", "de"});
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  const ::Window session = connect_from_start_page(x, desk, id, *window);
  ASSERT_NE(session, 0u);
  std::optional<Box> pic;
  ASSERT_TRUE(wait_until([&] { return (pic = picture_box(x.grab(session))).has_value(); }, 30s));
  keep_shot(x.grab(session), "windowed");

  // A click at the picture's centre puts the host's pointer at its centre.
  desk.run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(session), std::to_string(pic->cx()),
            std::to_string(pic->cy()), "click", "1"});
  std::pair<int, int> at;
  EXPECT_TRUE(wait_until(
      [&] {
        at = pointer_on(host_screen.display());
        return std::abs(at.first - 640) <= 3 && std::abs(at.second - 360) <= 3;
      },
      10s))
      << at.first << "," << at.second;

  // Typed on the German layout, the characters arrive as such.
  desk.run({"/usr/bin/xdotool", "type", "--delay", "60", "a\u00e4 \u00df"});
  const auto presses = keylog.presses(4);
  EXPECT_EQ(presses, (std::vector<KeySym>{XK_a, XK_adiaeresis, XK_space, XK_ssharp}));

  // Ctrl+Alt+Del from the keys menu reaches the host as special key 1.
  const Picture bar = x.grab(session);
  const auto keys_button = last_run(bar, 9, 0, bar.width, kButtonFill, 40);
  ASSERT_TRUE(keys_button);
  desk.run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(session),
            std::to_string(keys_button->cx()), "18", "click", "1"});
  std::optional<Box> entry;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = x.grab(session);
        for (int y = 41; y < 200 && !entry; ++y)
          entry = last_run(p, y, keys_button->x0 - 10, keys_button->x0 + 400, kButtonFill, 60);
        return entry.has_value();
      },
      10s));
  keep_shot(x.grab(session), "keys_menu");
  desk.run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(session), std::to_string(entry->cx()),
            std::to_string(entry->y0 + 8), "click", "1"});
  EXPECT_TRUE(
      wait_until([&] { return host_log().find("Sondertaste 1 vom Viewer") != std::string::npos; }, 10s))
      << host_log();

  // F11 fills the screen and brings the floating bar, which hides after a
  // while and comes back when the pointer touches the top edge.
  desk.run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(session), std::to_string(pic->cx()),
            std::to_string(pic->cy())});
  desk.key("F11");
  const Box top_band{500, 4, 1100, 30};
  // The bar may come and go between two looks on a busy machine: seen once
  // is enough.
  bool bar_seen = false;
  EXPECT_TRUE(wait_until(
      [&] {
        const Picture p = x.grab(session);
        const auto drawn = picture_box(p);
        bar_seen = bar_seen || not_ground(p, top_band) > 2000;
        return p.width == 1600 && p.height == 1000 && drawn && drawn->x1 - drawn->x0 + 1 == 1600 && bar_seen;
      },
      10s))
      << x.size_of(session).first << "x" << x.size_of(session).second;
  keep_shot(x.grab(session), "full_screen");
  EXPECT_TRUE(wait_until([&] { return not_ground(x.grab(session), top_band) == 0; }, 10s));
  keep_shot(x.grab(session), "full_screen_bar_hidden");
  desk.run({"/usr/bin/xdotool", "mousemove", "800", "1"});
  EXPECT_TRUE(wait_until([&] { return not_ground(x.grab(session), top_band) > 2000; }, 10s));
  desk.key("F11");
  EXPECT_TRUE(wait_until([&] { return x.size_of(session) == std::make_pair(1280, 800); }, 10s));

  // Losing the focus while the click holds the input sends one release.
  const std::size_t released = count_of(host_log(), "Sondertaste 6 vom Viewer");
  desk.run({"/usr/bin/xdotool", "windowfocus", std::to_string(x.find("Z-Elmora", true))});
  EXPECT_TRUE(
      wait_until([&] { return count_of(host_log(), "Sondertaste 6 vom Viewer") == released + 1; }, 10s))
      << host_log();
  std::this_thread::sleep_for(100ms);
  const Picture unfocused = x.grab(session);  // a few frames later
  EXPECT_EQ(count_of(host_log(), "Sondertaste 6 vom Viewer"), released + 1);

  // A host that stops sending pictures: the stall panel shows after 4 s
  // and goes when pictures come again.
  const Box below_centre{440, 370, 840, 500};
  const auto stall_pixels = [&] { return not_pattern(x.grab(session), below_centre); };
  EXPECT_EQ(stall_pixels(), 0);
  host->signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return stall_pixels() > 5000; }, 15s));
  // The last picture came a moment before the stop, so the 4 s run from a
  // little earlier than `stopped`.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 3500ms);
  keep_shot(x.grab(session), "stalled");
  host->signal(SIGCONT);
  EXPECT_TRUE(wait_until([&] { return stall_pixels() == 0; }, 15s));
  (void)unfocused;
}

// German layout on both sides: what AltGr makes on the viewer's keyboard
// arrives as that character; the right Ctrl key gives the input back, and
// three quick presses end the session.
TEST_F(SessionWindowE2e, AltGrCharactersAndTheRightCtrlKey) {
  XDisplay host_x(host_screen.display());
  host_x.paint_pattern();
  Desk host_desk(host_screen.display());
  host_desk.run({"/usr/bin/setxkbmap", "-layout", "de"});
  KeyLogWindow keylog(host_screen.display());
  const std::string id = start_headless_host();
  ASSERT_EQ(id.size(), 9u);
  Desk desk(viewer_screen.display());
  desk.run({"/usr/bin/setxkbmap", "-layout", "de"});
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  const ::Window session = connect_from_start_page(x, desk, id, *window);
  ASSERT_NE(session, 0u);
  std::optional<Box> pic;
  ASSERT_TRUE(wait_until([&] { return (pic = picture_box(x.grab(session))).has_value(); }, 30s));
  desk.run({"/usr/bin/xdotool", "mousemove", "--window", std::to_string(session), std::to_string(pic->cx()),
            std::to_string(pic->cy()), "click", "1"});
  ASSERT_TRUE(wait_until([&] { return pointer_on(host_screen.display()).first > 600; }, 10s));

  // "@€[]{}\|~" as a German keyboard types them. Each is read on the host
  // before the next, while the key the host borrowed for it still has it.
  const std::pair<const char*, char32_t> typed[] = {{"q", U'@'},       {"e", U'\u20ac'}, {"8", U'['},
                                                    {"9", U']'},       {"7", U'{'},      {"0", U'}'},
                                                    {"ssharp", U'\\'}, {"less", U'|'},   {"plus", U'~'}};
  std::u32string arrived, expected;
  for (std::size_t i = 0; i < std::size(typed); ++i) {
    desk.run({"/usr/bin/xdotool", "key", std::string("ISO_Level3_Shift+") + typed[i].first});
    const auto presses = keylog.presses(i + 1);
    // A character without a legacy key symbol comes as its Unicode one.
    const KeySym sym = presses.size() > i ? presses[i] : NoSymbol;
    arrived.push_back(sym == XK_EuroSign ? U'\u20ac' : static_cast<char32_t>(sym & 0xffffff));
    expected.push_back(typed[i].second);
  }
  EXPECT_TRUE(arrived == expected) << std::string(arrived.begin(), arrived.end());

  // One press gives the input back.
  ASSERT_EQ(count_of(host_log(), "Sondertaste 6 vom Viewer"), 0u);
  desk.hold("Control_R");
  EXPECT_TRUE(wait_until([&] { return count_of(host_log(), "Sondertaste 6 vom Viewer") == 1; }, 10s))
      << host_log();
  // Three quick ones end the session: its window goes, the main window stays.
  desk.run({"/usr/bin/xdotool", "key", "--delay", "80", "Control_R", "Control_R", "Control_R"});
  EXPECT_TRUE(wait_until([&] { return x.find("Z-Elmora - Sitzung") == 0; }, 15s));
  EXPECT_NE(x.find("Z-Elmora", true), 0u);
  EXPECT_FALSE(window->wait_exit(1s).has_value());
}

}  // namespace
}  // namespace ze
