// Display order, naming, the monitor listing and the small rules of the
// hand-over (sizes, cursor fractions, index clamping, picture conversion).

#include <gtest/gtest.h>

#include "host/capture.h"

namespace ze {
namespace {

x11::Monitor mon(int32_t x, int32_t y, bool primary = false, uint32_t model = 0) {
  return {model, x, y, 1920, 1080, primary};
}

TEST(DisplayOrder, MainFirstThenLeftToRightThenTopToBottom) {
  struct Case {
    const char* name;
    PlatformDisplays ids;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"left_of_main_still_after_it", {mon(-1920, 0), mon(0, 0, true), mon(1920, 0)}, {1, 0, 2}},
      {"no_primary_first_is_main", {mon(1920, 0), mon(0, 1080), mon(0, 0)}, {0, 2, 1}},
      {"equal_origins_keep_platform_order",
       {mon(100, 0, false, 8), mon(0, 0, true), mon(100, 0, false, 7)},
       {1, 0, 2}},
      {"only_first_primary_is_main", {mon(500, 0), mon(300, 0, true), mon(100, 0, true)}, {1, 2, 0}},
      {"top_before_bottom_on_same_x", {mon(0, 0, true), mon(1920, 500), mon(1920, -600)}, {0, 2, 1}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argsort_displays(c.ids), c.order);
  }
}

TEST(DisplayOrder, InfoNamesTheModelAndMarksTheMain) {
  PlatformDisplays ids{mon(-1280, 100, false, 0), {41153, 0, 0, 2560, 1440, true}};
  DisplayInfo main = display_info(ids, 1);
  EXPECT_EQ(main.name, "Display #41153");
  EXPECT_TRUE(main.is_main);
  EXPECT_EQ(main.width, 2560u);
  DisplayInfo left = display_info(ids, 0);
  EXPECT_EQ(left.name, "Display #0");
  EXPECT_EQ(left.x, -1280);
  EXPECT_FALSE(left.is_main);
}

TEST(DisplayNames, BlankNamesGetTheirPositionOthersStay) {
  std::vector<DisplayInfo> displays{{"", 1, 1, 0, 0, true},
                                    {" \t", 2, 2, 0, 0, false},
                                    {"\u3000\u00a0", 3, 3, 0, 0, false},
                                    {"Display #7", 4, 4, 0, 0, false},
                                    {" x ", 5, 5, 0, 0, false},
                                    {"\xff", 6, 6, 0, 0, false}};
  auto entries = name_display_entries(displays);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bildschirm 1", "Bildschirm 2", "Bildschirm 3", "Display #7",
                                             " x ", "\xff"}));
  EXPECT_TRUE(entries[0].is_main);
  EXPECT_EQ(entries[3].width, 4u);
}

TEST(MonitorListing, OneLinePerDisplayWithTheMainMarked) {
  std::vector<DisplayEntry> entries{{"Display #0", 1920, 1080, true}, {"Bildschirm 2", 1280, 1024, false}};
  EXPECT_EQ(monitors_listing(entries), "0: Display #0 1920x1080  (primaer)\n1: Bildschirm 2 1280x1024\n");
  EXPECT_EQ(monitors_listing({}), "");
}

TEST(Handover, SizesKeepAspectWithinTheModesWidthAndAreEven) {
  struct Case {
    uint32_t w, h;
    bool nv12, game;
    uint32_t ew, eh;
  };
  const Case cases[] = {
      {2880, 1800, false, false, 1920, 1200},
      {2880, 1800, true, false, 2560, 1600},
      {2880, 1800, false, true, 1280, 800},
      {2880, 1800, true, true, 1920, 1200},
      {1366, 768, false, false, 1366, 768},
      {1365, 767, false, false, 1364, 766},
      {1, 1, true, false, 2, 2},
      {0, 0, false, false, 2, 2},
      {3840, 1, false, false, 1920, 2},
      {3841, 2161, false, false, 1920, 1080},  // 1080.22 rounds to 1080
      {1930, 1085, false, false, 1920, 1078},  // 1079.38 rounds to 1079, then even
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " nv12=" << c.nv12 << " game=" << c.game);
    EXPECT_EQ(handover_size(c.w, c.h, c.nv12, c.game), (std::pair<uint32_t, uint32_t>{c.ew, c.eh}));
  }
}

