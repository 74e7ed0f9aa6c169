#include "viewer/headless.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/runtime.h"
#include "viewer/commands.h"
#include "viewer/viewer.h"
#include "viewer/xfer.h"

namespace ze {

namespace {

constexpr std::uint64_t kDefaultFrames = 10;

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::uint64_t frames_arg(const Args& args, std::string_view sw, std::size_t position) {
  auto text = arg_at(args, sw, position);
  if (!text) return kDefaultFrames;
  return parse_arg_number(*text).value_or(kDefaultFrames);
}

struct LatestPicture {
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SteadyTime stored{};
  std::optional<std::array<std::uint8_t, 3>> colour;  // at the probe point
  bool direct = false;
};

// The colour is read under the slot's lock, so it belongs to exactly the
// picture whose sequence and time go with it.
LatestPicture latest_picture(SharedState& state, const std::optional<ProbePoint>& probe = std::nullopt) {
  return state.latest_frame.with([&](const std::optional<RemoteFrame>& f) {
    if (!f) return LatestPicture{};
    LatestPicture p{f->sequence, f->width, f->height, f->stored, std::nullopt, f->direct};
    if (!probe) return p;
    const auto pixel = probe_pixel(*probe, f->width, f->height);
    if (!pixel) return p;
    const std::size_t at = (std::size_t{pixel->second} * f->width + pixel->first) * 4;
    if (at + 3 < f->rgba.size()) p.colour = {f->rgba[at], f->rgba[at + 1], f->rgba[at + 2]};
    return p;
  });
}

// The path is the one this picture came by, whatever the direct path's state.
std::string probe_line(const LatestPicture& p) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.stored.time_since_epoch()).count();
  const std::string colour =
      p.colour ? fmt::format("{} {} {}", (*p.colour)[0], (*p.colour)[1], (*p.colour)[2]) : "- - -";
  return fmt::format("probe {} {} {} {}", p.sequence, colour, ns, p.direct ? "direct" : "relay");
}

Result<ProbeCoord> parse_probe_coord(std::string_view text) {
  ProbeCoord c;
  if (text.find('.') == std::string_view::npos) {
    const auto pixel = parse_arg_u32(text);
    if (!pixel || text.starts_with('+')) return fail("");
    c.value = *pixel;
    return c;
  }
  c.fraction = true;
  if (text.empty() || text.front() < '0' || text.front() > '9') return fail("");
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), c.value, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size() || !(c.value >= 0.0 && c.value <= 1.0))
    return fail("");
  return c;
}

std::uint32_t probe_position(const ProbeCoord& c, std::uint32_t side) {
  if (!c.fraction) return static_cast<std::uint32_t>(c.value);
  // 1.0 means the last pixel, not the one beyond it.
  const auto at = static_cast<std::uint64_t>(std::floor(c.value * side));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(at, side - 1));
}

float seconds_since(Clock& clock, SteadyTime start) {
  return std::chrono::duration<float>(clock.now() - start).count();
}

}  // namespace

Result<ProbePoint> parse_probe_point(std::string_view text) {
  const auto bad = [&] {
    return fail(fmt::format("--probe erwartet X,Y (Pixel oder Anteile von 0.0 bis 1.0), nicht \"{}\"", text));
  };
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return bad();
  auto x = parse_probe_coord(text.substr(0, comma));
  auto y = parse_probe_coord(text.substr(comma + 1));
  if (!x || !y) return bad();
  return ProbePoint{*x, *y};
}

Result<std::chrono::milliseconds> parse_poll_step(std::string_view text) {
  const auto ms = parse_arg_number(text);
  if (!ms || *ms < 1 || *ms > 1000 || text.starts_with('+'))
    return fail(fmt::format("--poll erwartet Millisekunden von 1 bis 1000, nicht \"{}\"", text));
  return std::chrono::milliseconds(*ms);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_pixel(const ProbePoint& point,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint32_t x = probe_position(point.x, width);
  const std::uint32_t y = probe_position(point.y, height);
  if (x >= width || y >= height) return std::nullopt;
  return std::pair{x, y};
}

bool status_failed(std::string_view status) {
  return status.size() >= 6 && status.starts_with("Fehler");
}

int ask_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options) {
  Clock& clock = *options.clock;
  const std::uint64_t frames = frames_arg(args, "--ask", 2);
  const SteadyTime start = clock.now();
  std::uint64_t last_printed = 0;
  for (;;) {
    clock.sleep_for(options.step);
    const auto picture = latest_picture(state);
    if (picture.sequence != last_printed) {
      print_line(fmt::format("frame {}", picture.sequence));
      last_printed = picture.sequence;
    }
    if (picture.sequence >= frames) {
      print_line(fmt::format("OK: {} Frames in {:.1f}s, Code {}", picture.sequence,
                             seconds_since(clock, start), state.session_code.get()));
      return 0;
    }
    const std::string status = state.viewer_status.get();
    if (status_failed(status) || !state.session_active.load()) {
      print_line(fmt::format("FAIL: {}", status));
      return 1;
    }
    if (clock.now() - start > std::chrono::seconds(45)) {
      print_line(fmt::format("FAIL: Zeitueberschreitung - {}", status));
      return 1;
    }
  }
}

