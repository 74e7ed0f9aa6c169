// The window's own cost as a person leaves it: CPU of the program with its
// window open on each page at rest, then while a session window shows a
// remote screen on which a square moves at 30 pictures a second (the main
// window stays open behind it). Private Xvfb servers and the stand-in relay
// on 127.0.0.1; run it as `scripts/sandbox build/bench/window_rest_bench [SECONDS]`
// (default 30 s per measurement).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/x11_desk.h"

namespace ze::test {
namespace {

// The rail's entries, from the window's top-left corner.
constexpr int kRailX = 28;
struct RailPage {
  const char* name;
  int y;
};
constexpr RailPage kPages[] = {
    {"Start", 79}, {"Geraete", 125}, {"Meeting", 171}, {"Freunde", 217}, {"Einstellungen", 263}};

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) std::from_chars(field.data(), field.data() + field.size(), utime);
    if (i == 15) std::from_chars(field.data(), field.data() + field.size(), stime);
  }
  return utime + stime;
}

// Percent of one core the process spends over the next `seconds`.
double cpu_over(pid_t pid, int seconds) {
  const std::uint64_t t0 = cpu_ticks(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * static_cast<double>(cpu_ticks(pid) - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
         elapsed;
}

// A square crossing the host's screen at 30 pictures a second until stopped.
class MovingSquare {
 public:
  explicit MovingSquare(const std::string& display)
      : thread_([this, display] {
          XDisplay x(display);
          Display* d = x.get();
          const ::Window root = DefaultRootWindow(d);
          GC gc = XCreateGC(d, root, 0, nullptr);
          int at = 0;
          for (auto next = std::chrono::steady_clock::now(); !stop_;
               next += std::chrono::microseconds(33'333)) {
            XSetForeground(d, gc, 0x505050);
            XFillRectangle(d, root, gc, at, 200, 200, 200);
            at = (at + 8) % 1000;
            XSetForeground(d, gc, 0xffc800);
            XFillRectangle(d, root, gc, at, 200, 200, 200);
            XSync(d, False);
            std::this_thread::sleep_until(next);
          }
          XFreeGC(d, gc);
        }) {}
  ~MovingSquare() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WindowRest : public TwoDesks {
 public:
  void TestBody() override {}

  int run(int seconds) {
    auto window = start_window(viewer_config, viewer_screen.display());
    XDisplay x(viewer_screen.display());
    Desk desk(viewer_screen.display());
    const ::Window main = x.find("Z-Elmora", true);
    int ox = 0, oy = 0;
    ::Window child = 0;
    if (main) XTranslateCoordinates(x.get(), main, DefaultRootWindow(x.get()), 0, 0, &ox, &oy, &child);
    const auto away = [&] { desk.run({"/usr/bin/xdotool", "mousemove", "1595", "995"}); };
    std::printf("window_rest_bench: %d s per measurement, Xvfb with software GL\n", seconds);
    for (const RailPage& page : kPages) {
      desk.click(ox + kRailX, oy + page.y);
      away();  // no hover, no tooltip
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::printf("  main window at rest, page %-14s %6.2f %% of a core\n", page.name,
                  cpu_over(window->pid(), seconds));
      std::fflush(stdout);
    }
    desk.click(ox + kRailX, oy + kPages[0].y);
    const std::string id = start_pattern_host();
    if (id.empty()) return 1;
    const ::Window session = connect_from_start_page(x, desk, id, *window);
    if (!session) return 1;
    std::optional<MovingSquare> square(std::in_place, host_screen.display());
    away();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  session window, remote square moving at 30/s, main window behind: %6.2f %% of a core\n",
                cpu_over(window->pid(), seconds));
    square.reset();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  session window, remote screen standing still:                     %6.2f %% of a core\n",
                cpu_over(window->pid(), seconds));
    return 0;
  }
};

}  // namespace
}  // namespace ze::test

int main(int argc, char** argv) {
  int seconds = 30;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), seconds);
  if (seconds < 1) seconds = 1;
  ze::test::WindowRest bench;
  return bench.run(seconds);
}
