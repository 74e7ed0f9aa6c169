// Capture from a private X server split into two monitors side by side: the
// main one on the right, so display order differs from the server's x order.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "host/capture.h"
#include "platform/x11capture.h"
#include "support/support.h"

// Last, and its macros that clash with the test framework undone.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status
#undef Bool

namespace ze {
namespace {

using namespace std::chrono_literals;

// One root pixel with a known colour. paint() draws it, and the grab tests find it again by
// subtracting the monitor's origin: {2020, 500} is at x = 100 on the right monitor. Within a
// monitor no spot may touch another sideways, because the neighbouring pixel is checked against
// the background.
struct Spot {
  int x, y;  // root coordinates
  uint8_t r, g, b;
};

// Left monitor 0..1919, right (main) monitor 1920..3839.
const Spot kSpots[] = {
    {10, 20, 0x11, 0x22, 0x33},    {1919, 1079, 0x44, 0x55, 0x66}, {1920, 0, 0xAA, 0xBB, 0xCC},
    {2020, 500, 0x77, 0x88, 0x99}, {3839, 1079, 0x01, 0x02, 0x03},
};

// Gives each test its own X server with the two monitors, the painted root window and a known
// pointer position. The capture code is called without a display name, so it finds this server
// through DISPLAY, while the drawing helpers connect to it by name.
class CaptureX11 : public testing::Test {
 protected:
  // The assertion returns from this function only. A failed xrandr marks the test as failed, but
  // the caller runs on.
  static void run_xrandr(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child child(argv, {{"DISPLAY", display}});
    ASSERT_EQ(child.wait_exit(10s), 0) << child.output();
  }

  void SetUp() override {
    xvfb_ = std::make_unique<test::Xvfb>("3840x1080x24");
    // Must come before anything that opens a capturer. The 1 replaces a DISPLAY inherited from the
    // user's session, which would otherwise be captured instead.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    // "*" makes the monitor the primary one.
    run_xrandr(xvfb_->display(), {"--setmonitor", "*R", "1920/500x1080/300+1920+0", "screen"});
    // The geometry reads width/mm x height/mm + x + y, so this one starts at root x 0. "none" ties
    // no output to the monitor, as R already has "screen".
    run_xrandr(xvfb_->display(), {"--setmonitor", "L", "1920/500x1080/300+0+0", "none"});
    paint();
  }

  // Fills a square of root coordinates with one colour, as another client would.
  void fill(int x, int y, unsigned size, unsigned long rgb) {
    // A connection of its own, apart from the one the backend under test holds.
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, root, gc, x, y, size, size);
    XFreeGC(dpy, gc);
    // Waits until the server has carried out the drawing, so the square is on the screen when
    // fill() returns.
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  void paint() {
    Display* dpy = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    // The background goes first, since it would cover the spots. Its bytes 20 40 60 are what the
    // tests expect wherever no spot was painted.
    XSetForeground(dpy, gc, 0x204060);
    XFillRectangle(dpy, root, gc, 0, 0, 3840, 1080);
    for (const Spot& s : kSpots) {
      // Packs the bytes as 0xRRGGBB: 0x11, 0x22, 0x33 become 0x112233.
      XSetForeground(dpy, gc,
                     (static_cast<unsigned long>(s.r) << 16) | (static_cast<unsigned long>(s.g) << 8) | s.b);
      XFillRectangle(dpy, root, gc, s.x, s.y, 1, 1);
    }
    // Without a source window the move is absolute. 2400,270 is 480,270 on the right monitor, a
    // quarter of its width and height.
    XWarpPointer(dpy, 0, root, 0, 0, 0, 0, 2400, 270);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  // Held by pointer so that a test can end the server early with reset().
  std::unique_ptr<test::Xvfb> xvfb_;
};

// What a capture thread shares with its session.
struct ThreadShared {
  // The tests unpack this struct with structured bindings, which go by position. Reordering the
  // fields means reordering those lists too.
  std::atomic<bool> stop{false}, key_frame{false}, allow_h264{false};
  std::atomic<uint8_t> display_index{0}, mode{0};
  SharedDisplayRect rect{};
  FrameChannel frames{};