namespace {

struct ConnectOptions {
  std::uint64_t frames = kDefaultFrames;
  bool game = false;
  bool h264 = false;
  std::optional<std::uint8_t> monitor;
  std::optional<std::string> sendfile;
  std::optional<ProbePoint> probe;
};

// The text after an option that takes a value; a missing value is an error.
Result<std::optional<std::string>> option_value(const Args& args, std::string_view sw) {
  if (!has_arg(args, sw)) return std::optional<std::string>{};
  auto value = arg_after(args, sw);
  if (!value) return fail(fmt::format("{} ohne Wert", sw));
  return value;
}

Result<ConnectOptions> connect_options(const Args& args) {
  ConnectOptions o;
  o.frames = frames_arg(args, "--connect", 3);
  o.game = has_arg(args, "--game");
  o.h264 = has_arg(args, "--h264");
  if (auto n = arg_after(args, "--monitor")) o.monitor = parse_arg_u8(*n);
  o.sendfile = arg_after(args, "--sendfile");
  auto probe = option_value(args, "--probe");
  if (!probe) return fail(probe.error());
  if (*probe) {
    auto point = parse_probe_point(**probe);
    if (!point) return fail(point.error());
    o.probe = *point;
  }
  return o;
}

Result<HeadlessOptions> poll_options(const Args& args) {
  HeadlessOptions options;
  auto poll = option_value(args, "--poll");
  if (!poll) return fail(poll.error());
  if (*poll) {
    auto step = parse_poll_step(**poll);
    if (!step) return fail(step.error());
    options.step = *step;
  }
  return options;
}

struct ConnectProgress {
  bool listed = false;
  bool connected_actions = false;
  bool monitor_confirmed = false;
  bool game_done = false;
  bool h264_done = false;
  std::uint64_t last_printed = 0;
  SteadyTime file_start{};
  std::string audio_error;  // last one printed
};

// A session audio device problem shows once, as soon as it is known.
void report_audio_error(SharedState& state, ConnectProgress& p) {
  std::string error = state.audio->error.get();
  if (error.empty() || error == p.audio_error) return;
  print_line(fmt::format("Ton: {}", error));
  p.audio_error = std::move(error);
}

void list_displays_once(SharedState& state, ConnectProgress& p) {
  if (p.listed) return;
  const auto displays = state.remote_displays.get();
  if (displays.empty()) return;
  for (std::size_t i = 0; i < displays.size(); ++i)
    print_line(
        fmt::format("monitor {}: {} {}x{}", i, displays[i].name, displays[i].width, displays[i].height));
  p.listed = true;
}

void connected_actions_once(SharedState& state, const ConnectOptions& o, ConnectProgress& p, Clock& clock) {
  if (p.connected_actions || !state.connected.load()) return;
  if (o.monitor) {
    print_line(fmt::format("switching to monitor {}", *o.monitor));
    send_session_command(state, msg::SelectDisplay{*o.monitor});
  }
  if (o.sendfile) {
    const bool sent = state.transfers.with([&](std::shared_ptr<Transfers>& transfers) {
      if (!transfers) return false;
      print_line(fmt::format("sending file {}", *o.sendfile));
      send_file(*transfers, *o.sendfile);
      return true;
    });
    if (!sent) print_line("FAIL: kein Transfer-Modul");
    p.file_start = clock.now();
  }
  p.connected_actions = true;
}

void confirm_monitor(SharedState& state, const ConnectOptions& o, ConnectProgress& p) {
  if (!o.monitor || p.monitor_confirmed || !state.connected.load()) return;
  if (state.current_display.load() != *o.monitor) return;
  const auto size = state.remote_size.get();
  print_line(fmt::format("monitor active {} -> {}x{}", *o.monitor, size.width, size.height));
  p.monitor_confirmed = true;
}

std::optional<int> file_result(SharedState& state, const ConnectProgress& p, Clock& clock, SteadyTime start) {
  for (const auto& row : state.transfer_rows.get()) {
    if (row.incoming || !row.finished) continue;
    if (!row.status.empty()) {
      print_line(fmt::format("FILE FAIL: {} - {}", row.name, row.status));
      return 1;
    }
    print_line(fmt::format("FILE OK: {} ({} Bytes)", row.name, row.done));
    const double seconds = std::chrono::duration<double>(clock.now() - p.file_start).count();
    if (seconds > 0)
      print_line(fmt::format("FILE Tempo: {:.1f} MB/s in {:.2f} s",
                             static_cast<double>(row.done) / 1e6 / seconds, seconds));
    return 0;
  }
  if (clock.now() - start > std::chrono::seconds(120)) {
    print_line("FILE FAIL: Zeitueberschreitung");
    return 1;
  }
  return std::nullopt;
}

// The session audio's counts and, when a device failed, its text.
std::string audio_line(AudioLink& audio) {
  const std::string error = audio.error.get();
  return fmt::format("Ton: {} Pakete gesendet, {} empfangen{}", audio.packets_sent.load(),
                     audio.packets_received.load(), error.empty() ? "" : " - " + error);
}

std::optional<int> picture_result(SharedState& state, const ConnectOptions& o, ConnectProgress& p,
                                  Clock& clock, SteadyTime start) {
  if (o.game && !p.game_done && state.connected.load()) {
    send_session_command(state, msg::SetMode{1});
    state.session_mode.store(1);
    print_line("mode -> game");
    p.game_done = true;
  }
  const auto picture = latest_picture(state, o.probe);
  if (picture.sequence != p.last_printed) {
    print_line(fmt::format("frame {} {}x{}", picture.sequence, picture.width, picture.height));
    if (o.probe) print_line(probe_line(picture));
    p.last_printed = picture.sequence;
  }
  // The session itself turns H.264 down right after the handshake; a picture
  // in the slot means that message is already queued, so this one follows it.
  if (o.h264 && !p.h264_done && picture.sequence > 0) {
    send_session_command(state, msg::AllowH264{true});
    print_line("h264 -> allowed");
    p.h264_done = true;
  }
  if (picture.sequence >= o.frames) {
    const auto stats = state.stats.get();
    const auto cursor = state.remote_cursor.get();
    print_line(fmt::format("OK: {} Frames in {:.1f}s, {} fps, {} kbit/s, {} ms rtt, Cursor ({}, {}, {})",
                           picture.sequence, seconds_since(clock, start), stats.fps, stats.kbit_per_s,
                           std::lround(stats.rtt_ms), cursor.x, cursor.y, cursor.visible));
    print_line(fmt::format("Transport: {} ({} Bilder direkt per UDP, {} ueber den Relay)",
                           state.direct_path.load() ? "direkt (P2P)" : "Relay", state.direct_frames_in.load(),
                           state.relay_frames_in.load()));
    print_line(audio_line(*state.audio));
    return 0;
  }
  const std::string status = state.viewer_status.get();
  // A session that ended without its pictures fails at once.
  if (status_failed(status) || !state.session_active.load()) {
    print_line(fmt::format("FAIL: {}", status));
    return 1;
  }
  // A probing viewer is measuring for as long as its caller wants.
  if (!o.probe && clock.now() - start > std::chrono::seconds(30)) {
    print_line(fmt::format("FAIL: {}", status));
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int connect_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options) {
  Clock& clock = *options.clock;
  const auto parsed = connect_options(args);
  if (!parsed) {
    print_line(fmt::format("FAIL: {}", parsed.error()));
    return 2;
  }
  const ConnectOptions& o = *parsed;
  const SteadyTime start = clock.now();
  ConnectProgress progress;
  for (;;) {
    clock.sleep_for(options.step);
    list_displays_once(state, progress);
    connected_actions_once(state, o, progress, clock);
    confirm_monitor(state, o, progress);
    report_audio_error(state, progress);
    auto result = o.sendfile ? file_result(state, progress, clock, start)
                             : picture_result(state, o, progress, clock, start);
    if (result) return *result;
  }
}

int connect_test_job(Startup& startup) {
  const std::string id = arg_at(startup.args, "--connect", 1).value_or("");
  const std::string password = arg_at(startup.args, "--connect", 2).value_or("");
  // Bad option values end the job before any session starts.
  auto options = poll_options(startup.args);
  std::string error;
  if (!options) {
    error = options.error();
  } else if (auto o = connect_options(startup.args); !o) {
    error = o.error();
  }
  if (!error.empty()) {
    print_line(fmt::format("FAIL: {}", error));
    return 2;
  }
  spawn_viewer_session(runtime().get_executor(), startup.state, id, password, viewer_options_from_env());
  return connect_poll_loop(startup.args, *startup.state, *options);
}

int ask_test_job(Startup& startup) {
  const std::string id = arg_at(startup.args, "--ask", 1).value_or("");
  spawn_viewer_session(runtime().get_executor(), startup.state, id, std::nullopt, viewer_options_from_env());
  return ask_poll_loop(startup.args, *startup.state);
}

}  // namespace ze
