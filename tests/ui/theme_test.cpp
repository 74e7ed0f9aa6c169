// The look: presets and accent, appearance.json reading (field by field
// fallback), writing (exact bytes), and the toolkit style derived from it.
#include "ui/theme.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <functional>

#include "audio/audio_choice.h"
#include "support/support.h"

namespace ze {
namespace {

TEST(Appearance, DefaultsAreWrittenByteForByte) {
  EXPECT_EQ(appearance_json(default_appearance()),
            "{\n"
            "  \"lang\": \"de\",\n"
            "  \"mic_dev\": \"\",\n"
            "  \"mic_on\": false,\n"
            "  \"preset\": \"dunkel\",\n"
            "  \"radius\": 10,\n"
            "  \"scale\": 1.0,\n"
            "  \"snd_on\": false,\n"
            "  \"spk_dev\": \"\"\n"
            "}");
}

TEST(Appearance, AccentIsOneElementALineAndScaleIsTheWidenedFloat) {
  Appearance a;
  a.accent = std::array<std::uint8_t, 3>{1, 2, 255};
  a.scale = 0.85f;
  const std::string json = appearance_json(a);
  EXPECT_NE(json.find("  \"accent\": [\n    1,\n    2,\n    255\n  ],\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"scale\": 0.8500000238418579"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"accent\""), json.find('"'));  // sorted: accent comes first
}

struct FieldCase {
  const char* json;
  std::function<bool(const Appearance&)> holds;
};

TEST(Appearance, EachFieldIsCheckedOnItsOwn) {
  const std::vector<FieldCase> cases = {
      {R"({"scale": 2})", [](auto& a) { return a.scale == 1.35f; }},
      {R"({"scale": 0.5})", [](auto& a) { return a.scale == 0.85f; }},
      {R"({"scale": "1.2"})", [](auto& a) { return a.scale == 1.0f; }},
      {R"({"scale": 1.1})", [](auto& a) { return a.scale == 1.1f; }},
      {R"({"radius": 40})", [](auto& a) { return a.radius == 16; }},
      {R"({"radius": 8.0})", [](auto& a) { return a.radius == 10; }},
      {R"({"radius": -3})", [](auto& a) { return a.radius == 10; }},
      {R"({"radius": 0})", [](auto& a) { return a.radius == 0; }},
      {R"({"accent": [300, -1, 20.5]})",
       [](auto& a) {
         return a.accent == std::array<std::uint8_t, 3>{255, 0, 0};
       }},
      {R"({"accent": [1, 2]})", [](auto& a) { return !a.accent; }},
      {R"({"accent": [null, null, null]})",
       [](auto& a) {
         return a.accent == std::array<std::uint8_t, 3>{0, 0, 0};
       }},
      {R"({"accent": "#ff0000"})", [](auto& a) { return !a.accent; }},
      {R"({"preset": "Dunkel"})", [](auto& a) { return a.preset == "dunkel"; }},
      {R"({"preset": "navy"})", [](auto& a) { return a.preset == "navy"; }},
      {R"({"preset": 3})", [](auto& a) { return a.preset == "dunkel"; }},
      {R"({"lang": "english"})", [](auto& a) { return a.lang == "de"; }},
      {R"({"lang": "en"})", [](auto& a) { return a.lang == "en"; }},
      {R"({"mic_on": 1, "snd_on": true})", [](auto& a) { return !a.mic_on && a.snd_on; }},
      {R"({"mic_dev": "", "spk_dev": "Kopfhoerer"})",
       [](auto& a) { return !a.mic_dev && a.spk_dev == "Kopfhoerer"; }},
      {R"({"mic_dev": 5})", [](auto& a) { return !a.mic_dev; }},
      // A bad key never spoils the good ones.
      {R"({"radius": "x", "preset": "hell", "unknown": [1]})",
       [](auto& a) { return a.radius == 10 && a.preset == "hell"; }},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"preset\": \"gruen\"}", [](auto& a) { return a.preset == "gruen"; }},
      {R"(["preset", "hell"])", [](auto& a) { return a == default_appearance(); }},
      {R"("hell")", [](auto& a) { return a == default_appearance(); }},
      {R"({"preset": "hell")", [](auto& a) { return a == default_appearance(); }},
      {"{\"preset\": \"hell\", \"mic_dev\": \"\xff\"}", [](auto& a) { return a == default_appearance(); }},
      {"", [](auto& a) { return a == default_appearance(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.holds(parse_appearance(c.json))) << c.json;
  }
}

TEST(Appearance, RoundTripKeepsEveryField) {
  test::TempDir dir;
  const auto file = dir.path() / "sub" / "appearance.json";
  Appearance a;
  a.preset = "navy";
  a.accent = std::array<std::uint8_t, 3>{245, 158, 11};
  a.scale = 1.15f;
  a.radius = 3;
  a.lang = "en";
  a.mic_on = true;
  a.snd_on = true;
  a.mic_dev = "USB Mikrofon";
  a.spk_dev = "Lautsprecher \"links\"";
  ASSERT_TRUE(write_appearance_file(file, a));
  EXPECT_EQ(load_appearance_from(file), a);
  // Written whole, nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  EXPECT_EQ(load_appearance_from(dir.path() / "missing.json"), default_appearance());
}

TEST(Appearance, LoadReadsTheConfigurationFolder) {
  test::TempConfig cfg;
  setenv("QX_CONFIG", cfg.str().c_str(), 1);
  test::write_file(cfg.path() / "appearance.json", R"({"preset": "hell", "lang": "en"})");
  const Appearance a = load_appearance();
  EXPECT_EQ(a.preset, "hell");
  EXPECT_EQ(a.lang, "en");
  unsetenv("QX_CONFIG");
}

TEST(Theme, AccentDecidesTheTextColourOnIt) {
  struct Case {
    std::array<std::uint8_t, 3> accent;
    Colour on_accent;
  };
  const Colour dark_text = rgb(0x10141c), white = rgb(0xffffff);
  // The text that stands out more: a middle blue, violet or red reads
  // better in dark text (white on them stays below 4:1).
  const std::vector<Case> cases = {
      {{255, 255, 255}, dark_text},
      {{0x38, 0xbd, 0xf8}, dark_text},
      {{0xf5, 0x9e, 0x0b}, dark_text},
      {{0x2f, 0x86, 0xff}, dark_text},
      {{0x1b, 0xd9, 0x6a}, dark_text},
      {{0xa8, 0x55, 0xf7}, dark_text},
      {{0xef, 0x44, 0x44}, dark_text},
      {{150, 150, 150}, dark_text},
      {{0x0b, 0x5c, 0xff}, white},
      {{0x7c, 0x3a, 0xed}, white},
      {{0, 0, 0}, white},
  };
  for (const auto& c : cases) {
    Appearance a;
    a.preset = "hell";
    a.accent = c.accent;
    const Theme t = theme_for(a);
    EXPECT_EQ(t.on_accent, c.on_accent)
        << int(c.accent[0]) << "," << int(c.accent[1]) << "," << int(c.accent[2]);
    EXPECT_EQ(t.accent, (Colour{c.accent[0], c.accent[1], c.accent[2], 255}));
    EXPECT_EQ(t.bg, THEME_PRESETS[0].theme.bg);
  }
  EXPECT_EQ(ACCENT_SWATCHES.size(), 6u);
}

TEST(Theme, EveryTextColourIsReadableOnEveryGroundOfEachLook) {
  // The colours texts are drawn in: body, captions, links and states,
  // errors, the online state and the notices' yellow.
  const Colour notice_yellow = rgb(0xE6BE5A);
  for (const ThemePreset& preset : THEME_PRESETS) {
    const Theme& t = preset.theme;
    const struct {
      const char* name;
      Colour colour;
    } texts[] = {{"text", t.text},     {"muted", t.muted}, {"accent", t.accent},
                 {"violet", t.violet}, {"green", t.green}, {"yellow", yellow_on(t, notice_yellow)}};
    const struct {
      const char* name;
      Colour colour;
    } grounds[] = {{"bg", t.bg}, {"panel", t.panel}, {"card", t.card}};
    for (const auto& text : texts) {
      for (const auto& ground : grounds) {
        EXPECT_GE(contrast_ratio(text.colour, ground.colour), 4.5)
            << preset.key << ": " << text.name << " on " << ground.name;
      }
    }
    EXPECT_GE(contrast_ratio(t.on_accent, t.accent), 4.5) << preset.key << ": text on accent buttons";
  }
}

TEST(Theme, PresetKeysAndUnknownKeys) {
  Appearance a;
  a.preset = "navy";
  EXPECT_TRUE(theme_for(a).glow);
  EXPECT_TRUE(theme_for(a).dark);
  a.preset = "hell";
  EXPECT_FALSE(theme_for(a).dark);
  a.preset = "lila";
  EXPECT_EQ(theme_for(a), THEME_PRESETS[1].theme);
}

TEST(Theme, OpacityRoundsEachPremultipliedChannel) {
  EXPECT_EQ(at(rgb(0x2f86ff), 0.2f), (Colour{9, 27, 51, 51}));
  EXPECT_EQ(at(rgb(0xffffff), 1.8f), (Colour{255, 255, 255, 255}));
  EXPECT_EQ(at(rgb(0x000000), 0.5f), (Colour{0, 0, 0, 128}));
}

TEST(Theme, ApplyingSetsGlobalsAndStyle) {
  ImGuiContext* ctx = ImGui::CreateContext();
  struct Case {
    const char* preset;
    std::uint8_t radius;
    float window_r, widget_r;
  };
  for (const Case c : {Case{"hell", 16, 20, 4}, Case{"dunkel", 2, 6, 2}, Case{"gruen", 0, 4, 0}}) {
    Appearance a;
    a.preset = c.preset;
    a.radius = c.radius;
    a.scale = 1.35f;
    a.mic_on = true;
    a.spk_dev = "Box";
    apply_appearance(a);
    const ImGuiStyle& s = ImGui::GetStyle();
    EXPECT_EQ(s.WindowRounding, c.window_r) << c.preset;
    EXPECT_EQ(s.FrameRounding, c.widget_r) << c.preset;
    EXPECT_EQ(current_theme(), theme_for(a));
    EXPECT_TRUE(style_matches_theme(s, current_theme()));
    EXPECT_FLOAT_EQ(current_text_sizes().heading, 27.0f);
    EXPECT_TRUE(session_mic_on());
    EXPECT_FALSE(session_sound_on());
    EXPECT_EQ(chosen_speaker(), "Box");
    EXPECT_EQ(chosen_microphone(), std::nullopt);
  }
  // Light idle widgets get their own grey; the toolkit's own light style
  // (as after a system switch) no longer matches.
  const ImVec4 idle = ImGui::GetStyle().Colors[ImGuiCol_Button];
  EXPECT_NEAR(idle.x, 0x12 / 255.0f, 1e-3);  // gruen: card #12171f, dark
  Appearance light;
  light.preset = "hell";
  apply_appearance(light);
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_Button].x, 0xc4 / 255.0f, 1e-3);
  ImGui::StyleColorsLight();
  EXPECT_FALSE(style_matches_theme(ImGui::GetStyle(), current_theme()));
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace ze
