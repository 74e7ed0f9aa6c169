// The program's window start as a real process: screenshots of the main
// window on a private X server, and the fallbacks when there is no usable
// graphics.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/support.h"

// X11 last: its macros clash with the test framework.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  double mean(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c) sum += rgb[(static_cast<size_t>(y) * width + x) * 3 + c];
    return sum / ((x1 - x0) * (y1 - y0) * 3.0);
  }
};

Picture decode(const fs::path& file) {
  const std::string data = test::read_file(file);
  Picture p;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &p.width,
                          &p.height, &sub, &cs) == 0) {
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), p.rgb.data(), p.width,
                  0, p.height, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  return p;
}

class WindowStartE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& display) {
    return {{"QX_CONFIG", cfg_.str()},
            {"HOME", cfg_.str()},
            {"DISPLAY", display},
            {"QX_RELAY", "ws://127.0.0.1:9/qx/ws"}};
  }
  // Runs --shot with the given look and returns the picture.
  Picture shot(const std::string& display, const std::string& preset, std::vector<std::string> extra = {}) {
    test::write_file(cfg_.path() / "appearance.json", "{\"preset\": \"" + preset + "\"}");
    const fs::path file = cfg_.path() / (preset + ".jpg");
    std::vector<std::string> argv = {test::program_path().string(), "--shot", file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::Child child(argv, env(display));
    EXPECT_EQ(child.wait_exit(60s), 0) << child.output();
    EXPECT_NE(child.output().find("SHOT 1180x800 -> " + file.string()), std::string::npos) << child.output();
    return decode(file);
  }
  test::TempConfig cfg_;
};

TEST_F(WindowStartE2e, ShotPicturesFollowTheLook) {
  test::Xvfb xvfb("1280x1024x24");
  const Picture dark = shot(xvfb.display(), "dunkel");
  const Picture light = shot(xvfb.display(), "hell", {"--view", "devices", "--demo"});
  ASSERT_EQ(dark.width, 1180);
  ASSERT_EQ(dark.height, 800);
  ASSERT_EQ(light.width, 1180);
  // Page area: dark #13151b against light #f4f6fb.
  EXPECT_LT(dark.mean(600, 600, 1100, 780), 40);
  EXPECT_GT(light.mean(600, 600, 1100, 780), 200);
  // The rail is drawn (it differs from the page ground) and carries the
  // icons (light strokes on the dark rail).
  EXPECT_GT(std::abs(dark.mean(2, 300, 50, 780) - dark.mean(600, 600, 1100, 780)), 1.0);
  int bright = 0;
  for (int y = 60; y < 280; ++y)
    for (int x = 8; x < 48; ++x)
      if (dark.rgb[(static_cast<size_t>(y) * 1180 + x) * 3 + 2] > 120) ++bright;
  EXPECT_GT(bright, 100);
  // The demo wrote nothing into the real folder.
  EXPECT_FALSE(fs::exists(cfg_.path() / "partners.json"));
}

TEST_F(WindowStartE2e, ShotIntoAMissingFolderFailsWithoutExitZero) {
  test::Xvfb xvfb("1280x1024x24");
  test::Child child({test::program_path().string(), "--shot", (cfg_.path() / "fehlt" / "x.jpg").string()},
                    env(xvfb.display()));
  const auto code = child.wait_exit(60s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(child.output().find("SHOT FAIL: "), std::string::npos) << child.output();
}

TEST_F(WindowStartE2e, ShotWithoutDisplayEndsWithError) {
  auto e = env("");
  test::Child child({test::program_path().string(), "--shot", (cfg_.path() / "x.jpg").string()}, e);
  EXPECT_EQ(child.wait_exit(60s), 1);
  EXPECT_NE(child.output().find("Error: "), std::string::npos) << child.output();
}

TEST_F(WindowStartE2e, WithoutDisplayTheHostGoesOnWithoutWindow) {
  test::Child child({test::program_path().string()}, env(""));
  ASSERT_TRUE(child.wait_for_output("ohne Fenster: ID ", 30s)) << child.output();
  EXPECT_TRUE(child.running());
  const std::string out = child.output();
  EXPECT_NE(out.find("Z-Elmora konnte kein Fenster oeffnen."), std::string::npos);
  EXPECT_NE(out.find("DISPLAY"), std::string::npos);
  const std::string log = test::read_file(cfg_.path() / "start.log");
  EXPECT_NE(log.find("] Start fehlgeschlagen (Z-Elmora 0.29.4): "), std::string::npos) << log;
  EXPECT_NE(log.find(" | ohne Hardwarebeschleunigung: "), std::string::npos) << log;
  EXPECT_NE(log.find(" | EGL/llvmpipe: "), std::string::npos) << log;
  const std::string capture = test::read_file(cfg_.path() / "capture.log");
  EXPECT_NE(capture.find("zweiter Anlauf ohne Hardwarebeschleunigung"), std::string::npos) << capture;
  EXPECT_NE(capture.find("Oberflaeche geht nicht - laufe als Host ohne Fenster weiter"), std::string::npos);
}

// The watchdog's grace in the tests that start a window: long enough that
// a first frame drawn in software on a busy machine makes it (6 s did not
// always), and checked once it has passed.
constexpr std::chrono::seconds kGrace{20};

TEST_F(WindowStartE2e, BrokenGlFallsBackToTheThirdTry) {
  test::Xvfb xvfb("1280x1024x24");
  auto e = env(xvfb.display());
  e["QX_TEST_GL_KAPUTT"] = "1";
  e["QX_FENSTER_FRIST_SEK"] = std::to_string(kGrace.count());
  const auto started = std::chrono::steady_clock::now();
  test::Child child({test::program_path().string()}, e);
  const fs::path capture = cfg_.path() / "capture.log";
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_file(capture).find("dritter Anlauf mit EGL/llvmpipe") != std::string::npos; },
      30s));
  const std::string log = test::read_file(capture);
  EXPECT_NE(
      log.find("Oberflaeche startet nicht (Anwendung konnte nicht erzeugt werden: TEST: OpenGL kuenstlich "
               "abgeschaltet) - zweiter Anlauf ohne Hardwarebeschleunigung"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("OpenGL geht nicht (Anwendung konnte nicht erzeugt werden: TEST: OpenGL kuenstlich "
                     "abgeschaltet) - dritter Anlauf mit EGL/llvmpipe"),
            std::string::npos)
      << log;
  // The third try opens the window and draws within the grace period: no
  // report, the process runs on.
  std::this_thread::sleep_until(started + kGrace + 1s);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(fs::exists(cfg_.path() / "start.log")) << child.output();
}

