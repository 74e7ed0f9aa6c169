// --schirmshot, --camtest and --kameraliste as the program runs them: a
// picture of a private X display through the meeting's screen-share path,
// with and without a crop, and the camera path on a machine without camera
// and with the generated test camera.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "support/support.h"

namespace ze {
namespace test {
bool fill_root(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb);
}
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ProgramRun {
  int code = -1;
  std::string output;
};

ProgramRun run(const test::TempConfig& cfg, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), (test::build_dir() / "z-elmora-headless").string());
  env.emplace("QX_CONFIG", cfg.str());
  env.emplace("HOME", cfg.str());
  test::Child child(args, env);
  auto code = child.wait_exit(120s);
  EXPECT_TRUE(code) << "still running: " << child.output();
  return {code.value_or(-1), child.output()};
}

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<Picture> read_png(const fs::path& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, p.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Picture out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Mean of one channel over the picture.
double channel_mean(const Picture& p, int channel) {
  double sum = 0;
  for (std::size_t i = std::size_t(channel); i < p.rgba.size(); i += 4) sum += p.rgba[i];
  return sum / double(p.rgba.size() / 4);
}

TEST(SchirmshotProgram, PictureOfTheScreenAndOfACrop) {
  test::Xvfb screen("640x480x24");
  ASSERT_TRUE(test::fill_root(screen.display(), 0, 0, 320, 480, 0xD02020));    // left half red
  ASSERT_TRUE(test::fill_root(screen.display(), 320, 0, 320, 480, 0x2020D0));  // right half blue
  test::TempConfig cfg;
  const std::map<std::string, std::string> env = {{"DISPLAY", screen.display()}};

  const fs::path whole = cfg.path() / "ganz.png";
  ProgramRun r = run(cfg, {"--schirmshot", whole.string(), "0", "2"}, env);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("SCHIRMSHOT quelle="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" ausschnitt=(0.0, 0.0, 1.0, 1.0)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("SCHIRMSHOT OK " + whole.string() + " (640x480)\n"), std::string::npos) << r.output;
  auto p = read_png(whole);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 640u);
  EXPECT_NEAR(channel_mean(*p, 0), (0xD0 + 0x20) / 2.0, 12);
  EXPECT_NEAR(channel_mean(*p, 2), (0xD0 + 0x20) / 2.0, 12);

  // Only X given: the right half from x = 0.5, full height; it is boxed to
  // the same picture size and is blue all over.
  const fs::path right = cfg.path() / "rechts.png";
  r = run(cfg, {"--schirmshot", right.string(), "0", "2", "0.5"}, env);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find(" ausschnitt=(0.5, 0.0, 1.0, 1.0)\n"), std::string::npos) << r.output;
  p = read_png(right);
  ASSERT_TRUE(p);
  EXPECT_LT(channel_mean(*p, 0), 0x40);
  EXPECT_GT(channel_mean(*p, 2), 0xB0);
}

TEST(SchirmshotProgram, FailuresSaySoAndFail) {
  test::Xvfb screen("320x240x24");
  test::TempConfig cfg;
  struct Case {
    std::vector<std::string> args;
    std::string line;
    std::string display;
  } cases[] = {
      {{"--schirmshot", (cfg.path() / "a.png").string(), "0", "0"},
       "SCHIRMSHOT KEIN BILD (",
       screen.display()},
      {{"--schirmshot", (cfg.path() / "a.png").string()},
       "SCHIRMSHOT FEHLER kein Bildschirm aufnehmbar",
       ":9999"},
      {{"--schirmshot", (cfg.path() / "fehlt" / "a.png").string(), "0", "1"},
       "SCHIRMSHOT SCHREIBFEHLER ",
       screen.display()},
  };
  for (const auto& c : cases) {
    ProgramRun r = run(cfg, c.args, {{"DISPLAY", c.display}});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << c.line << "\n" << r.output;
    EXPECT_EQ(r.output.find("SCHIRMSHOT OK"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(cfg.path() / "a.png"));
}

TEST(CameraProgram, WithoutAndWithTheTestCamera) {
  test::TempConfig cfg;
  // This machine has no camera: the list is empty, the diagnosis fails.
  ProgramRun r = run(cfg, {"--kameraliste"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "KAMERAS 0\n");
  r = run(cfg, {"--camtest", cfg.str()});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("KAMERATEST FEHLER keine Kamera gefunden\n"), std::string::npos) << r.output;

  const std::map<std::string, std::string> fake = {{"QX_TESTKAMERA", "1"}};
  r = run(cfg, {"--kameraliste"}, fake);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "KAMERAS 1\nKAMERA 0 name=Testbild id=0\n");
  r = run(cfg, {"--camtest", cfg.str(), "160", "120", "30"}, fake);
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("KAMERA 0 OFFEN name=Testbild format=NV12 160x120"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("KAMERATEST FERTIG\n")) << r.output;
  auto p = read_png(cfg.path() / "camtest-0.png");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 160u);
  EXPECT_EQ(p->height, 120u);
}

}  // namespace
}  // namespace ze
