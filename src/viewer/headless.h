#pragma once
// Command-line viewers without a window for scripted end-to-end checks:
// `--connect ID [PASSWORD [FRAMES]] [--game] [--h264] [--monitor N]
// [--sendfile PATH] [--probe X,Y] [--poll MS]` and `--ask ID [FRAMES]`. Each
// prints its lines and returns the exit code (0 passed, 1 failed, 2 bad
// option value).
//
// --h264 tells the host, once the first picture is in, that H.264 pictures
// are welcome (the session itself declines them), so the host's H.264 path
// can be measured end to end.
//
// With --probe every new picture also gets the line
// `probe SEQUENCE R G B NANOSECONDS PATH`: the colour of the picture at the
// point (`- - -` when the point lies outside it), the steady-clock time at
// which the picture was put into the slot (nanoseconds since the clock's
// epoch, comparable across processes), and `direct` or `relay` for the path
// the session's pictures take. A probing viewer has no overall time limit:
// it runs until it has FRAMES pictures or its session ends. --poll sets how
// often the slot is looked at (1 to 1000 ms, default 200).

#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/result.h"
#include "core/process.h"

namespace ze {

int connect_test_job(Startup& startup);
int ask_test_job(Startup& startup);

// The same with a clock and a poll step that tests can choose; the session
// must already have been started on `state` by the caller.
struct HeadlessOptions {
  Clock* clock = &steady_clock();
  std::chrono::milliseconds step{200};
};
int connect_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options = {});
int ask_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options = {});

// One coordinate of a probe point: a fraction of the picture's side
// (written with a '.', from 0 to 1) or a pixel position.
struct ProbeCoord {
  bool fraction = false;
  double value = 0;
  bool operator==(const ProbeCoord&) const = default;
};
struct ProbePoint {
  ProbeCoord x;
  ProbeCoord y;
  bool operator==(const ProbePoint&) const = default;
};
// "X,Y"; anything else is an error that names the option.
Result<ProbePoint> parse_probe_point(std::string_view text);
Result<std::chrono::milliseconds> parse_poll_step(std::string_view text);
// The pixel a point falls on in a picture of the given size; nothing when a
// pixel position lies outside it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_pixel(const ProbePoint& point,
                                                                   std::uint32_t width, std::uint32_t height);

// A viewer status text counts as failed when it begins with "Fehler".
bool status_failed(std::string_view status);

}  // namespace ze