  // Hands out the members themselves, not copies: a later stop.store() or mode.store() reaches the
  // running thread. The object therefore has to outlive the thread. Callbacks and watch_changes
  // are left for the caller to set.
  CaptureThreadArgs args() {
    return {.stop = stop,
            .display_index = display_index,
            .key_frame = key_frame,
            .mode = mode,
            .allow_h264 = allow_h264,
            .display_rect = rect,
            .frames = frames};
  }
};

// Expects tightly packed rows of three bytes per pixel and does no range check, so x and y must
// lie inside the picture. At width 1920 the pixel 1919,1079 starts at byte 6220797, the last three
// of 6220800.
std::array<uint8_t, 3> rgb_at(const std::vector<uint8_t>& rgb, uint32_t width, int x, int y) {
  std::size_t at = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// Sorted by x the left monitor would be first; the expected order goes by the main flag instead.
TEST_F(CaptureX11, DisplayListPutsTheMainMonitorFirst) {
  auto displays = list_displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0].is_main);
  EXPECT_EQ(displays[0].x, 1920);
  EXPECT_FALSE(displays[1].is_main);
  EXPECT_EQ(displays[1].x, 0);
  // Both names carry the number 0, so only the index before the colon and the "primaer" mark tell
  // the monitors apart.
  EXPECT_EQ(monitors_listing(list_display_names()),
            "0: Display #0 1920x1080  (primaer)\n1: Display #0 1920x1080\n");
  testing::internal::CaptureStdout();
  print_monitors();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "0: Display #0 1920x1080  (primaer)\n1: Display #0 1920x1080\n");
}

TEST_F(CaptureX11, MonitorsSwitchListsBothWithTheMainMarked) {
  test::TempConfig config;
  // Runs the real program against the private server, with its configuration and home pointed at
  // the temporary path so that the user's own settings play no part.
  test::Child program({test::program_path().string(), "--monitors"},
                      {{"DISPLAY", xvfb_->display()}, {"QX_CONFIG", config.str()}, {"HOME", config.str()}});
  ASSERT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_EQ(program.output(), "0: Display #0 1920x1080  (primaer)\n1: Display #0 1920x1080\n");
}

TEST_F(CaptureX11, GrabsShowThePaintedPixelsOnEachMonitor) {
  struct Case {
    uint32_t index;
    int32_t origin_x;
  };
  // Index 7 is beyond the last display and opens the last one.
  for (Case c : {Case{0, 1920}, Case{1, 0}, Case{7, 0}}) {
    SCOPED_TRACE(c.index);
    std::vector<std::string> log;
    auto backend = open_capturer(c.index, [&](const std::string& l) { log.push_back(l); });
    ASSERT_NE(backend, nullptr);
    // Also holds for index 7: falling back to the last display is not logged.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(backend->origin(), (std::pair<int32_t, int32_t>{c.origin_x, 0}));
    EXPECT_EQ(backend->size(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    ASSERT_EQ(backend->grab(16), GrabOutcome::Frame);
    FrameView view = backend->frame();
    EXPECT_TRUE(view.is_bgra);
    ASSERT_NE(view.data, nullptr);

    std::vector<uint8_t> rgb = grab_rgb(*backend, 1920, 1080);
    for (const Spot& s : kSpots) {
      // From root to monitor coordinates. The spot at root x 1920 becomes 0 on the right monitor,
      // but stays 1920 on the left one and is skipped there.
      int x = s.x - c.origin_x;
      if (x < 0 || x >= 1920) continue;
      EXPECT_EQ(rgb_at(rgb, 1920, x, s.y), (std::array<uint8_t, 3>{s.r, s.g, s.b})) << s.x << "," << s.y;
      // The neighbour must still be background, which catches a picture shifted or smeared by a
      // pixel. Column 0 has no left neighbour, so the right one is used.
      EXPECT_EQ(rgb_at(rgb, 1920, x == 0 ? 1 : x - 1, s.y), (std::array<uint8_t, 3>{0x20, 0x40, 0x60}));
    }
    // Half size NV12: the uniform background gives Y = 66 (BT.601 limited range of 20 40 60).
    std::vector<uint8_t> nv12;
    grab_nv12(*backend, 960, 540, nv12);
    // One luma byte per pixel plus half as many chroma bytes: 518400 + 259200 = 777600.
    ASSERT_EQ(nv12.size(), 960u * 540 * 3 / 2);
    // Row 270, column 300 comes from about 600,540 in the full picture, far from any spot. 16 +
    // 0.257*32 + 0.504*64 + 0.098*96 is 65.9, rounded to 66.
    EXPECT_EQ(nv12[270 * 960 + 300], 66);
  }
}

TEST_F(CaptureX11, CursorIsReportedWhereItIsAndVisibleOnlyOnItsMonitor) {
  auto main = open_capturer(0);
  auto left = open_capturer(1);
  ASSERT_TRUE(main && left);
  CursorInfo on_main = main->cursor();
  // The position is in root coordinates, not relative to the monitor.
  EXPECT_EQ(on_main.x, 2400);
  EXPECT_EQ(on_main.y, 270);
  EXPECT_TRUE(on_main.visible);
  EXPECT_FALSE(left->cursor().visible);
  // Fractions are in ten-thousandths of the monitor: (2400 - 1920) / 1920 and 270 / 1080 are both
  // a quarter, hence 2500.
  EXPECT_EQ(cursor_fraction(on_main, {1920, 0, 1920, 1080}), (msg::CursorPos{2500, 2500, true}));
}

// Moves the pointer as another client would: by injected motion, which the
// server reports, or by a warp, which it does not.
void move_pointer(const std::string& display, int x, int y, bool warp) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  if (warp) {
    // With no source window the pointer goes to x,y of the root from wherever it is.
    XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  } else {
    // Screen -1 means the one the pointer is on, and 0 asks for no delay.
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
  }
  // The server has moved the pointer once this returns, but its report to a watching client may
  // still be under way, so callers wait for the effect.
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

TEST_F(CaptureX11, WatchedPointerIsAskedForOnlyAfterItMoved) {
  auto grabber = x11::ScreenGrabber::open();
  ASSERT_TRUE(grabber);
  x11::ScreenGrabber& g = **grabber;
  ASSERT_TRUE(g.watch_pointer());
  EXPECT_TRUE(g.pointer_moved()) << "unknown until read once";
  // Reading the position is what clears the moved flag, as the next line checks.
  ASSERT_TRUE(g.pointer());
  EXPECT_FALSE(g.pointer_moved());
  // Injected motion, because a warp would not be reported and the wait below would time out.
  move_pointer(xvfb_->display(), 2100, 300, false);
  ASSERT_TRUE(test::wait_until([&] { return g.pointer_moved(); }, 10s));
  auto p = g.pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 2100);
  EXPECT_EQ(p->y, 300);
  EXPECT_FALSE(g.pointer_moved());
}

TEST_F(CaptureX11, WatchingBackendFollowsMotionAndWarpsOfThePointer) {
  auto backend = open_capturer(0, {}, CaptureWatch::Changes);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->cursor().x, 2400);
  struct Move {
    int x, y;
    bool warp;
  };
  // Motion inside the main monitor, motion off it to the left one, then a warp back. The warp
  // brings no report, so the backend has to notice it some other way.
  for (Move m : {Move{2200, 100, false}, Move{10, 20, false}, Move{3000, 900, true}}) {
    SCOPED_TRACE(m.x);
    move_pointer(xvfb_->display(), m.x, m.y, m.warp);
    ASSERT_TRUE(test::wait_until(
        [&] {
          // The outcome does not matter here; grabbing in between drives the backend as a capture
          // loop would.
          backend->grab(16);
          CursorInfo c = backend->cursor();
          return c.x == m.x && c.y == m.y;
        },
        10s));
    // At x = 10 the pointer is on the left monitor: its position is still followed, but it counts
    // as not visible.
    EXPECT_EQ(backend->cursor().visible, m.x >= 1920);
  }
}

TEST_F(CaptureX11, ChangedMonitorIsLostUntilReopenedFromAFreshList) {
  auto left = open_capturer(1);
  ASSERT_NE(left, nullptr);
  // Replaces the left monitor by a smaller one of the same name and origin, so only the size gives
  // the change away.
  run_xrandr(xvfb_->display(), {"--delmonitor", "L"});
  run_xrandr(xvfb_->display(), {"--setmonitor", "L", "1280/340x1024/270+0+0", "none"});
  EXPECT_EQ(left->grab(16), GrabOutcome::Lost);
  // The last picture stays in place.
  EXPECT_NE(left->frame().data, nullptr);
  // The old size stays with the old picture, so the two still fit together.
  EXPECT_EQ(left->size(), (std::pair<uint32_t, uint32_t>{1920, 1080}));

  auto reopened = open_capturer(1);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->size(), (std::pair<uint32_t, uint32_t>{1280, 1024}));
  // The spot at 10,20 lies inside the smaller monitor too, which shows that the new capturer
  // delivers real pixels.
  EXPECT_EQ(rgb_at(grab_rgb(*reopened, 1280, 1024), 1280, 10, 20),
            (std::array<uint8_t, 3>{0x11, 0x22, 0x33}));
}

