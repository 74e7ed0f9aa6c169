// The main window as a person uses it, on private X servers and driven with
// xdotool: the stand-in relay, a host on a second X server, and the window
// connecting from its start page, answering a request, taking a link.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "relay_client.h"
#include "services/partners_json.h"
#include "support/support.h"

// X11 last: its macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Child;

// Colours of the "dunkel" look.
constexpr std::uint32_t kAccent = 0x2f86ff;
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

class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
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

  // A mapped top-level window whose title starts with the text, or 0.
  ::Window find(const std::string& prefix) {
    ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs{};
        if (XFetchName(dpy_, children[i], &name) && name) {
          if (std::string(name).starts_with(prefix) && XGetWindowAttributes(dpy_, children[i], &attrs) &&
              attrs.map_state == IsViewable)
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

class MainWindowE2e : public ::testing::Test {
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

  test::Xvfb host_screen{"1280x720x24"};
  test::Xvfb viewer_screen{"1600x1000x24"};
  test::TempConfig relay_dir, host_config, viewer_config;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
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

// The address book the window wrote, or nothing.
std::optional<Book> book_in(const test::TempConfig& dir) {
  const fs::path file = dir.path() / "partners.json";
  if (!fs::exists(file)) return std::nullopt;
  auto book = parse_book(test::read_file(file));
  if (!book) return std::nullopt;
  return *book;
}

TEST_F(MainWindowE2e, TypingIdAndPasswordConnectsShowsTheHostsScreenAndBooksTheSession) {
  XDisplay(host_screen.display()).paint_pattern();
  const std::string id = start_headless_host();
  ASSERT_EQ(id.size(), 9u);
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());

  const Picture start = x.grab();
  const auto connect = find_button(start, kAccent);
  ASSERT_TRUE(connect);
  const auto fields = fields_above(start, connect->x0 + 3, connect->y0 - 2, kFieldFill);
  ASSERT_GE(fields.size(), 2u) << "password and partner fields above the connect button";
  desk.click(fields[1].cx(), fields[1].cy());
  desk.type(id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));

  // A wrong password first: refused, and no trace in the address book.
  desk.click(fields[0].cx(), fields[0].cy());
  desk.type("falsch99");
  desk.click(connect->cx(), connect->cy());
  const fs::path log = viewer_config.path() / "capture.log";
  ASSERT_TRUE(test::wait_until(
      [&] {
        return test::read_file(log).find("kam nicht zustande: Fehler: Passwort falsch") != std::string::npos;
      },
      30s))
      << test::read_file(log) << window->output();
  desk.run({"/usr/bin/xdotool", "mousemove", "5", "500"});  // off the button, so it is not hovered
  ASSERT_TRUE(test::wait_until([&] { return find_button(x.grab(), kAccent).has_value(); }, 20s));
  EXPECT_FALSE(fs::exists(viewer_config.path() / "partners.json"));

  desk.click(fields[0].cx(), fields[0].cy());
  desk.hold("ctrl+a");
  desk.type("geheim12");
  const auto clicked = std::chrono::steady_clock::now();
  desk.click(connect->cx(), connect->cy());

  ::Window session = 0;
  ASSERT_TRUE(test::wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window->output() << host->output();
  PatternSeen seen;
  ASSERT_TRUE(test::wait_until(
      [&] {
        seen = pattern_in(x.grab(session));
        return seen.magenta > 0.2 && seen.green > 0.2;
      },
      30s))
      << "magenta " << seen.magenta << " green " << seen.green;
  EXPECT_LT(seen.magenta_x, seen.green_x);

  // Closing the session window ends the session; the host is free again.
  ASSERT_TRUE(host->wait_for_output("Verbunden", 20s)) << host->output();
  const std::size_t mark = host->output().rfind("Verbunden");
  // At least two whole seconds to book.
  test::wait_until([&] { return std::chrono::steady_clock::now() - clicked > 2200ms; }, 5s);
  x.request_close(session);
  EXPECT_TRUE(test::wait_until([&] { return x.find("Z-Elmora - Sitzung") == 0; }, 20s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        host->wait_for_output("\x01", 50ms);
        return host->output().find("Keine aktive Sitzung", mark) != std::string::npos;
      },
      20s))
      << host->output();

  // One connection, its time booked, the password not kept (remember off).
  std::optional<Book> book;
  ASSERT_TRUE(test::wait_until(
      [&] {
        book = book_in(viewer_config);
        return book && book->entries.size() == 1 && book->entries[0].seconds > 0;
      },
      10s));
  const Partner& p = book->entries[0];
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.count, 1u);
  EXPECT_GE(p.seconds, 2u);
  EXPECT_LT(p.seconds, 120u);
  EXPECT_GT(p.last, 0u);
  EXPECT_FALSE(p.secret);
}

