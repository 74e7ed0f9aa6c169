// Screen sharing of a meeting: the size pictures are sent at, the region a
// crop covers, and the "meetschirm" thread on private X servers, one of
// which is killed and started again under it.

#include "media/meetschirm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "picture/h264.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace test {
bool fill_root(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb);
}  // namespace test
namespace {

using namespace std::chrono_literals;

TEST(FittedScreenSize, NeverLargerThan1080pNeverEnlargedEvenSides) {
  struct Case {
    uint32_t w, h, ow, oh;
  } cases[] = {
      {2560, 1600, 1728, 1080}, {1920, 1080, 1920, 1080}, {5120, 2880, 1920, 1080},
      {2560, 1080, 1920, 810},  {1366, 768, 1366, 768},   {3, 3, 2, 2},
      {1, 500, 2, 2},           {801, 601, 800, 600},     {7680, 100, 1920, 24},
      {100000, 3, 1920, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fitted_screen_size(c.w, c.h), (std::pair{c.ow, c.oh})) << c.w << "x" << c.h;
}

TEST(ScreenCropRegion, FractionsToPixelsClampedAndAtLeastTwoByTwo) {
  struct Case {
    CropRect crop;
    uint32_t left, top, width, height;
  } cases[] = {
      {{0, 0, 1, 1}, 0, 0, 1920, 1080},
      {{0.5f, 0.5f, 0.5f, 0.5f}, 960, 540, 960, 540},
      {{0.9f, 0.9f, 0.5f, 0.5f}, 1728, 972, 192, 108},
      {{1, 1, 0, 0}, 1918, 1078, 2, 2},
      {{-1, 2, 5, 0.5f}, 0, 1078, 1920, 2},
      {{NAN, NAN, NAN, NAN}, 0, 0, 1920, 1080},
  };
  for (const auto& c : cases) {
    const PixelRegion r = screen_crop_region(c.crop, 1920, 1080);
    EXPECT_EQ((std::array{r.left, r.top, r.width, r.height}), (std::array{c.left, c.top, c.width, c.height}))
        << c.crop.x << "," << c.crop.y << " " << c.crop.w << "x" << c.crop.h;
  }
}

// The Y value our conversion gives a flat colour (0xRRGGBB).
int luma_of(uint32_t rgb) {
  std::vector<uint8_t> px, nv12;
  for (int i = 0; i < 4; ++i) px.insert(px.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)});
  rgb_to_nv12(px, 2, 2, nv12);
  return nv12[0];
}

// Waits for a picture newer than `after` pictures and returns its Y at (x, y).
std::optional<int> luma_at(ScreenThread& t, uint64_t after, uint32_t x, uint32_t y) {
  std::optional<Nv12Frame> f;
  if (!test::wait_until([&] { return t.frames() > after && (f = t.take_frame()); }, 30s)) return std::nullopt;
  EXPECT_EQ(f->width, t.width);
  EXPECT_EQ(f->data.size(), size_t(t.width) * t.height * 3 / 2);
  return f->data[size_t(y) * f->width + x];
}

class ScreenThreads : public ::testing::Test {
 protected:
  test::EnvGuard env{{"DISPLAY"}};
};