TEST_F(CaptureX11, MonitorOutsideTheScreenGivesNoBackendAndOneLogLine) {
  // Starts at x = 5000 on a screen 3840 wide, so it is listed as the third display but has no
  // pixels to grab.
  run_xrandr(xvfb_->display(), {"--setmonitor", "FAR", "100/10x100/10+5000+0", "none"});
  std::vector<std::string> log;
  EXPECT_EQ(open_capturer(2, [&](const std::string& l) { log.push_back(l); }), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("liefert keine Bilder"), std::string::npos);
  // The unusable monitor does not keep the others from opening.
  EXPECT_NE(open_capturer(1), nullptr);
}

TEST_F(CaptureX11, ProbeReportsTheBackendAndItsGrabs) {
  std::string report = probe_capture_backend();
  // rfind with position 0 tests for a prefix. The text after it holds measured times, which differ
  // from run to run. None of the 20 grabs may count as unchanged, although the screen is idle.
  EXPECT_EQ(report.rfind("backend x11-shm 1920x1080\n20 Frames, 0 unveraendert in ", 0), 0u) << report;
  EXPECT_NE(report.find(" ms pro echtem Frame\n"), std::string::npos);
}

TEST_F(CaptureX11, CaptureThreadHandsOverTheChosenMonitor) {
  ThreadShared shared{.display_index{1}};
  // References into shared, so the stores below are seen by the thread.
  auto& [stop, key_frame, allow_h264, display_index, mode, rect, frames] = shared;
  std::mutex mutex;
  std::vector<SessionMessage> sent;
  CaptureThreadArgs args = shared.args();
  args.send = [&](const SessionMessage& m) {
    // The callback can run on the capture thread while the test owns the vector, hence the lock.
    std::lock_guard lock(mutex);
    sent.push_back(m);
  };
  args.log = [](const std::string&) {};
  std::thread thread = start_capture_thread(std::move(args));

  auto frame = frames.recv_for(20s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->nv12);
  ASSERT_EQ(frame->width, 1920u);
  ASSERT_EQ(frame->height, 1080u);
  EXPECT_EQ(rgb_at(frame->data, 1920, 10, 20), (std::array<uint8_t, 3>{0x11, 0x22, 0x33}));
  EXPECT_EQ(rect.get(), (DisplayRect{0, 0, 1920, 1080}));

  // The left monitor is too wide for game mode's RGB24 limit.
  mode.store(kGameMode);
  // Game mode and H.264 are switched on while the thread runs. RGB frames may still arrive first,
  // so the loop below drops frames until one is NV12.
  allow_h264.store(true);
  std::optional<CapturedFrame> nv12;
  ASSERT_TRUE(test::wait_until(
      [&] {
        nv12 = frames.recv_for(1s);
        return nv12 && nv12->nv12;
      },
      20s));
  EXPECT_EQ(nv12->width, 1920u);
  EXPECT_EQ(nv12->data.size(), 1920u * 1080 * 3 / 2);

  stop.store(true);
  // The thread uses shared, sent and mutex, so it has to end before they go out of scope.
  thread.join();
  // The thread closes the channel when it ends, so a receiver can tell the end from a pause.
  EXPECT_TRUE(frames.closed());
  std::lock_guard lock(mutex);
  ASSERT_GE(sent.size(), 3u);
  // The screen size goes out before the display list. std::get throws if a message is of another
  // type, which fails the test.
  EXPECT_EQ(std::get<msg::ScreenSize>(sent[0]), (msg::ScreenSize{1920, 1080}));
  EXPECT_EQ(std::get<msg::DisplayList>(sent[1]).current, 1);
}

