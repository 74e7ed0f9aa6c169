#include "ui/winstart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/config.h"
#include "ui/fonts.h"
#include "ui/icons.h"
#include "ui/logo.h"
#include "ui/mainapp.h"
#include "ui/sessions.h"
#include "ui/sessionwin.h"
#include "ui/settings.h"

namespace ze {

std::atomic<std::uint8_t> first_frame_drawn{0};
std::atomic<std::uint8_t> gui_start_given_up{0};

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Linux wording: what fails here is the X display or the GL driver.
constexpr std::string_view kGraphicsHint =
    "Dieser Rechner stellt keine brauchbare Grafikausgabe bereit.\n\n"
    "Das passiert auf Servern ohne grafische Sitzung (kein X-Server, DISPLAY nicht gesetzt) "
    "und in SSH-Sitzungen ohne X-Weiterleitung.\n\n"
    "Was hilft:\n"
    "  • an einer grafischen X11-Sitzung anmelden oder DISPLAY auf einen laufenden X-Server setzen\n"
    "  • die Mesa-OpenGL-Treiber installieren (Paket libgl1-mesa-dri)\n"
    "  • in einer virtuellen Maschine die Grafikbeschleunigung einschalten";
constexpr std::string_view kRefusedHint = "Der Start wurde vom Betriebssystem abgewiesen.";

platform::WindowOptions normal_options(bool start_hidden, platform::GlPath path) {
  platform::WindowOptions o;
  o.title = std::string(kProgramName);
  o.width = 1100;
  o.height = 720;
  o.min_width = 700;
  o.min_height = 470;
  o.visible = !start_hidden;
  o.gl_path = path;
  o.icon = load_window_icon();
  o.font_atlas = &shared_font_atlas();
  return o;
}

}  // namespace

bool parse_renderer_choice(std::string_view text) {
  const std::string lower = lower_ascii(text);
  return lower == "dx" || lower == "directx" || lower == kGpuLayerShortName;
}

platform::RgbaImage load_window_icon() {
  return logo_image(256);
}

bool is_graphics_failure(std::string_view text) {
  const std::string lower = lower_ascii(text);
  // "display": on this platform a missing X display is the usual way of
  // having no graphics at all.
  for (std::string_view word :
       {"opengl", "glx", "wgl", "egl", "no available", "context", "pixel format", "surface", "display"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string gui_start_report(std::string_view text, const std::filesystem::path& start_log) {
  return fmt::format(
      "{} konnte kein Fenster oeffnen.\n\n{}\n\nDER RECHNER BLEIBT TROTZDEM ERREICHBAR: {} laeuft im "
      "Hintergrund "
      "weiter, man kann sich also von aussen daraufschalten.\n\nDamit das auch nach einem Neustart und vor "
      "der "
      "Anmeldung gilt, das Programm einmal als Dienst ohne Fenster einrichten (etwa als systemd-Dienst), der "
      "aufruft:\n    {} --headless\n\nTechnische Meldung:\n{}\n\nAlle Einzelheiten stehen in:\n{}",
      kProgramName, is_graphics_failure(text) ? kGraphicsHint : kRefusedHint, kProgramName, "z-elmora", text,
      start_log.string());
}

std::string all_tries_failed_text(std::string_view first, std::string_view second, std::string_view third) {
  return fmt::format("{} | ohne Hardwarebeschleunigung: {} | {}: {}", first, second, kGpuLayerName, third);
}

std::string start_log_line(std::int64_t unix_seconds, std::string_view text) {
  return fmt::format("[unix {}] Start fehlgeschlagen ({} {}): {}\n", std::max<std::int64_t>(0, unix_seconds),
                     kProgramName, kProgramVersion, text);
}

void report_gui_start_failure(std::string_view text) {
  const std::filesystem::path dir = config_dir();
  const std::filesystem::path log = dir / "start.log";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string line =
        start_log_line(std::chrono::duration_cast<std::chrono::seconds>(now).count(), text);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  const std::string report = gui_start_report(text, log);
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
}

std::string headless_status_line(SharedState& state) {
  const std::string id = state.device_id.get();
  const std::string status = state.host_status.get();
  return fmt::format("ohne Fenster: ID {} | {}", id, status);
}

void headless_after_gui_failure(SharedStateRef state) {
  capture_log("Oberflaeche geht nicht - laufe als Host ohne Fenster weiter");
  std::optional<std::string> last;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::string line = headless_status_line(*state);
    if (line != last) {
      capture_log(line);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      last = std::move(line);
    }
  }
}

std::uint64_t window_grace_seconds() {
  if (const auto value = env_string("QX_FENSTER_FRIST_SEK")) {
    if (const auto n = parse_arg_number(*value)) return *n;
  }
  return 25;
}

void window_watchdog(SharedStateRef state) {
  const std::uint64_t grace = window_grace_seconds();
  if (grace > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min<std::uint64_t>(grace, 1u << 30)));
  if (first_frame_drawn.load() == 0 && gui_start_given_up.load() == 0) {
    report_gui_start_failure(
        fmt::format("Das Fenster kam auch nach {} Sekunden nicht hoch (kein Bild gezeichnet)", grace));
    headless_after_gui_failure(std::move(state));
  }
}

// How often the main window's frame is made at rest, and the session
// window's at most between pictures, in seconds.
constexpr std::chrono::milliseconds kRestLook{500};
constexpr std::chrono::milliseconds kSessionLook{100};
constexpr std::chrono::milliseconds kMeetingLook{8};

// The session shows inside the main window and a new picture waits.
bool inline_picture_waiting(MainApp& app) {
  if (app.session_window || !app.shared->connected.load()) return false;
  return app.shared->latest_frame.with(
      [&](const std::optional<RemoteFrame>& f) { return f && f->sequence != app.last_frame_seq; });
}

Status run_window(const RunnerOptions& options, const AppCreator& creator) {
  if (options.refuse_with) return fail("Anwendung konnte nicht erzeugt werden: " + *options.refuse_with);
  auto window = platform::Window::create(options.window);
  if (!window) return fail(window.error());
  platform::Window& w = **window;
  w.make_current();
  auto app = creator(w);
  if (!app) {
    window->reset();
    return fail("Anwendung konnte nicht erzeugt werden: " + app.error());
  }
  MainApp& a = **app;
  // Pictures and status texts from other threads wake the loop; otherwise
  // it sleeps until input comes or the next look is due.
  set_window_wakeup(platform::wake_event_loop);
  // After input the toolkit needs a few frames to settle. Without input the
  // main window's frame is still made twice a second (timers, files
  // other processes leave, cells set without a wake-up) but shown only when
  // it looks different.
  int settle_frames = 3;
  std::uint64_t seen_status = status_changes();
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    // The meeting window keeps its own pace inside the main window's frame:
    // while it is open the loop looks for its pictures every 8 ms.
    const bool meeting_open = a.meeting_window_open && meeting_hooks().frame_due;
    const bool busy = a.repaint_now || settle_frames > 0;
    const auto now = std::chrono::steady_clock::now();
    const auto until_look = std::chrono::duration_cast<std::chrono::milliseconds>(next_look - now);
    auto cap = kRestLook;
    if (a.session_window) cap = kSessionLook;
    if (meeting_open) cap = kMeetingLook;
    const auto wait = std::clamp(std::min(until_look, cap), std::chrono::milliseconds(1), kRestLook);
    platform::pump_events(busy ? 0.0 : std::chrono::duration<double>(wait).count());
    const std::uint64_t status = status_changes();
    const bool main_due = busy || !w.pending_events().empty() || w.wants_picture() || status != seen_status ||
                          std::chrono::steady_clock::now() >= next_look || inline_picture_waiting(a) ||
                          (meeting_open && meeting_hooks().frame_due(a));
    if (main_due) {
      seen_status = status;
      next_look = std::chrono::steady_clock::now() + kRestLook;
      w.begin_frame();
      settle_frames = w.frame_events().empty() ? std::max(0, settle_frames - 1) : 3;
      update(a, w);
      if (a.shot_requested) w.invalidate();
      const Theme t = current_theme();
      w.end_frame_if_changed(t.bg.r / 255.0f, t.bg.g / 255.0f, t.bg.b / 255.0f);
      if (a.shot_requested) {
        a.shot_requested = false;
        if (auto picture = w.read_pixels()) a.shot_picture = std::move(*picture);
      }
      if (w.close_requested()) break;
    }
    if (session_frame_due(a) && draw_session_window(a, w)) end_remote_session(a);
  }
  set_window_wakeup({});
  w.make_current();
  settings_writes(a, true);  // changes still waiting for their pace
  app->reset();
  clear_icon_textures();
  window->reset();
  platform::shutdown_windowing();
  return {};
}