// The ID the stand-in relay gave the only host registered with it.
std::string registered_id(const fs::path& ids_file) {
  std::string id;
  test::wait_until(
      [&] {
        const std::string text = test::read_file(ids_file);
        const auto blank = text.find(' ');
        if (blank == std::string::npos) return false;
        id = text.substr(blank + 1, text.find('\n', blank) - blank - 1);
        return id.size() >= 9;
      },
      30s);
  return id;
}

TEST_F(MainWindowE2e, TheHostsRequestDialogShowsTheCodeAllowsAndRunsOut) {
  // The host in its window; a short wait, so running out takes no minute.
  auto host_window = start_window(host_config, host_screen.display(),
                                  {{"QX_PASSWORD", "geheim12"}, {"QX_ANFRAGE_SEK", "8"}});
  const std::string id = registered_id(relay_dir.path() / "ids.txt");
  ASSERT_GE(id.size(), 9u);
  XDisplay x(host_screen.display());
  Desk desk(host_screen.display());
  const auto start_button = find_button(x.grab(), kAccent);
  ASSERT_TRUE(start_button);
  const fs::path log = host_config.path() / "capture.log";
  const std::regex shown(R"(Verbindungsanfrage angezeigt: (.*) mit Code (\d{4}))");

  // Allowed: the viewer gets its pictures, and both sides name one code.
  Child ask({test::program_path().string(), "--ask", id, "2"},
            env(viewer_config, viewer_screen.display(), {{"QX_NAME", "Testplatz"}}));
  std::smatch m;
  std::string text;
  ASSERT_TRUE(test::wait_until(
      [&] {
        text = test::read_file(log);
        return std::regex_search(text, m, shown);
      },
      30s))
      << ask.output();
  EXPECT_EQ(m[1].str(), "Testplatz");
  const std::string code = m[2].str();
  std::optional<Box> allow;
  ASSERT_TRUE(test::wait_until(
      [&] { return (allow = find_button(x.grab(), kAccent, start_button)).has_value(); }, 10s));
  desk.click(allow->cx(), allow->cy());
  ASSERT_EQ(ask.wait_exit(60s), 0) << ask.output();
  EXPECT_NE(ask.output().find(", Code " + code + "\n"), std::string::npos) << ask.output() << code;
  // The dialog is gone once the host took the answer.
  EXPECT_TRUE(test::wait_until([&] { return !find_button(x.grab(), kAccent, start_button); }, 10s));

  // Unanswered: refused when the wait runs out, and the dialog goes away.
  // Until the first session's end has reached the host it refuses as busy:
  // asked again then.
  auto asked = std::chrono::steady_clock::now();
  std::unique_ptr<Child> waiting;
  ASSERT_TRUE(test::wait_until(
      [&] {
        if (!waiting || !waiting->running()) {
          asked = std::chrono::steady_clock::now();
          waiting = std::make_unique<Child>(
              std::vector<std::string>{test::program_path().string(), "--ask", id, "2"},
              env(viewer_config, viewer_screen.display()));
        }
        return find_button(x.grab(), kAccent, start_button).has_value();
      },
      30s));
  Child& unanswered = *waiting;
  ASSERT_EQ(unanswered.wait_exit(60s), 1) << unanswered.output();
  EXPECT_NE(unanswered.output().find("FAIL: Fehler: Anfrage abgelehnt oder nicht beantwortet"),
            std::string::npos)
      << unanswered.output();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_TRUE(test::wait_until([&] { return !find_button(x.grab(), kAccent, start_button); }, 10s));
}

TEST_F(MainWindowE2e, ASecondStartHandsItsLinkToTheRunningWindow) {
  XDisplay(host_screen.display()).paint_pattern();
  const std::string id = start_headless_host();
  ASSERT_EQ(id.size(), 9u);
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());

  Child second({test::program_path().string(), "zelmora://control/" + id},
               env(viewer_config, viewer_screen.display()));
  ASSERT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_NE(second.output().find("Link an das laufende Fenster uebergeben"), std::string::npos);
  EXPECT_FALSE(fs::exists(viewer_config.path() / "inbox.txt"));

  // No stored password: the window asks for one (a dialog in the middle of
  // the window, filled in `panel`), its field ready to type.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return colour_count(x.grab(), Box{450, 310, 650, 410}, kPanel) > 5000;
      },
      20s));
  desk.run({"/usr/bin/xdotool", "mousemove", "550", "360"});
  desk.type("geheim12");
  desk.key("Return");
  ::Window session = 0;
  ASSERT_TRUE(test::wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window->output() << host->output();
  EXPECT_TRUE(test::wait_until([&] { return pattern_in(x.grab(session)).magenta > 0.2; }, 30s));
}

}  // namespace
}  // namespace ze