TEST_F(CaptureX11, ServerGoneIsLostNotTheEndOfTheProcess) {
  auto backend = open_capturer(0);
  ASSERT_NE(backend, nullptr);
  // Xlib's default reaction to a broken connection is to exit the process, which would take the
  // whole test run with it.
  xvfb_.reset();
  EXPECT_EQ(backend->grab(16), GrabOutcome::Lost);
  // Asked again, since the loss has to be lasting and a further call on the dead connection must
  // return as well.
  EXPECT_EQ(backend->grab(16), GrabOutcome::Lost);
  EXPECT_EQ(backend->cursor().visible, false);
  // Closing must also work without a server. DISPLAY still names the dead one, so the next open
  // has to fail.
  backend.reset();
  EXPECT_EQ(open_capturer(0), nullptr);
}

std::array<uint8_t, 3> rgb_of(unsigned long colour) {
  // Undoes the 0xRRGGBB packing: 0xC01020 gives C0, 10, 20. The casts drop the higher bits.
  return {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
          static_cast<uint8_t>(colour)};
}

const char* watch_name(CaptureWatch w) {
  return w == CaptureWatch::Changes ? "changes" : "poll";
}

// Counts the outcomes of a number of grabs.
std::map<GrabOutcome, int> grab_times(CaptureBackend& backend, int times) {
  std::map<GrabOutcome, int> seen;
  // An outcome that did not occur gets no entry, so comparing with a map of one entry also proves
  // there was no other outcome.
  for (int i = 0; i < times; ++i) ++seen[backend.grab(16)];
  return seen;
}