TEST(Handover, CursorFractionTruncatesTowardZeroAndNeedsARectangle) {
  DisplayRect r{100, -50, 3, 1000};
  EXPECT_EQ(cursor_fraction({101, 450, true}, r), (msg::CursorPos{3333, 5000, true}));
  EXPECT_EQ(cursor_fraction({99, -51, false}, r), (msg::CursorPos{-3333, -10, false}));
  EXPECT_EQ(cursor_fraction({0, 0, true}, DisplayRect{0, 0, 0, 1080}), std::nullopt);
  EXPECT_EQ(cursor_fraction({0, 0, true}, DisplayRect{0, 0, 1920, 0}), std::nullopt);
  // Far outside a one-point display the fraction saturates instead of wrapping.
  EXPECT_EQ(cursor_fraction({2'000'000'000, 0, true}, DisplayRect{-2'000'000'000, 0, 1, 1})->x, INT32_MAX);
}

TEST(Handover, DisplayIndexIsClampedToTheLastDisplay) {
  EXPECT_EQ(clamp_display_index(0, 2), 0);
  EXPECT_EQ(clamp_display_index(1, 2), 1);
  EXPECT_EQ(clamp_display_index(200, 2), 1);
  EXPECT_EQ(clamp_display_index(3, 0), 0);
}

class PictureBackend final : public CaptureBackend {
 public:
  PictureBackend(std::vector<uint8_t> px, uint32_t w, uint32_t h, bool bgra)
      : px_(std::move(px)), w_(w), h_(h), bgra_(bgra) {}
  GrabOutcome grab(uint32_t) override { return GrabOutcome::Frame; }
  FrameView frame() const override { return {px_.data(), w_, h_, bgra_}; }
  std::pair<uint32_t, uint32_t> size() const override { return {w_, h_}; }
  std::pair<int32_t, int32_t> origin() const override { return {0, 0}; }
  CursorInfo cursor() override { return {}; }
  std::string name() const override { return "bild"; }
  std::optional<std::vector<uint8_t>> scaled_frame(uint32_t w, uint32_t, bool nv12) override {
    if (!own_scaling) return std::nullopt;
    return std::vector<uint8_t>(w, nv12 ? 9 : 8);
  }
  bool own_scaling = false;

 private:
  std::vector<uint8_t> px_;
  uint32_t w_, h_;
  bool bgra_;
};

TEST(GrabConversion, RgbAndNv12FromTheLastPicture) {
  // 2 x 2 pixels: blue, green / red, white, stored B, G, R, X.
  std::vector<uint8_t> bgra{255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0};
  PictureBackend b(bgra, 2, 2, true);
  EXPECT_EQ(grab_rgb(b, 2, 2), (std::vector<uint8_t>{0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255}));
  // Halving averages the box: (0+0+255+255)/4 = 127 for R, (0+255+0+255)/4 for G and B.
  EXPECT_EQ(grab_rgb(b, 1, 1), (std::vector<uint8_t>{127, 127, 127}));

  std::vector<uint8_t> nv12;
  EXPECT_FALSE(grab_nv12(b, 2, 2, nv12));
  ASSERT_EQ(nv12.size(), 6u);
  EXPECT_EQ(nv12[0], 41);   // blue
  EXPECT_EQ(nv12[2], 82);   // red
  EXPECT_EQ(nv12[3], 235);  // white

  PictureBackend rgba({10, 20, 30, 0}, 1, 1, false);
  EXPECT_EQ(grab_rgb(rgba, 1, 1), (std::vector<uint8_t>{10, 20, 30}));

  b.own_scaling = true;
  EXPECT_EQ(grab_rgb(b, 3, 1), (std::vector<uint8_t>{8, 8, 8}));
  EXPECT_TRUE(grab_nv12(b, 2, 1, nv12));
  EXPECT_EQ(nv12, (std::vector<uint8_t>{9, 9}));
}

TEST(CameraDiagnosis, IsAFixedAnswerHere) {
  EXPECT_EQ(camera_diagnosis(), "Kamera-Diagnose gibt es nur unter Windows");
  EXPECT_EQ(camera_diagnosis("video0"), "Kamera-Diagnose gibt es nur unter Windows");
}

}  // namespace
}  // namespace ze
