// The meeting window's demo as a person uses it: a private X server, the
// window of `z-elmora --meetdemo N`, clicks and typing through xdotool, and
// the demo's log of what the window asked for.
#include <gtest/gtest.h>

#include "support/x11_desk.h"

// clang-format off
#include <X11/Xatom.h>
// clang-format on

namespace ze {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr std::uint32_t kScreenBlue = 0x2828d7;  // the shared screen's test picture
constexpr std::uint32_t kCard = 0x232731;        // the dark look's card colour, plain buttons

class MeetDemoE2e : public ::testing::Test {
 protected:
  // Starts the demo layout and waits for its window; false when it did not come.
  bool start(int layout, const std::string& lang = "de") {
    write_file(config.path() / "appearance.json", "{\"preset\": \"dunkel\", \"lang\": \"" + lang + "\"}");
    demo = std::make_unique<Child>(
        std::vector<std::string>{program_path().string(), "--meetdemo", std::to_string(layout)},
        std::map<std::string, std::string>{{"QX_CONFIG", config.str()},
                                           {"HOME", config.str()},
                                           {"DISPLAY", screen.display()},
                                           {"QX_RELAY", "ws://127.0.0.1:9/qx/ws"},
                                           {"QX_ALLOW_INSECURE_RELAY", "1"}});
    const bool up = wait_until(
        [&] {
          window = find_named(DefaultRootWindow(x.get()), "Z-Elmora Meet");
          // Drawn: the top bar's panel colour is on the screen.
          return window != 0 && colour_count(x.grab(), Box{0, 0, 1279, 799}, kPanel) > 5000;
        },
        40s);
    if (!up) return false;
    origin = origin_of(window);
    size = x.size_of(window);
    return true;
  }