TEST_F(CaptureX11, WatchingChangesLeavesAnIdleScreenAloneAndGrabsAChange) {
  for (CaptureWatch watch : {CaptureWatch::Changes, CaptureWatch::Poll}) {
    SCOPED_TRACE(watch_name(watch));
    auto backend = open_capturer(0, {}, watch);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->waits_for_changes(), watch == CaptureWatch::Changes);
    // The first grab after opening always takes a picture.
    EXPECT_EQ(backend->grab(16), GrabOutcome::Frame);
    auto idle = grab_times(*backend, 25);
    if (watch == CaptureWatch::Changes) {
      EXPECT_EQ(idle, (std::map<GrabOutcome, int>{{GrabOutcome::Unchanged, 25}}));
    } else {
      EXPECT_EQ(idle, (std::map<GrabOutcome, int>{{GrabOutcome::Frame, 25}}));
    }
    // Both rounds draw on the same server. With one colour the second round would find its square
    // already there and prove nothing.
    unsigned long colour = watch == CaptureWatch::Changes ? 0xC01020 : 0x10C020;
    fill(2000, 100, 256, colour);
    // The report comes asynchronously; the next grab that sees it takes the picture.
    GrabOutcome outcome = GrabOutcome::Unchanged;
    // Polling gets its frame at the first try; watching may need several grabs until the report is
    // in.
    for (int i = 0; i < 300 && outcome == GrabOutcome::Unchanged; ++i) outcome = backend->grab(16);
    ASSERT_EQ(outcome, GrabOutcome::Frame);
    std::vector<uint8_t> rgb = grab_rgb(*backend, 1920, 1080);
    auto expect = rgb_of(colour);
    EXPECT_EQ(rgb_at(rgb, 1920, 80, 100), expect);
    // The square starts at 2000 - 1920 = 80 and is 256 wide, so column 335 is its last and 336 is
    // background again.
    EXPECT_EQ(rgb_at(rgb, 1920, 80 + 255, 100 + 255), expect);
    EXPECT_EQ(rgb_at(rgb, 1920, 80 + 256, 100), (std::array<uint8_t, 3>{0x20, 0x40, 0x60}));
    if (watch == CaptureWatch::Changes) {
      // Taken once, the change is not taken again.
      EXPECT_EQ(grab_times(*backend, 5), (std::map<GrabOutcome, int>{{GrabOutcome::Unchanged, 5}}));
    }
  }
}

