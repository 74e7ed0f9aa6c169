#include "selftest/mediatests.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "media/meetcam.h"
#include "media/meetschirm.h"
#include "meet/meetsig.h"
#include "picture/h264.h"
#include "platform/camera.h"
#include "selftest/meetsupport.h"
#include "selftest/pngfile.h"

namespace ze {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string* arg(const std::vector<std::string>& args, std::size_t i) {
  return i < args.size() ? &args[i] : nullptr;
}

float fraction_at(const std::vector<std::string>& args, std::size_t i, float fallback) {
  const std::string* a = arg(args, i);
  return a ? parse_fraction_text(*a).value_or(fallback) : fallback;
}

std::string_view pixels_name(CameraPixels p) {
  switch (p) {
    case CameraPixels::Mjpeg:
      return "MJPEG";
    case CameraPixels::Yuyv:
      return "YUYV";
    case CameraPixels::Nv12:
      return "NV12";
  }
  return "?";
}

// Mean of R, G and B over RGBX pixels, 0..1.
double rgbx_brightness(const std::vector<std::uint8_t>& pixels) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) sum += pixels[i] + pixels[i + 1] + pixels[i + 2];
  const std::size_t n = pixels.size() / 4;
  return n ? double(sum) / double(n) / 765.0 : 0.0;
}

// One camera from opening to a stored picture; false after a FEHLER line.
bool diagnose_camera(const CamtestOptions& o, CameraLayer& layer, const CameraEntry& camera,
                     const LineSink& out) {
  const std::string tag = fmt::format("KAMERA {}", camera.index);
  auto device = layer.open(camera.index, o.width, o.height, o.fps);
  if (!device) {
    out(fmt::format("{} FEHLER Oeffnen: {}", tag, device.error()));
    return false;
  }
  const CameraFormat f = (*device)->format();
  out(fmt::format("{} OFFEN name={} format={} {}x{} (verlangt {}x{} bei {}/s)", tag, (*device)->name(),
                  pixels_name(f.pixels), f.width, f.height, o.width, o.height, o.fps));
  if (auto started = (*device)->start(); !started) {
    out(fmt::format("{} FEHLER Start: {}", tag, started.error()));
    return false;
  }
  std::uint32_t good = 0, unreadable = 0;
  std::string last_error;
  std::vector<std::uint8_t> pixels, kept;
  std::uint32_t kept_w = 0, kept_h = 0;
  const auto begin = Steady::now();
  const auto deadline = begin + std::chrono::seconds(o.seconds);
  while (good + unreadable < o.frames && Steady::now() < deadline) {
    auto frame = (*device)->next_frame();
    if (!frame) {
      last_error = frame.error();
      ++unreadable;
      continue;
    }
    if (auto decoded = decode_camera_frame(*frame, pixels); !decoded) {
      last_error = decoded.error();
      ++unreadable;
      continue;
    }
    ++good;
    kept.swap(pixels);
    kept_w = frame->width;
    kept_h = frame->height;
  }
  (*device)->stop();
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  out(fmt::format("{} BILDER {} in {:.1f} s ({:.1f}/s), unlesbar {}{}", tag, good, seconds,
                  seconds > 0 ? good / seconds : 0.0, unreadable,
                  last_error.empty() ? "" : fmt::format(" ({})", last_error)));
  if (good == 0) {
    out(fmt::format("{} FEHLER kein lesbares Bild", tag));
    return false;
  }
  for (std::size_t i = 3; i < kept.size(); i += 4) kept[i] = 255;
  const auto file = std::filesystem::path(o.folder) / fmt::format("camtest-{}.png", camera.index);
  if (auto written = write_png_rgba(file, kept, kept_w, kept_h); !written) {
    out(fmt::format("{} FEHLER Schreiben: {}", tag, written.error()));
    return false;
  }
  out(fmt::format("{} BILD {} ({}x{}, hell={:.2f})", tag, file.string(), kept_w, kept_h,
                  rgbx_brightness(kept)));
  return true;
}

}  // namespace

std::string crop_text(float x, float y, float w, float h) {
  return fmt::format("({}, {}, {}, {})", float_text(x), float_text(y), float_text(w), float_text(h));
}