Status start_window(Startup& startup, bool start_hidden, std::optional<SetupLink> setup) {
  const auto choice = env_string("QX_RENDERER");
  const bool gpu_layer_first = choice && parse_renderer_choice(*choice);
  std::thread(window_watchdog, startup.state).detach();
  const bool gl_kaputt = env_string("QX_TEST_GL_KAPUTT") == "1";

  std::optional<std::pair<std::string, std::string>> pending;
  if (setup) pending = std::make_pair(setup->code, setup->name);
  auto creator = [&](platform::Window&) -> Result<std::unique_ptr<MainApp>> {
    return create_app(startup.state, start_hidden, pending);
  };

  struct Try {
    platform::GlPath path;
    bool may_refuse;
  };
  const Try tries[3] = {
      {gpu_layer_first ? platform::GlPath::SoftwareEgl : platform::GlPath::Default, true},
      {platform::GlPath::NoHardware, true},
      {platform::GlPath::SoftwareEgl, false},
  };
  std::string errors[3];
  for (int i = 0; i < 3; ++i) {
    RunnerOptions options{normal_options(start_hidden, tries[i].path), std::nullopt};
    if (gl_kaputt && tries[i].may_refuse) options.refuse_with = std::string(kGlKaputtText);
    auto ran = run_window(options, creator);
    if (ran) return {};
    errors[i] = ran.error();
    if (i == 0)
      capture_log(fmt::format("Oberflaeche startet nicht ({}) - zweiter Anlauf ohne Hardwarebeschleunigung",
                              errors[0]));
    if (i == 1)
      capture_log(fmt::format("OpenGL geht nicht ({}) - dritter Anlauf mit {}", errors[1], kGpuLayerName));
  }
  gui_start_given_up.store(1);
  report_gui_start_failure(all_tries_failed_text(errors[0], errors[1], errors[2]));
  headless_after_gui_failure(startup.state);
}

Status run_shot(Startup& startup) {
  const DemoOptions demo = demo_options_from(startup.args.list);
  platform::WindowOptions o;
  o.title = std::string(kProgramName);
  o.width = 1180;
  o.height = 800;
  o.offscreen = true;
  o.icon = load_window_icon();
  o.font_atlas = &shared_font_atlas();
  return run_window(RunnerOptions{o, std::nullopt},
                    [&](platform::Window&) -> Result<std::unique_ptr<MainApp>> {
                      return create_demo_app(startup.state, demo);
                    });
}

}  // namespace ze