TEST_F(ScreenThreads, PicturesFollowTheScreenAndTheCrop) {
  test::Xvfb screen("1280x720x24");
  setenv("DISPLAY", screen.display().c_str(), 1);
  ASSERT_TRUE(test::fill_root(screen.display(), 0, 0, 1280, 720, 0x2040c0));
  ASSERT_TRUE(
      test::fill_root(screen.display(), 640, 360, 640, 360, 0xe0e020));  // bottom-right quarter yellow

  auto t = start_screen_thread({0, 0});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->width, 1280u);
  EXPECT_EQ(t->height, 720u);
  EXPECT_TRUE(t->name.find("(1280x720 -> 1280x720, ") != std::string::npos) << t->name;
  EXPECT_EQ(luma_at(*t, 0, 100, 100), luma_of(0x2040c0));
  EXPECT_EQ(luma_at(*t, 0, 1000, 600), luma_of(0xe0e020));

  // A still screen keeps coming, so the encoder always has a picture.
  const uint64_t seen = t->frames();
  ASSERT_TRUE(test::wait_until([&] { return t->frames() >= seen + 3; }, 30s));

  // The yellow quarter stretched over the whole picture.
  t->set_crop({0.5f, 0.5f, 0.5f, 0.5f});
  ASSERT_TRUE(test::wait_until([&] { return luma_at(*t, t->frames(), 5, 5) == luma_of(0xe0e020); }, 30s));
  EXPECT_EQ(luma_at(*t, t->frames(), 1270, 710), luma_of(0xe0e020));

  // A change on the screen shows in the next pictures.
  ASSERT_TRUE(test::fill_root(screen.display(), 640, 360, 640, 360, 0x10a010));
  EXPECT_TRUE(test::wait_until([&] { return luma_at(*t, t->frames(), 640, 360) == luma_of(0x10a010); }, 30s));
  EXPECT_EQ(t->status(), "");
  EXPECT_NE(test::threads_named({"meetschirm"}), 0u);
  std::optional<ScreenThread>(std::move(*t)).reset();  // dropping the handle ends the thread
  EXPECT_EQ(test::threads_named({"meetschirm"}), 0u);
}

TEST_F(ScreenThreads, SharingGoesOnWhenTheXServerDiesAndComesBack) {
  const int number = 3000 + static_cast<int>(getpid() % 4000);
  auto screen = std::make_unique<test::Xvfb>(number, "800x600x24");
  setenv("DISPLAY", screen->display().c_str(), 1);
  ASSERT_TRUE(test::fill_root(screen->display(), 0, 0, 800, 600, 0xc02020));

  auto t = start_screen_thread({0, 0});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(luma_at(*t, 0, 10, 10), luma_of(0xc02020));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    screen->kill_now();
    const std::string lost = "Aufnahme abgerissen (" + std::to_string(round) + ". Mal) - neu geoeffnet";
    ASSERT_TRUE(test::wait_until([&] { return t->status() == lost; }, 30s)) << t->status();
    screen = std::make_unique<test::Xvfb>(number, "800x600x24");
    const uint32_t colour = round == 1 ? 0x20c020 : 0x2020c0;
    ASSERT_TRUE(test::fill_root(screen->display(), 0, 0, 800, 600, colour));
    // Pictures come again, from the new server.
    EXPECT_TRUE(test::wait_until([&] { return luma_at(*t, t->frames(), 10, 10) == luma_of(colour); }, 30s))
        << t->status();
    EXPECT_EQ(t->status(), lost);
  }
}

TEST_F(ScreenThreads, RefusalsAndAMonitorIndexPastTheEnd) {
  test::Xvfb screen("640x480x24");
  setenv("DISPLAY", screen.display().c_str(), 1);
  auto window = start_screen_thread({1, 42});
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "dieses Fenster laesst sich nicht aufnehmen");

  auto last = start_screen_thread({0, 7});
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(last->name.starts_with("Bildschirm 8 (640x480 -> 640x480, ")) << last->name;

  setenv("DISPLAY", ":9999", 1);  // no server there
  auto none = start_screen_thread({0, 0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "kein Bildschirm aufnehmbar");
}

TEST_F(ScreenThreads, AMonitorThatCannotBeOpenedAgainEndsTheThread) {
  test::Xvfb screen("640x480x24");
  setenv("DISPLAY", screen.display().c_str(), 1);
  std::atomic<int> opens{0};
  ScreenThreadOptions options;
  options.reopen_for = 300ms;
  options.open = [&](uint32_t index) -> std::unique_ptr<CaptureBackend> {
    if (opens++ > 0) return nullptr;  // only the first time
    return open_capturer(index);
  };
  auto t = start_screen_thread({0, 0}, options);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(luma_at(*t, 0, 0, 0));
  screen.kill_now();
  EXPECT_TRUE(test::wait_until([&] { return t->status() == "Bildschirm nicht mehr aufnehmbar"; }, 30s))
      << t->status();
  EXPECT_GE(opens.load(), 2);
}

}  // namespace
}  // namespace ze