int schirmshot_job(const std::vector<std::string>& args, const LineSink& out) {
  const std::string file = arg(args, 0) ? *arg(args, 0) : schirmshot_file();
  const std::uint32_t source = parse_u32_at(args, 1, 0);
  const std::uint64_t seconds = arg(args, 2) ? parse_u64_text(*arg(args, 2)).value_or(3) : 3;
  const CropRect crop{fraction_at(args, 3, 0.0f), fraction_at(args, 4, 0.0f), fraction_at(args, 5, 1.0f),
                      fraction_at(args, 6, 1.0f)};
  auto screen = start_screen_thread({0, source});
  if (!screen) {
    out(fmt::format("SCHIRMSHOT FEHLER {}", screen.error()));
    return 1;
  }
  out(fmt::format("SCHIRMSHOT quelle={} ausschnitt={}", screen->name,
                  crop_text(crop.x, crop.y, crop.w, crop.h)));
  screen->set_crop(crop);
  // Seconds beyond what a clock can add count as waiting for ever.
  const auto wait = std::chrono::seconds(std::min<std::uint64_t>(seconds, 100'000'000));
  const auto deadline = Steady::now() + wait;
  std::optional<Nv12Frame> picture;
  while (Steady::now() < deadline) {
    if (auto f = screen->take_frame()) picture = std::move(f);
    std::this_thread::sleep_for(50ms);
  }
  int code = 1;
  if (!picture) {
    out(fmt::format("SCHIRMSHOT KEIN BILD ({})", screen->status()));
  } else {
    std::vector<std::uint8_t> rgba;
    const std::uint64_t need = std::uint64_t(picture->width) * 4 * picture->height;
    if (!nv12_to_rgba(picture->data, picture->width, picture->height, picture->width, picture->height,
                      rgba)) {
      out("SCHIRMSHOT NV12 UNVOLLSTAENDIG");
    } else if (need > rgba.size()) {
      out("SCHIRMSHOT PUFFER PASST NICHT");
    } else if (auto written = write_png_rgba(file, rgba, picture->width, picture->height); !written) {
      out(fmt::format("SCHIRMSHOT SCHREIBFEHLER {}", written.error()));
    } else {
      out(fmt::format("SCHIRMSHOT OK {} ({}x{})", file, picture->width, picture->height));
      code = 0;
    }
  }
  screen->stop();
  return code;
}

CamtestOptions camtest_options(const std::vector<std::string>& args) {
  CamtestOptions o;
  o.folder = arg(args, 0) ? *arg(args, 0) : camtest_default_folder();
  o.width = parse_u32_at(args, 1, 640);
  o.height = parse_u32_at(args, 2, 360);
  o.fps = parse_u32_at(args, 3, 15);
  return o;
}

int camtest_job(const CamtestOptions& options, CameraLayer& layer, const LineSink& out) {
  auto cameras = layer.cameras();
  if (!cameras) {
    out(fmt::format("KAMERATEST FEHLER Kameraliste: {}", cameras.error()));
    return 1;
  }
  out(fmt::format("KAMERATEST kameras={} ordner={}", cameras->size(), options.folder));
  for (const auto& c : *cameras) out(fmt::format("KAMERA {} name={}", c.index, c.name));
  if (cameras->empty()) {
    out("KAMERATEST FEHLER keine Kamera gefunden");
    return 1;
  }
  std::size_t failed = 0;
  for (const auto& c : *cameras)
    if (!diagnose_camera(options, layer, c, out)) ++failed;
  if (failed) {
    out(fmt::format("KAMERATEST FEHLER {} von {} Kameras ohne Bild", failed, cameras->size()));
    return 1;
  }
  out("KAMERATEST FERTIG");
  return 0;
}

int kameraliste_job(CameraLayer& layer, const LineSink& out) {
  auto cameras = layer.cameras();
  const std::size_t n = cameras ? cameras->size() : 0;
  out(fmt::format("KAMERAS {}", n));
  if (!cameras) {
    out(fmt::format("KAMERALISTE FEHLER {}", cameras.error()));
    return 1;
  }
  for (std::size_t i = 0; i < n; ++i)
    out(fmt::format("KAMERA {} name={} id={}", i, (*cameras)[i].name, (*cameras)[i].index));
  return 0;
}

}  // namespace ze