// The top-level window of that title on the display, or 0.
::Window find_window(Display* dpy, const std::string& title) {
  ::Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    XFree(children);
  }
  return found;
}

bool mapped(Display* dpy, ::Window w) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

TEST_F(WindowStartE2e, NormalStartDrawsAndClosingEndsWithZero) {
  test::Xvfb xvfb("1280x1024x24");
  auto e = env(xvfb.display());
  e["QX_FENSTER_FRIST_SEK"] = std::to_string(kGrace.count());
  const auto started = std::chrono::steady_clock::now();
  test::Child child({test::program_path().string()}, e);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ::Window w = 0;
  ASSERT_TRUE(
      test::wait_until([&] { return (w = find_window(dpy, "Z-Elmora")) != 0 && mapped(dpy, w); }, 30s));
  // The window carries the 256 x 256 program icon.
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, rest = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL,
                               &type, &format, &items, &rest, &data),
            Success);
  ASSERT_EQ(items, 2u);
  EXPECT_EQ(reinterpret_cast<long*>(data)[0], 256);
  EXPECT_EQ(reinterpret_cast<long*>(data)[1], 256);
  XFree(data);
  // Inner size 1100 x 720, not smaller than 700 x 470.
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, w, &attrs);
  EXPECT_EQ(attrs.width, 1100);
  EXPECT_EQ(attrs.height, 720);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 700);
  EXPECT_EQ(hints.min_height, 470);
  // Drawn within the grace period: no report.
  std::this_thread::sleep_until(started + kGrace + 1s);
  EXPECT_FALSE(fs::exists(cfg_.path() / "start.log")) << child.output();
  ASSERT_TRUE(child.running());
  // The window manager's close request closes the main window.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
  EXPECT_EQ(child.wait_exit(20s), 0) << child.output();
  XCloseDisplay(dpy);
}

TEST_F(WindowStartE2e, HiddenStartDrawsWithoutShowingTheWindow) {
  test::Xvfb xvfb("1280x1024x24");
  auto e = env(xvfb.display());
  e["QX_FENSTER_FRIST_SEK"] = std::to_string(kGrace.count());
  const auto started = std::chrono::steady_clock::now();
  test::Child child({test::program_path().string(), "--background"}, e);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(test::wait_until([&] { return find_window(dpy, "Z-Elmora") != 0; }, 30s));
  std::this_thread::sleep_until(started + kGrace + 1s);
  EXPECT_FALSE(mapped(dpy, find_window(dpy, "Z-Elmora")));
  EXPECT_FALSE(fs::exists(cfg_.path() / "start.log")) << child.output();
  EXPECT_TRUE(child.running());
  XCloseDisplay(dpy);
}

TEST_F(WindowStartE2e, ZeroGraceReportsAtOnce) {
  test::Xvfb xvfb("1280x1024x24");
  auto e = env(xvfb.display());
  e["QX_FENSTER_FRIST_SEK"] = "0";
  test::Child child({test::program_path().string()}, e);
  ASSERT_TRUE(
      child.wait_for_output("Das Fenster kam auch nach 0 Sekunden nicht hoch (kein Bild gezeichnet)", 20s))
      << child.output();
  EXPECT_NE(test::read_file(cfg_.path() / "start.log").find("Das Fenster kam auch nach 0 Sekunden"),
            std::string::npos);
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

// A demo with a signed-in user and a relay listening: the shot is taken,
// yet nobody connects to the relay and the sign-in file stays as it was.
TEST(DemoShot, LeavesTheSignInAndTheRelayAlone) {
  test::Xvfb xvfb("1280x1024x24");
  test::TempConfig home;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string relay = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/qx/ws";
  const fs::path account = home.path() / ".config" / "quorlantix" / "account.json";
  fs::create_directories(account.parent_path());
  const std::string signed_in = R"({"user":"anna","token":"t0k3n","synced":0})";
  test::write_file(account, signed_in);
  const fs::path shot = home.path() / "demo.jpg";
  test::Child child({test::program_path().string(), "--shot", shot.string(), "--demo"},
                    {{"HOME", home.str()},
                     {"QX_CONFIG", (home.path() / "cfg").string()},
                     {"DISPLAY", xvfb.display()},
                     {"QX_RELAY", relay},
                     {"QX_ALLOW_INSECURE_RELAY", "1"}});
  EXPECT_EQ(child.wait_exit(60s), 0) << child.output();
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_EQ(test::read_file(account), signed_in);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the demo reached the relay";
  EXPECT_FALSE(fs::exists(home.path() / "cfg" / "partners.json"));
  ::close(listener);
}

}  // namespace
}  // namespace ze