TEST_F(CaptureX11, WatchingBackendNoticesAMovedMonitorWhileIdle) {
  auto left = open_capturer(1, {}, CaptureWatch::Changes);
  ASSERT_NE(left, nullptr);
  // Uses up the first picture, so that from here on only the monitor list can reveal the change.
  EXPECT_EQ(left->grab(16), GrabOutcome::Frame);
  run_xrandr(xvfb_->display(), {"--delmonitor", "L"});
  run_xrandr(xvfb_->display(), {"--setmonitor", "L", "1280/340x1024/270+0+0", "none"});
  // The monitor list is read at least once a second while nothing changes.
  EXPECT_TRUE(test::wait_until([&] { return left->grab(16) == GrabOutcome::Lost; }, 10s));
}

TEST_F(CaptureX11, ServerGoneIsLostAlsoWhileWatchingChanges) {
  auto backend = open_capturer(0, {}, CaptureWatch::Changes);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->grab(16), GrabOutcome::Frame);
  xvfb_.reset();
  EXPECT_EQ(backend->grab(16), GrabOutcome::Lost);
  EXPECT_EQ(backend->grab(16), GrabOutcome::Lost);
}

// The grabbed count of the thread's statistics lines, in order.
std::vector<uint64_t> grabbed_counts(const std::vector<std::string>& log) {
  std::vector<uint64_t> out;
  for (const std::string& line : log) {
    // The prefix is 9 characters long, so the number starts at index 9. stoull stops at the first
    // character that is not a digit, and throws if there is none.
    if (line.rfind("grabber: ", 0) == 0) out.push_back(std::stoull(line.substr(9)));
  }
  return out;
}

TEST_F(CaptureX11, CaptureThreadGrabsAnIdleScreenOnlyWhenPolling) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "changes" : "poll");
    ThreadShared shared;
    auto& [stop, key_frame, allow_h264, display_index, mode, rect, frames] = shared;
    std::mutex mutex;
    std::vector<std::string> log;
    CaptureThreadArgs args = shared.args();
    args.watch_changes = watch;
    args.log = [&](const std::string& line) {
      std::lock_guard lock(mutex);
      log.push_back(line);
    };
    std::thread thread = start_capture_thread(std::move(args));
    // Returns counts taken under the lock, as the thread may be appending lines at the same
    // moment.
    auto counts = [&] {
      std::lock_guard lock(mutex);
      return grabbed_counts(log);
    };
    ASSERT_TRUE(frames.recv_for(20s).has_value());
    // Two statistics lines a second apart on an idle screen.
    std::size_t before = counts().size();
    ASSERT_TRUE(test::wait_until([&] { return counts().size() >= before + 2; }, 20s));
    std::vector<uint64_t> idle = counts();
    // The wait above ensures at least two lines, so size() - 2 cannot wrap around.
    uint64_t first = idle[idle.size() - 2], second = idle.back();
    if (watch) {
      // The count is a running total: the opening picture makes it 1, and an idle screen adds
      // nothing.
      EXPECT_EQ(first, 1u);
      EXPECT_EQ(second, 1u);
    } else {
      EXPECT_GT(second, first + 10);
    }

    unsigned long colour = watch ? 0x3355AA : 0xAA5533;
    fill(2100, 600, 256, colour);
    std::optional<CapturedFrame> changed;
    EXPECT_TRUE(test::wait_until(
        [&] {
          changed = frames.recv_for(1s);
          // Frames from before the change may still be queued, so frames are taken until one shows
          // the square's last pixel: 2100 - 1920 + 255 = column 435, row 855.
          return changed && rgb_at(changed->data, 1920, 180 + 255, 600 + 255) == rgb_of(colour);
        },
        20s));
    stop.store(true);
    // Joined within the round, because the thread uses this round's shared, log and mutex.
    thread.join();
  }
}