  // A window of that title anywhere below the root (a window manager puts
  // its frames in between).
  ::Window find_named(::Window under, const std::string& title) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x.get(), under, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attrs{};
      if (XFetchName(x.get(), children[i], &name) && name) {
        if (title == name && XGetWindowAttributes(x.get(), children[i], &attrs) &&
            attrs.map_state == IsViewable)
          found = children[i];
        XFree(name);
      }
      if (!found) found = find_named(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  std::pair<int, int> origin_of(::Window w) {
    int ox = 0, oy = 0;
    ::Window child = 0;
    XTranslateCoordinates(x.get(), w, DefaultRootWindow(x.get()), 0, 0, &ox, &oy, &child);
    return {ox, oy};
  }

  // The window's _NET_WM_STATE holds the atom.
  bool has_state(::Window w, const char* state) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom wanted = XInternAtom(x.get(), state, False);
    bool found = false;
    if (XGetWindowProperty(x.get(), w, XInternAtom(x.get(), "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                           &type, &format, &n, &after, &data) == Success &&
        data) {
      const Atom* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) found |= atoms[i] == wanted;
      XFree(data);
    }
    return found;
  }

  std::string log() const { return read_file(config.path() / "meetdemo-aktionen.txt"); }
  bool logged(const std::string& line) {
    return wait_until([&] { return log().find(line + "\n") != std::string::npos; }, 20s);
  }

  // Screen point of the n-th toolbar button from the right (0 = leave).
  std::pair<int, int> toolbar_button(int n) const {
    return {origin.first + size.first - 12 - 15 - 35 * n, origin.second + 8 + 15};
  }

  // Boxes of accent-filled buttons inside the area, top to bottom.
  std::vector<Box> accent_buttons(const Picture& p, Box area) { return filled_buttons(p, area, kAccent, 40); }

  // Boxes of buttons filled with the colour inside the area, top to bottom.
  std::vector<Box> filled_buttons(const Picture& p, Box area, std::uint32_t colour, int min_run) {
    std::vector<Box> boxes;
    for (int y = area.y0; y <= area.y1; ++y) {
      for (Box run : colour_runs(p, y, colour, min_run, 200)) {
        if (run.x0 < area.x0 || run.x1 > area.x1) continue;
        auto joins = std::ranges::find_if(
            boxes, [&](const Box& b) { return b.y1 >= y - 14 && run.x0 <= b.x1 && run.x1 >= b.x0; });
        if (joins != boxes.end()) {
          joins->y1 = y;
          joins->x0 = std::min(joins->x0, run.x0);
          joins->x1 = std::max(joins->x1, run.x1);
        } else {
          boxes.push_back(run);
        }
      }
    }
    std::erase_if(boxes, [](const Box& b) { return b.y1 - b.y0 < 12; });
    return boxes;
  }

  Xvfb screen{"1280x800x24"};
  TempConfig config;
  XDisplay x{screen.display()};
  Desk desk{screen.display()};
  std::unique_ptr<Child> demo;
  ::Window window = 0;
  std::pair<int, int> origin, size;
};

TEST_F(MeetDemoE2e, ToolbarButtonsAskForMicrophoneCameraAndHand) {
  ASSERT_TRUE(start(1)) << (demo ? demo->output() : "");
  // Host, nobody shares: from the right leave, end, mute all, chat,
  // settings, hand, picture-in-picture, screen, camera, microphone.
  auto [mx, my] = toolbar_button(9);
  desk.click(mx, my);
  ASSERT_TRUE(logged("MuteMic muted=1")) << log();
  desk.click(mx, my);  // the demo carried it out: now it unmutes
  ASSERT_TRUE(logged("MuteMic muted=0")) << log();
  auto [hx, hy] = toolbar_button(5);
  desk.click(hx, hy);
  ASSERT_TRUE(logged("RaiseHand up=1")) << log();
  auto [cx, cy] = toolbar_button(8);
  desk.click(cx, cy);
  ASSERT_TRUE(logged("Camera on=0")) << log();
}

TEST_F(MeetDemoE2e, TypedChatLineWithUmlautsArrivesInTheChatLog) {
  // A German keyboard, as the person typing would have: the letters come
  // from their own keys, not from keys xdotool maps over while typing.
  desk.run({"/usr/bin/setxkbmap", "de"});
  ASSERT_TRUE(start(2)) << (demo ? demo->output() : "");
  // The send button is the accent disc at the bottom right; the field is
  // left of it.
  const Picture p = x.grab();
  const Box bottom{origin.first + size.first - 60, origin.second + size.second - 50,
                   origin.first + size.first - 1, origin.second + size.second - 1};
  long sx = 0, sy = 0, n = 0;
  for (int y = bottom.y0; y <= bottom.y1; ++y)
    for (int xx = bottom.x0; xx <= bottom.x1; ++xx)
      if (p.at(xx, y) == kAccent) sx += xx, sy += y, ++n;
  ASSERT_GT(n, 200) << "send button";
  const int send_x = static_cast<int>(sx / n), send_y = static_cast<int>(sy / n);
  // A row of the field above its text, so the hint does not cut the run.
  const auto fills = colour_runs(p, send_y - 10, kFieldFill, 60);
  ASSERT_FALSE(fills.empty()) << "chat field";
  const Box field = fills.back();
  ASSERT_LT(field.x1, send_x);
  // Typed once the caret shows, as a person would.
  auto caret_shown = [&] {
    const Picture now = x.grab();
    for (int y = send_y - 7; y <= send_y + 7; ++y)
      for (int xx = field.x0 + 6; xx <= field.x0 + 16; ++xx) {
        const std::uint32_t c = now.at(xx, y);
        if ((c >> 16) > 200 && ((c >> 8) & 0xff) > 200 && (c & 0xff) > 200) return true;
      }
    return false;
  };
  desk.click(field.cx(), send_y);
  ASSERT_TRUE(wait_until(caret_shown, 10s));
  desk.type("äöü ß");
  ASSERT_TRUE(logged("Typing typing=1")) << log();
  desk.hold("Return");
  ASSERT_TRUE(logged("Chat text=äöü ß")) << log();
  // Enter keeps the field: the next line goes out with Enter alone.
  desk.type("noch was");
  desk.hold("Return");
  ASSERT_TRUE(logged("Chat text=noch was")) << log();
  EXPECT_EQ(log().find("Typing typing=0"), std::string::npos) << log();
}

TEST_F(MeetDemoE2e, AdmitInThePeopleListLetsTheGuestIn) {
  ASSERT_TRUE(start(3)) << (demo ? demo->output() : "");
  const int side_w = std::clamp(static_cast<int>(0.45 * size.first), 220, 340);
  const Box side{origin.first + size.first - side_w, origin.second + 100, origin.first + size.first - 1,
                 origin.second + size.second - 1};
  const auto buttons = accent_buttons(x.grab(), side);
  // "Warteraum: an", then the guest's "Einlassen", then "Alle einlassen".
  ASSERT_GE(buttons.size(), 3u);
  desk.click(buttons[1].cx(), buttons[1].cy());
  ASSERT_TRUE(logged("Admit peer=90")) << log();
  EXPECT_EQ(log().find("AdmitAll"), std::string::npos) << log();
  // The guest is gone from the list, and with it its two buttons.
  EXPECT_TRUE(wait_until([&] { return accent_buttons(x.grab(), side).size() == 1; }, 10s));
}

TEST_F(MeetDemoE2e, HostButtonsOfAPersonRowMuteRemoveAndTakeControl) {
  ASSERT_TRUE(start(3)) << (demo ? demo->output() : "");
  const int side_w = std::clamp(static_cast<int>(0.45 * size.first), 220, 340);
  const Box side{origin.first + size.first - side_w, origin.second + 100, origin.first + size.first - 1,
                 origin.second + size.second - 1};
  // The plain buttons wear the card colour: the guest's "Ablehnen" first,
  // then the second person's row (the first is the own one, without
  // buttons): "Raus", "Stumm", "Steuern" from the left.
  std::vector<Box> plain = filled_buttons(x.grab(), side, kCard, 25);
  ASSERT_GE(plain.size(), 4u);
  std::vector<Box> row(plain.begin() + 1, plain.begin() + 4);
  for (const Box& b : row) EXPECT_NEAR(b.cy(), row[0].cy(), 3);
  std::ranges::sort(row, {}, &Box::x0);
  desk.click(row[1].cx(), row[1].cy());
  ASSERT_TRUE(logged("MuteOne peer=2")) << log();
  desk.click(row[0].cx(), row[0].cy());
  ASSERT_TRUE(logged("Kick peer=2")) << log();
  desk.click(row[2].cx(), row[2].cy());
  ASSERT_TRUE(logged("TakeControl number=497628420 name=Jonas")) << log();
}

TEST_F(MeetDemoE2e, WheelOverTheSharedScreenZoomsIn) {
  ASSERT_TRUE(start(4)) << (demo ? demo->output() : "");
  const Picture before = x.grab();
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < before.height; ++y)
    for (int xx = 0; xx < before.width; ++xx)
      if (before.at(xx, y) == kScreenBlue) sx += xx, sy += y, ++n;
  ASSERT_GT(n, 1000) << "the shared screen's picture";
  const int cx = static_cast<int>(sx / n), cy = static_cast<int>(sy / n);
  // Squares of the test picture along a row through the middle.
  auto squares = [&](const Picture& p) { return colour_runs(p, cy, kScreenBlue, 2).size(); };
  const std::size_t squares_before = squares(before);
  desk.run({"/usr/bin/xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "4"});
  ASSERT_TRUE(logged("zoom 1.2500")) << log();
  desk.run({"/usr/bin/xdotool", "click", "4", "click", "4"});
  ASSERT_TRUE(logged("zoom 1.9531")) << log();
  // Magnified: fewer, larger squares across the same row.
  EXPECT_TRUE(wait_until([&] { return squares(x.grab()) * 3 < squares_before * 2; }, 10s)) << squares_before;
}

TEST_F(MeetDemoE2e, PictureInPictureStaysOnTopAndAnswers) {
  Child wm({"/usr/bin/openbox"}, {{"DISPLAY", screen.display()}, {"HOME", config.str()}});
  ASSERT_TRUE(wait_until(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const bool up = XGetWindowProperty(x.get(), DefaultRootWindow(x.get()),
                                           XInternAtom(x.get(), "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                           False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
                        n == 1;
        if (data) XFree(data);
        return up;
      },
      20s))
      << wm.output();
  ASSERT_TRUE(start(4)) << (demo ? demo->output() : "");
  // Sharing as host: from the right leave, end, mute all, chat, settings,
  // hand, full screen, camera strip, picture-in-picture.
  auto [px, py] = toolbar_button(8);
  desk.click(px, py);
  ::Window pip = 0;
  ASSERT_TRUE(
      wait_until([&] { return (pip = find_named(DefaultRootWindow(x.get()), "Meeting")) != 0; }, 20s));
  EXPECT_TRUE(wait_until([&] { return has_state(pip, "_NET_WM_STATE_ABOVE"); }, 10s));
  EXPECT_FALSE(has_state(window, "_NET_WM_STATE_ABOVE"));
  // Its bar: microphone, camera, own tile, leave, centred at the bottom.
  const auto [ox, oy] = origin_of(pip);
  const auto [w, h] = x.size_of(pip);
  ASSERT_TRUE(wait_until(
      [&] {
        return colour_count(x.grab(), Box{ox, oy + h - 34, ox + w - 1, oy + h - 1}, kPanel) > 500;
      },
      10s));
  desk.click(ox + w / 2 - 64 + 13, oy + h - 17);
  ASSERT_TRUE(logged("MuteMic muted=1")) << log();
  desk.click(ox + w / 2 - 64 + 3 * 34 + 13, oy + h - 17);
  ASSERT_TRUE(logged("Leave")) << log();
}

}  // namespace
}  // namespace ze
