#pragma once
// Two private X screens for tests that use the program's windows as a
// person does: a host on one screen, the window on the other, both through
// the stand-in relay; pixels are read back from the screens and input is
// typed and clicked with xdotool. Include after gtest (Xlib's macros clash
// with it).

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_client.h"
#include "support/support.h"

// X11 last: its macros clash with the test framework.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace ze::test {

using namespace std::chrono_literals;

// Colours of the "dunkel" look.
constexpr std::uint32_t kAccent = 0x3d8eff;
constexpr std::uint32_t kFieldFill = 0x15181f;
constexpr std::uint32_t kPanel = 0x1b1e26;

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// RGB pixels of a window or the whole screen.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

// Saves the picture as a PPM file in $ZE_SHOTS, for looking at it.
inline void keep_shot(const Picture& p, const std::string& name) {
  const char* dir = std::getenv("ZE_SHOTS");
  if (!dir) return;
  std::ofstream f(std::filesystem::path(dir) / (name + ".ppm"), std::ios::binary);
  f << "P6\n" << p.width << " " << p.height << "\n255\n";
  for (std::uint32_t c : p.rgb)
    f.put(static_cast<char>(c >> 16)).put(static_cast<char>(c >> 8)).put(static_cast<char>(c));
}

class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    // A window that goes away while the test looks at it (a closing session
    // window) is a failed request, not a reason for Xlib to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* get() const { return dpy_; }

  Picture grab(::Window w = 0) {
    if (!w) w = DefaultRootWindow(dpy_);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    Picture p;
    XImage* img = XGetImage(dpy_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!img) return p;
    p.width = attrs.width;
    p.height = attrs.height;
    p.rgb.resize(static_cast<size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        p.rgb[static_cast<size_t>(y) * p.width + x] = XGetPixel(img, x, y) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  std::pair<int, int> size_of(::Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    return {attrs.width, attrs.height};
  }

  // A mapped top-level window whose title starts with the text (or is
  // the text), or 0.
  ::Window find(const std::string& prefix, bool exact = false) {
    ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs{};
        if (XFetchName(dpy_, children[i], &name) && name) {
          if ((exact ? std::string(name) == prefix : std::string(name).starts_with(prefix)) &&
              XGetWindowAttributes(dpy_, children[i], &attrs) && attrs.map_state == IsViewable)
            found = children[i];
          XFree(name);
        }
      }
      XFree(children);
    }
    return found;
  }

  // What the window manager's close button would send.
  void request_close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  void fill(int x, int y, int w, int h, std::uint32_t colour) {
    ::Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, colour);
    XFillRectangle(dpy_, root, gc, x, y, w, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  // Two halves on the root window: magenta left, green right.
  void paint_pattern() {
    const int screen = DefaultScreen(dpy_);
    const int w = DisplayWidth(dpy_, screen), h = DisplayHeight(dpy_, screen);
    ::Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, 0xff00ff);
    XFillRectangle(dpy_, root, gc, 0, 0, w / 2, h);
    XSetForeground(dpy_, gc, 0x00c800);
    XFillRectangle(dpy_, root, gc, w / 2, 0, w - w / 2, h);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// The runs of the colour along row y, left to right, each min_len to
// max_len pixels long.
inline std::vector<Box> colour_runs(const Picture& p, int y, std::uint32_t colour, int min_len = 1,
                                    int max_len = INT_MAX) {
  std::vector<Box> found;
  for (int x = 0; x < p.width;) {
    if (p.at(x, y) != colour) {
      ++x;
      continue;
    }
    const int start = x;
    while (x < p.width && p.at(x, y) == colour) ++x;
    if (x - start >= min_len && x - start <= max_len) found.push_back(Box{start, y, x - 1, y});
  }
  return found;
}

// The button filled with the colour: rows whose longest run of it is
// between the widths given.
// Pixels inside `except` are not looked at.
std::optional<Box> find_button(const Picture& p, std::uint32_t colour, std::optional<Box> except = {},
                               int min_w = 100, int max_w = 330) {
  Box box{p.width, p.height, -1, -1};
  auto skip = [&](int x, int y) {
    return except && x >= except->x0 && x <= except->x1 && y >= except->y0 && y <= except->y1;
  };
  for (int y = 0; y < p.height; ++y) {
    int best = 0, best_start = 0;
    for (int x = 0; x < p.width;) {
      if (p.at(x, y) != colour || skip(x, y)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < p.width && p.at(x, y) == colour && !skip(x, y)) ++x;
      if (x - start > best) best = x - start, best_start = start;
    }
    if (best < min_w || best > max_w) continue;
    box.x0 = std::min(box.x0, best_start);
    box.x1 = std::max(box.x1, best_start + best - 1);
    box.y0 = std::min(box.y0, y);
    box.y1 = std::max(box.y1, y);
  }
  if (box.y1 - box.y0 < 15) return std::nullopt;
  return box;
}

// Every button filled with the colour, each as its own box (rows of its
// label break the runs, so rows a little apart still join).
std::vector<Box> find_buttons(const Picture& p, std::uint32_t colour) {
  std::vector<Box> boxes;
  for (int y = 0; y < p.height; ++y) {
    for (const Box& run : colour_runs(p, y, colour, 100, 330)) {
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
  std::erase_if(boxes, [](const Box& b) { return b.y1 - b.y0 < 15; });
  return boxes;
}

// How many pixels inside the box have the colour.
int colour_count(const Picture& p, Box box, std::uint32_t colour) {
  int n = 0;
  for (int y = box.y0; y <= box.y1 && y < p.height; ++y)
    for (int x = box.x0; x <= box.x1 && x < p.width; ++x) n += p.at(x, y) == colour;
  return n;
}

// Vertical runs of the fill colour straight above a point, nearest first.
std::vector<Box> fields_above(const Picture& p, int x, int y, std::uint32_t fill) {
  std::vector<Box> out;
  int run_end = -1;
  for (int yy = y; yy >= 0; --yy) {
    const bool in = p.at(x, yy) == fill;
    if (in && run_end < 0) run_end = yy;
    if (!in && run_end >= 0) {
      if (run_end - yy >= 16) out.push_back(Box{x, yy + 1, x, run_end});
      run_end = -1;
    }
  }
  return out;
}

class Desk {
 public:
  explicit Desk(std::string display) : display_(std::move(display)) {}
  void run(std::vector<std::string> args) {
    Child c(args, {{"DISPLAY", display_}});
    EXPECT_EQ(c.wait_exit(20s), 0) << c.output();
  }
  void click(int x, int y) {
    run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }
  void type(const std::string& text) { run({"/usr/bin/xdotool", "type", "--delay", "40", text}); }
  void key(const std::string& name) { run({"/usr/bin/xdotool", "key", name}); }
  // Held across a frame: the toolkit reads keys once per frame and misses
  // a press that is released before it looks.
  void hold(const std::string& name) {
    run({"/usr/bin/xdotool", "keydown", name, "sleep", "0.3", "keyup", name});
  }

 private:
  std::string display_;
};

// Share of the picture's pixels near magenta and near green, and the mean
// x of each.
struct PatternSeen {
  double magenta = 0, green = 0, magenta_x = 0, green_x = 0;
};
PatternSeen pattern_in(const Picture& p) {
  PatternSeen s;
  double mx = 0, gx = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      if (r > 200 && g < 70 && b > 200) s.magenta += 1, mx += x;
      if (r < 70 && g > 150 && b < 70) s.green += 1, gx += x;
    }
  if (s.magenta > 0) s.magenta_x = mx / s.magenta;
  if (s.green > 0) s.green_x = gx / s.green;
  const double all = static_cast<double>(p.width) * p.height;
  s.magenta /= all;
  s.green /= all;
  return s;
}

class TwoDesks : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const test::TempConfig& dir, const std::string& display,
                                         std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"QX_CONFIG", dir.str()},  {"HOME", dir.str()},
                                         {"QX_RELAY", relay.url()}, {"QX_ALLOW_INSECURE_RELAY", "1"},
                                         {"QX_NOP2P", "1"},         {"QX_AUTOCONFIRM", "\x01unset"},
                                         {"DISPLAY", display}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // `z-elmora --headless` on the host screen; returns its ID as digits.
  std::string start_headless_host(std::map<std::string, std::string> extra = {}) {
    extra["QX_PASSWORD"] = "geheim12";
    host = std::make_unique<Child>(std::vector<std::string>{test::program_path().string(), "--headless"},
                                   env(host_config, host_screen.display(), extra));
    auto line = host->wait_for_line(
        [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
        30s);
    EXPECT_TRUE(line) << host->output();
    if (!line) return "";
    std::string id;
    for (char c : line->substr(3, 11))
      if (c != ' ') id.push_back(c);
    return id;
  }

  // The headless host on a screen painted magenta left, green right.
  std::string start_pattern_host() {
    XDisplay(host_screen.display()).paint_pattern();
    return start_headless_host();
  }

  // The window on the viewer's screen, its start page drawn.
  std::unique_ptr<Child> start_window(const test::TempConfig& dir, const std::string& display,
                                      std::map<std::string, std::string> extra = {}) {
    test::write_file(dir.path() / "appearance.json", "{\"preset\": \"dunkel\"}");
    auto child = std::make_unique<Child>(std::vector<std::string>{test::program_path().string()},
                                         env(dir, display, extra));
    XDisplay x(display);
    EXPECT_TRUE(test::wait_until([&] { return find_button(x.grab(), kAccent).has_value(); }, 40s))
        << child->output();
    return child;
  }

  // Types the ID and password into the start page and connects; returns
  // the session window once it is mapped (0 when it did not come).
  ::Window connect_from_start_page(XDisplay& x, Desk& desk, const std::string& id, Child& window) {
    const Picture start = x.grab();
    const auto connect = find_button(start, kAccent);
    EXPECT_TRUE(connect);
    if (!connect) return 0;
    const auto fields = fields_above(start, connect->x0 + 3, connect->y0 - 2, kFieldFill);
    EXPECT_GE(fields.size(), 2u) << "password and partner fields above the connect button";
    if (fields.size() < 2) return 0;
    desk.click(fields[1].cx(), fields[1].cy());
    desk.type(id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
    desk.click(fields[0].cx(), fields[0].cy());
    desk.type("geheim12");
    desk.click(connect->cx(), connect->cy());
    ::Window session = 0;
    EXPECT_TRUE(wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
        << window.output() << (host ? host->output() : "");
    return session;
  }

  test::Xvfb host_screen{"1280x720x24"};
  test::Xvfb viewer_screen{"1600x1000x24"};
  test::TempConfig relay_dir, host_config, viewer_config;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
};

}  // namespace ze::test
