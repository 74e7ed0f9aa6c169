#include "selftest/inputtest.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "viewer/commands.h"
#include "viewer/viewer.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// How far (in ten-thousandths of the screen) the host's pointer may stand
// from where it was sent.
constexpr std::int32_t kPointerSlack = 150;
// How much longer than its pause a step waits for a host that is slow to
// report its pointer before calling it a failure.
constexpr std::chrono::milliseconds kSlowHostGrace = 5000ms;
constexpr std::uint8_t kRelease = 6;
constexpr std::uint32_t kCtrlSpecial = 21;
constexpr std::uint16_t kNumLockVk = 0x90;

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Script {
 public:
  Script(SharedState& state, Clock& clock, SteadyTime start) : st_(state), clock_(clock), start_(start) {}

  std::uint64_t ms() const { return millis_since(start_, clock_.now()); }
  void step(const std::string& text) { print_line(fmt::format("[{:>6} ms] {}", ms(), text)); }
  void send(SessionMessage m) { send_session_command(st_, std::move(m)); }
  void pause(std::chrono::milliseconds d) { clock_.sleep_for(d); }

  // Waits through the pause for the host's pointer to come near (x, y),
  // and a while longer for a busy host; a failure line when it did not.
  void expect_pointer(std::int32_t x, std::int32_t y, std::chrono::milliseconds pause) {
    const SteadyTime until = clock_.now() + pause;
    const SteadyTime last_chance = until + kSlowHostGrace;
    bool near = false;
    RemoteCursor c;
    do {
      c = st_.remote_cursor.get();
      near = std::abs(c.x - x) <= kPointerSlack && std::abs(c.y - y) <= kPointerSlack;
      if (!near) clock_.sleep_for(50ms);
    } while (!near && clock_.now() < last_chance);
    if (clock_.now() < until) clock_.sleep_for(until - clock_.now());
    if (!near) fail(fmt::format("Mauszeiger des Hosts steht bei {}/{} statt {}/{}", c.x, c.y, x, y));
  }

  // 30 relative moves; the host's pointer must have moved that way.
  void relative_moves(std::int32_t dx, std::int32_t dy) {
    const RemoteCursor before = st_.remote_cursor.get();
    for (int i = 0; i < 30; ++i) {
      send(msg::PointerRel{dx, dy});
      pause(10ms);
    }
    pause(1400ms);
    const RemoteCursor after = st_.remote_cursor.get();
    const Resolution size = st_.remote_size.get();
    // A third of the way at least: the host may accelerate or meet an edge.
    auto moved = [](std::int32_t from, std::int32_t to, std::int32_t px, std::uint32_t extent) {
      if (px == 0 || extent == 0) return true;
      const double expected = 30.0 * px * 10000.0 / extent;
      return (to - from) * (expected > 0 ? 1 : -1) >= std::abs(expected) / 3;
    };
    if (!moved(before.x, after.x, dx, size.width) || !moved(before.y, after.y, dy, size.height))
      fail(fmt::format("Mauszeiger des Hosts bewegte sich von {}/{} nach {}/{}", before.x, before.y, after.x,
                       after.y));
  }

  void fail(const std::string& what) {
    step("FEHLER: " + what);
    failures_.push_back(what);
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  SharedState& st_;
  Clock& clock_;
  SteadyTime start_;
  std::vector<std::string> failures_;
};

}  // namespace

int input_test_script(SharedState& state, Clock& clock, SteadyTime start) {
  Script s(state, clock, start);
  while (!state.connected.load()) {
    if (clock.now() - start > 20s) {
      print_line(fmt::format("FAIL: {}", state.viewer_status.get()));
      return 1;
    }
    clock.sleep_for(100ms);
  }
  print_line(fmt::format("verbunden nach {} ms", s.ms()));
  clock.sleep_for(900ms);

  s.step("mouse_abs 5000/5000 = Bildmitte");
  s.send(msg::PointerAbs{5000, 5000});
  s.expect_pointer(5000, 5000, 1600ms);
  s.step("mouse_abs 2500/2500 = oben links");
  s.send(msg::PointerAbs{2500, 2500});
  s.expect_pointer(2500, 2500, 1600ms);
  s.step("SetMode -> Spiel");
  s.send(msg::SetMode{1});
  state.session_mode.store(1);
  s.pause(900ms);
  s.step("mouse_delta 30x (+10/0) = +300 px relativ");
  s.relative_moves(10, 0);
  s.step("mouse_delta 30x (0/+8) = +240 px relativ");
  s.relative_moves(0, 8);
  for (int n = 1; n <= 2; ++n) {
    s.step(fmt::format("NumLock tippen #{}", n));
    s.send(msg::Reserved35{kNumLockVk, false, true});
    s.send(msg::Reserved35{kNumLockVk, false, false});
    s.pause(1500ms);
  }
  s.step("Strg DOWN (bleibt absichtlich haengen)");
  s.send(msg::Key{kCtrlSpecial, true, true});
  s.pause(1600ms);
  s.step("Special RELEASE (haengende Tasten loesen)");
  s.send(msg::SpecialKey{kRelease});
  s.pause(1600ms);
  const std::string marker = fmt::format("QX-CLIP-{}", s.ms());
  s.step(fmt::format("Zwischenablage -> {}", marker));
  s.send(msg::ClipboardText{marker});
  s.pause(2500ms);

  s.step("warte auf Zwischenablage-Nachrichten vom Host (max 10 s)");
  const SteadyTime wait_start = clock.now();
  while (state.clipboard_received.load() == 0 && clock.now() - wait_start < 10s) clock.sleep_for(200ms);
  if (const auto count = state.clipboard_received.load(); count == 0) {
    s.fail("keine Zwischenablage vom Host bekommen");
  } else {
    s.step(fmt::format("{} Zwischenablage-Update(s) vom Host empfangen", count));
  }
  s.step("SetMode -> Fernwartung");
  s.send(msg::SetMode{0});
  state.session_mode.store(0);
  s.pause(600ms);

  const SessionStats stats = state.stats.get();
  const Resolution size = state.remote_size.get();
  if (!s.failures().empty()) {
    print_line(
        fmt::format("FAIL: inputtest mit {} Fehler(n): {}", s.failures().size(), s.failures().front()));
    return 1;
  }
  print_line(fmt::format("OK: inputtest durch, Remote {}x{}, {:.0f} fps, {:.0f} kbit/s, {:.0f} ms rtt",
                         size.width, size.height, stats.fps, stats.kbit_per_s, stats.rtt_ms));
  return 0;
}

int input_test_job(Startup& startup) {
  const std::string id = arg_at(startup.args, "--inputtest", 1).value_or("");
  const std::string password = arg_at(startup.args, "--inputtest", 2).value_or("");
  Clock& clock = steady_clock();
  const SteadyTime start = clock.now();
  spawn_viewer_session(runtime().get_executor(), startup.state, id, password);
  return input_test_script(*startup.state, clock, start);
}

}  // namespace ze
