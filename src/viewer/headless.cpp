#include "viewer/headless.h"

#include <fmt/format.h>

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
};

LatestPicture latest_picture(SharedState& state) {
  return state.latest_frame.with([](const std::optional<RemoteFrame>& f) {
    return f ? LatestPicture{f->sequence, f->width, f->height} : LatestPicture{};
  });
}

float seconds_since(Clock& clock, SteadyTime start) {
  return std::chrono::duration<float>(clock.now() - start).count();
}

}  // namespace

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
  std::optional<std::uint8_t> monitor;
  std::optional<std::string> sendfile;
};

ConnectOptions connect_options(const Args& args) {
  ConnectOptions o;
  o.frames = frames_arg(args, "--connect", 3);
  o.game = has_arg(args, "--game");
  if (auto n = arg_after(args, "--monitor")) o.monitor = parse_arg_u8(*n);
  o.sendfile = arg_after(args, "--sendfile");
  return o;
}

struct ConnectProgress {
  bool listed = false;
  bool connected_actions = false;
  bool monitor_confirmed = false;
  bool game_done = false;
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
  const auto picture = latest_picture(state);
  if (picture.sequence != p.last_printed) {
    print_line(fmt::format("frame {} {}x{}", picture.sequence, picture.width, picture.height));
    p.last_printed = picture.sequence;
  }
  if (picture.sequence >= o.frames) {
    const auto stats = state.stats.get();
    const auto cursor = state.remote_cursor.get();
    print_line(fmt::format("OK: {} Frames in {:.1f}s, {} fps, {} kbit/s, {} ms rtt, Cursor ({}, {}, {})",
                           picture.sequence, seconds_since(clock, start), stats.fps, stats.kbit_per_s,
                           std::lround(stats.rtt_ms), cursor.x, cursor.y, cursor.visible));
    print_line(fmt::format("Transport: {} ({} Bilder direkt per UDP, Rest ueber den Relay)",
                           state.direct_path.load() ? "direkt (P2P)" : "Relay",
                           state.direct_frames_in.load()));
    print_line(audio_line(*state.audio));
    return 0;
  }
  const std::string status = state.viewer_status.get();
  // A session that ended without its pictures fails at once.
  if (status_failed(status) || !state.session_active.load()) {
    print_line(fmt::format("FAIL: {}", status));
    return 1;
  }
  if (clock.now() - start > std::chrono::seconds(30)) {
    print_line(fmt::format("FAIL: {}", status));
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int connect_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options) {
  Clock& clock = *options.clock;
  const ConnectOptions o = connect_options(args);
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
  spawn_viewer_session(runtime().get_executor(), startup.state, id, password, viewer_options_from_env());
  return connect_poll_loop(startup.args, *startup.state);
}

int ask_test_job(Startup& startup) {
  const std::string id = arg_at(startup.args, "--ask", 1).value_or("");
  spawn_viewer_session(runtime().get_executor(), startup.state, id, std::nullopt, viewer_options_from_env());
  return ask_poll_loop(startup.args, *startup.state);
}

}  // namespace ze
