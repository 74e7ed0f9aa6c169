#pragma once
// Opening the main window: up to three tries with different GL set-ups, a
// watchdog for a window that never draws, and, when graphics cannot be had
// at all, a report (start.log and standard error) after which the process
// goes on as a host without a window.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/process.h"
#include "core/shared.h"
#include "platform/window.h"

namespace ze {

struct MainApp;

// Set by the main window at the start of every frame.
extern std::atomic<std::uint8_t> first_frame_drawn;
// Set just before the report that the third try failed.
extern std::atomic<std::uint8_t> gui_start_given_up;

// The short name of the software GL layer of the third try (also accepted by
// QX_RENDERER), and its name in the log line and the failure text.
inline constexpr std::string_view kGpuLayerShortName = "egl";
inline constexpr std::string_view kGpuLayerName = "EGL/llvmpipe";
inline constexpr std::string_view kGlKaputtText = "TEST: OpenGL kuenstlich abgeschaltet";

// True for "dx", "directx" or the software layer's short name, in any case.
bool parse_renderer_choice(std::string_view text);

// The program's logo as RGBA (256 x 256), or one sky-blue pixel.
platform::RgbaImage load_window_icon();

bool is_graphics_failure(std::string_view text);
// The whole report for a failure text.
std::string gui_start_report(std::string_view text, const std::filesystem::path& start_log);
// The failure text after all three tries, their errors in order.
std::string all_tries_failed_text(std::string_view first, std::string_view second, std::string_view third);
// The start.log line, line break included.
std::string start_log_line(std::int64_t unix_seconds, std::string_view text);
void report_gui_start_failure(std::string_view text);
// The line the host without a window prints when its state changes.
std::string headless_status_line(SharedState& state);
[[noreturn]] void headless_after_gui_failure(SharedStateRef state);
// QX_FENSTER_FRIST_SEK, 25 when unset or not an unsigned decimal.
std::uint64_t window_grace_seconds();
void window_watchdog(SharedStateRef state);

// ---- the window runner ----------------------------------------------------

struct RunnerOptions {
  platform::WindowOptions window;
  // Fails the try before any window is made (QX_TEST_GL_KAPUTT).
  std::optional<std::string> refuse_with;
};

using AppCreator = std::function<Result<std::unique_ptr<MainApp>>(platform::Window&)>;

// Opens the window, lets the creator build the application and draws frames
// until the window is closed. Fails with a description when the window or
// the application cannot be made.
Status run_window(const RunnerOptions& options, const AppCreator& creator);

// The normal start with its three tries, watchdog and fallback (never
// returns when all tries fail).
Status start_window(Startup& startup, bool start_hidden, std::optional<SetupLink> setup);
// --shot FILE: one off-screen try of the demo window.
Status run_shot(Startup& startup);

}  // namespace ze
