#include "ui/screenshot.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "ui/mainapp.h"

namespace ze {

Result<std::string> encode_shot_jpeg(const platform::RgbaImage& picture) {
  if (picture.width <= 0 || picture.height <= 0) return fail("leeres Bild");
  if (picture.width >= 65536 || picture.height >= 65536) return fail("Bild zu gross fuer JPEG");
  std::vector<std::uint8_t> rgb(static_cast<size_t>(picture.width) * picture.height * 3);
  for (size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = picture.pixels[i];
    rgb[j + 1] = picture.pixels[i + 1];
    rgb[j + 2] = picture.pixels[i + 2];
  }
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return fail("JPEG-Kodierer startet nicht");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &out, &size, TJSAMP_444,
                  92, TJFLAG_ACCURATEDCT) != 0) {
    std::string text = tjGetErrorStr2(tj.get());
    tjFree(out);
    return fail(text);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

bool write_gui_screenshot(const platform::RgbaImage& picture, const std::string& path) {
  auto jpeg = encode_shot_jpeg(picture);
  if (!jpeg) {
    std::fprintf(stderr, "SHOT FAIL: %s\n", jpeg.error().c_str());
    return false;
  }
  if (auto written = write_file_whole(path, *jpeg, false); !written) {
    std::fprintf(stderr, "SHOT FAIL: %s\n", written.error().c_str());
    return false;
  }
  std::printf("SHOT %dx%d -> %s\n", picture.width, picture.height, path.c_str());
  std::fflush(stdout);
  return true;
}

ShotStep screenshot_step(MainApp& app) {
  if (!app.shot_file) return ShotStep::None;
  ++app.shot_counter;
  app.repaint_now = true;
  if (app.shot_counter == app.shot_wait) {
    // With a meeting window open the picture is that window's.
    if (app.meet_shot_file && app.meeting_window_open)
      app.meet_shot_requested = true;
    else
      app.shot_requested = true;
    return ShotStep::Request;
  }
  if (app.shot_counter > app.shot_wait) {
    if (app.shot_picture) {
      const bool ok = write_gui_screenshot(*app.shot_picture, *app.shot_file);
      app.shot_picture.reset();
      return ok ? ShotStep::Done : ShotStep::Failed;
    }
    if (app.shot_counter - app.shot_wait > kShotGiveUpFrames) {
      std::fprintf(stderr, "SHOT: kein Bild bekommen\n");
      return ShotStep::GaveUp;
    }
  }
  return ShotStep::Wait;
}

void screenshot_hook(MainApp& app) {
  const ShotStep step = screenshot_step(app);
  int code = -1;
  if (step == ShotStep::Done) code = kShotWritten;
  if (step == ShotStep::Failed) code = kShotFailed;
  if (step == ShotStep::GaveUp) code = kShotNoPicture;
  if (code < 0) return;
  if (!app.demo_config.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(app.demo_config, ec);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace ze
