// The built-in icons and the widget kit: every icon is its own drawing and
// shows up when rendered; the widgets keep their sizes and click rules.
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/window.h"
#include "support/support.h"
#include "ui/fonts.h"
#include "ui/icons.h"

namespace ze {
namespace {

TEST(Icons, FiftyEightDistinctWhiteDrawings) {
  std::set<std::string_view> names;
  std::set<std::vector<std::uint8_t>> pictures;
  for (const auto& row : ICONS) {
    names.insert(row.name);
    auto img = rasterise_svg(row.svg, 24);
    ASSERT_TRUE(img) << row.name << ": " << img.error();
    size_t opaque = 0;
    for (size_t i = 0; i < img->pixels.size(); i += 4) {
      if (img->pixels[i + 3] > 128) {
        ++opaque;
        // White strokes, so that tinting gives the wanted colour.
        EXPECT_EQ(img->pixels[i], 255) << row.name;
      }
    }
    EXPECT_GT(opaque, 12u) << row.name;
    EXPECT_LT(opaque, 24u * 24u / 2) << row.name;
    std::vector<std::uint8_t> alpha;
    for (size_t i = 3; i < img->pixels.size(); i += 4) alpha.push_back(img->pixels[i]);
    pictures.insert(alpha);
  }
  EXPECT_EQ(names.size(), kIconCount);
  EXPECT_EQ(pictures.size(), kIconCount);
  EXPECT_EQ(ICONS[0].name, "home");
}

TEST(Icons, UnknownNamesShowTheHouse) {
  for (std::string_view name : {"nix", "Home", "SEARCH", ""}) {
    EXPECT_EQ(find_icon(name).name, "home") << name;
    EXPECT_EQ(icon_image(name, rgb(0xffffff), 16).uri, "bytes://qx-icon-home.svg") << name;
  }
  EXPECT_EQ(icon_image("search", rgb(0xffffff), 16).uri, "bytes://qx-icon-search.svg");
  EXPECT_FALSE(rasterise_svg("<svg", 16));
}

// A toolkit context without a window: synthetic pointer input.
class KitFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    build_fonts();
    ctx_ = ImGui::CreateContext(&shared_font_atlas());
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(400, 300);
    unsigned char* px;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    apply_appearance(default_appearance());
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  // One frame with the pointer at pos, the button down or up.
  template <class F>
  void frame(ImVec2 pos, bool down, F&& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = pos;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("kit", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
    ImGui::Render();
  }
  ImGuiContext* ctx_ = nullptr;
};

TEST_F(KitFrame, CheckBoxFlipsOncePerClickAndKeepsItsMinimumSize) {
  bool value = false;
  ImVec2 min, max;
  int changes = 0;
  auto body = [&] {
    if (check_box(value, "").changed) ++changes;
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  };
  frame(ImVec2(-100, -100), false, body);
  EXPECT_GE(max.x - min.x, 26.0f);
  EXPECT_GE(max.y - min.y, 17.0f);
  const ImVec2 inside((min.x + max.x) / 2, (min.y + max.y) / 2);
  frame(inside, true, body);
  frame(inside, true, body);  // held: no second flip
  EXPECT_FALSE(value);
  frame(inside, false, body);  // released: one click
  EXPECT_TRUE(value);
  EXPECT_EQ(changes, 1);
  frame(inside, true, body);
  frame(inside, false, body);
  EXPECT_FALSE(value);
  EXPECT_EQ(changes, 2);
}

TEST_F(KitFrame, DisabledPrimaryButtonNeverClicks) {
  struct Case {
    bool enabled;
    bool clicks;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    bool clicked = false;
    ImVec2 min, max;
    auto body = [&] {
      clicked |= primary_button("Verbinden", c.enabled).clicked;
      min = ImGui::GetItemRectMin();
      max = ImGui::GetItemRectMax();
    };
    frame(ImVec2(-100, -100), false, body);
    EXPECT_GE(max.x - min.x, 200.0f);
    EXPECT_GE(max.y - min.y, 31.0f);
    const ImVec2 inside((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame(inside, true, body);
    frame(inside, false, body);
    EXPECT_EQ(clicked, c.clicks) << c.enabled;
  }
}

TEST(Fonts, GlyphsCoverUmlautsAndMarksAndGivenTexts) {
  const FontSetup& setup = build_fonts();
  ASSERT_TRUE(setup.ui_loaded);
  ASSERT_TRUE(setup.bold_loaded);
  for (FontFamily f : {FontFamily::Proportional, FontFamily::Head}) {
    const ImFont* font = family_font(f, 14);
    for (char32_t c : std::u32string(U"äöüÄÖÜß„“–…•∞×é")) EXPECT_TRUE(font_has_glyph(font, c)) << int(c);
  }
  // Texts beyond the fixed ranges bring their own characters.
  ImFontAtlas atlas;
  const std::string_view texts[] = {"Ω ≠ ★"};
  build_fonts_into(atlas, ui_font_candidates(), bold_font_candidates(), texts);
  EXPECT_TRUE(font_has_glyph(family_font(FontFamily::Proportional, 14), U'Ω'));
  EXPECT_TRUE(font_has_glyph(family_font(FontFamily::Proportional, 14), U'≠'));
  // Without font files the toolkit's own font stands in everywhere.
  ImFontAtlas bare;
  const std::filesystem::path none[] = {"/nonexistent/font.ttf"};
  const FontSetup fallback = build_fonts_into(bare, none, none, {});
  EXPECT_FALSE(fallback.ui_loaded);
  EXPECT_NE(family_font(FontFamily::Head, 14), nullptr);
  build_fonts_into(shared_font_atlas(), ui_font_candidates(), bold_font_candidates(), {});
}

// All icons and widgets drawn into an off-screen window.
TEST(Gallery, EveryIconAndWidgetRenders) {
  test::Xvfb xvfb("1024x768x24");
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  build_fonts();
  {
    auto win = platform::Window::create(
        {.width = 640, .height = 560, .offscreen = true, .font_atlas = &shared_font_atlas()});
    ASSERT_TRUE(win) << win.error();
    platform::Window& w = **win;
    w.make_current();
    Appearance look;
    look.preset = "dunkel";
    apply_appearance(look);
    const Theme t = current_theme();
    constexpr int kCell = 40, kIcon = 24, kCols = 15;
    bool flag_on = true, flag_off = false;
    w.begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 560));
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < kIconCount; ++i) {
      const ImVec2 pos(8.0f + (i % kCols) * kCell, 8.0f + (i / kCols) * kCell);
      draw_icon(dl, icon_image(ICONS[i].name, rgb(0xffffff), kIcon), pos);
    }
    ImGui::SetCursorPos(ImVec2(12, 180));
    section_heading("Überschrift – Gerätegruppe");
    caption_label("Beschriftung: Größe „klein“ …");
    primary_button("Verbinden", true);
    primary_button("Gesperrt", false);
    secondary_button("Abbrechen");
    padded_button("Kopieren", 120, 30);
    icon_button("copy", "Kopieren");
    icon_text_button("monitor", "Bildschirm 1", true);
    icon_text_button("files", "Dateien", false);
    check_box(flag_on, "Passwort merken");
    check_box(flag_off, "Zwischenablage teilen");
    status_dot(true);
    status_dot(false);
    info_row("Version", "0.29.4 • ∞ × 2");
    ImGui::End();
    w.end_frame(t.bg.r / 255.0f, t.bg.g / 255.0f, t.bg.b / 255.0f);
    auto img = w.read_pixels();
    ASSERT_TRUE(img) << img.error();

    // Every icon cell holds light pixels on the dark ground.
    for (size_t i = 0; i < kIconCount; ++i) {
      const int x0 = 8 + static_cast<int>(i % kCols) * kCell, y0 = 8 + static_cast<int>(i / kCols) * kCell;
      int light = 0;
      for (int y = y0; y < y0 + kIcon; ++y)
        for (int x = x0; x < x0 + kIcon; ++x)
          if (img->pixels[(static_cast<size_t>(y) * 640 + x) * 4] > 160) ++light;
      EXPECT_GT(light, 10) << ICONS[i].name;
    }
    // The widgets below the icons left accent-coloured pixels (buttons,
    // check box) and text.
    size_t accent = 0, text = 0;
    for (size_t p = static_cast<size_t>(180) * 640 * 4; p < img->pixels.size(); p += 4) {
      const auto r = img->pixels[p], g = img->pixels[p + 1], b = img->pixels[p + 2];
      if (std::abs(r - t.accent.r) < 6 && std::abs(g - t.accent.g) < 6 && std::abs(b - t.accent.b) < 6)
        ++accent;
      if (r > 200 && g > 200 && b > 200) ++text;
    }
    EXPECT_GT(accent, 200u * 25u);
    EXPECT_GT(text, 300u);
    if (const char* out = getenv("ZE_GALLERY_PNG")) {
      test::write_file(out, std::string(img->pixels.begin(), img->pixels.end()));
    }
    clear_icon_textures();
  }
  platform::shutdown_windowing();
}

}  // namespace
}  // namespace ze