// Puts pseudo-random pixels on the whole root window, so that every row
// (and every band of a banded grab) differs from its neighbours.
void paint_noise(const std::string& display, uint32_t seed) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  const auto w = static_cast<unsigned>(DisplayWidth(dpy, screen));
  const auto h = static_cast<unsigned>(DisplayHeight(dpy, screen));
  std::vector<char> pixels(std::size_t{w} * h * 4);
  // A linear congruential generator, wrapping at 32 bits; the same seed gives the same picture.
  // The byte is taken from bits 16 to 23 because the low bits repeat quickly. Seed 5 becomes
  // 1222621274, whose byte is DF.
  for (auto& b : pixels) b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  // A line length of 0 lets Xlib work it out. The buffer assumes 32 bits per pixel, thus w * 4
  // bytes a row without padding.
  XImage* img =
      XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                   0, pixels.data(), w, h, 32, 0);
  ASSERT_NE(img, nullptr);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, w, h);
  XFreeGC(dpy, gc);
  // XDestroyImage would otherwise free this memory, and the vector would free it again.
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

std::vector<uint8_t> picture_of(const x11::ScreenGrabber& g) {
  // Copies the picture, four bytes per pixel, at the size of the latest grab. After begin_grab()
  // wait for the full height first, or rows may be missing.
  return {g.pixels(), g.pixels() + std::size_t{g.width()} * g.height() * 4};
}

TEST_F(CaptureX11, BandedGrabGivesTheSamePictureAsOneRequest) {
  // The whole screen, the right monitor, and a rectangle with odd offset and width that matches
  // neither edges nor round sizes.
  const x11::GrabRect rects[] = {{0, 0, 3840, 1080}, {1920, 0, 1920, 1080}, {7, 333, 101, 700}};
  uint32_t seed = 5;
  for (const x11::GrabRect& r : rects) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
    paint_noise(xvfb_->display(), seed++);
    auto plain = x11::ScreenGrabber::open();
    auto banded = x11::ScreenGrabber::open();
    ASSERT_TRUE(plain && banded);
    ASSERT_TRUE((*plain)->grab(r));
    ASSERT_TRUE((*banded)->begin_grab(r));
    // The size is known as soon as the grab has begun, before any row is waited for.
    EXPECT_EQ((*banded)->width(), r.width);
    EXPECT_EQ((*banded)->height(), r.height);
    EXPECT_TRUE((*banded)->wait_rows(1));
    EXPECT_TRUE((*banded)->wait_rows(r.height));
    EXPECT_EQ(picture_of(**banded), picture_of(**plain));

    // A new picture: a grab begun and left unread is finished by the next
    // grab, whichever kind, and that one shows the new screen.
    paint_noise(xvfb_->display(), seed++);
    ASSERT_TRUE((*banded)->begin_grab(r));
    ASSERT_TRUE((*banded)->grab(r));
    ASSERT_TRUE((*plain)->grab(r));
    EXPECT_EQ(picture_of(**banded), picture_of(**plain));
    // Two begun grabs and one plain grab: the one left unread counts as well.
    EXPECT_EQ((*banded)->grab_count(), 3u);

    // Closing with the bands still on their way leaves the server fine.
    ASSERT_TRUE((*banded)->begin_grab(r));
    banded->reset();
    EXPECT_TRUE(x11::ScreenGrabber::open().has_value());
  }
  // A rectangle wholly outside the screen fails before any band is sent.
  auto g = x11::ScreenGrabber::open();
  ASSERT_TRUE(g);
  // x = 4000 is past the right edge at 3840.
  EXPECT_FALSE((*g)->begin_grab({4000, 0, 10, 10}));
  // Waiting for no rows succeeds even though no grab is under way.
  EXPECT_TRUE((*g)->wait_rows(0));
}

TEST(CaptureNoDisplay, NothingOpensWithoutAServer) {
  // A display number at which no server is expected. The setting outlasts this test, but the
  // fixture sets DISPLAY anew for each of its own.
  setenv("DISPLAY", ":65000", 1);
  EXPECT_EQ(open_capturer(0), nullptr);
  EXPECT_TRUE(list_displays().empty());
  EXPECT_EQ(probe_capture_backend(), "kein Capture-Backend verfuegbar\n");
}

}  // namespace
}  // namespace ze
