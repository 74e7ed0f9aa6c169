#include "ui/theme.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "audio/audio_choice.h"
#include "common/utf8.h"
#include "core/config.h"

namespace ze {
namespace {

constexpr Theme make_theme(std::uint32_t bg, std::uint32_t panel, std::uint32_t card, std::uint32_t hover,
                           std::uint32_t sidebar, std::uint32_t border, std::uint32_t accent,
                           std::uint32_t on_accent, std::uint32_t violet, std::uint32_t green,
                           std::uint32_t muted, std::uint32_t text, bool dark, bool glow) {
  return Theme{rgb(bg),        rgb(panel),  rgb(card),  rgb(hover), rgb(sidebar), rgb(border), rgb(accent),
               rgb(on_accent), rgb(violet), rgb(green), rgb(muted), rgb(text),    dark,        glow};
}

std::shared_mutex theme_lock;
Theme theme_value = THEME_PRESETS[1].theme;
TextSizes text_sizes_value;

ImVec4 vec(Colour c) {
  if (c.a == 0) return ImVec4(0, 0, 0, 0);
  // The toolkit wants straight alpha.
  const float a = c.a / 255.0f;
  return ImVec4(std::min(1.0f, c.r / 255.0f / a), std::min(1.0f, c.g / 255.0f / a),
                std::min(1.0f, c.b / 255.0f / a), a);
}

bool same(const ImVec4& v, Colour c) {
  const ImVec4 w = vec(c);
  return std::fabs(v.x - w.x) < 1e-3f && std::fabs(v.y - w.y) < 1e-3f && std::fabs(v.z - w.z) < 1e-3f &&
         std::fabs(v.w - w.w) < 1e-3f;
}

// A non-negative JSON integer, whatever the parser's integer kind.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

const std::array<ThemePreset, 4> THEME_PRESETS = {{
    {"hell", "Hell",
     make_theme(0xf4f6fb, 0xffffff, 0xeff2f9, 0xe4edff, 0xffffff, 0xdde3ee, 0x0b5cff, 0xffffff, 0x7c3aed,
                0x0e7a3f, 0x5f687c, 0x182030, false, false)},
    {"dunkel", "Dunkel",
     make_theme(0x13151b, 0x1b1e26, 0x232731, 0x2b3140, 0x15181f, 0x2d323d, 0x3d8eff, 0x10141c, 0xa78bfa,
                0x22c55e, 0x9aa3b5, 0xe8ebf3, true, false)},
    {"navy", "Bramsol Navy",
     make_theme(0x07090f, 0x0e1220, 0x121728, 0x161e36, 0x0a0e1a, 0x1e2538, 0x38bdf8, 0x07090f, 0xa78bfa,
                0x22c55e, 0x8b95ab, 0xe7ebf3, true, true)},
    {"gruen", "BramLauncher",
     make_theme(0x07090f, 0x0d1117, 0x12171f, 0x161d26, 0x0a0d12, 0x1d232c, 0x1bd96a, 0x07090f, 0xa855f7,
                0x1bd96a, 0x8b959f, 0xe7ebf0, true, false)},
}};

const std::array<AccentSwatch, 6> ACCENT_SWATCHES = {{
    {"Blau", rgb(0x3d8eff)},
    {"Himmel", rgb(0x38bdf8)},
    {"Gruen", rgb(0x1bd96a)},
    {"Violett", rgb(0xa855f7)},
    {"Orange", rgb(0xf59e0b)},
    {"Rot", rgb(0xef4444)},
}};

Colour yellow_on(const Theme& t, Colour yellow) {
  const float light = 0.2126f * t.bg.r + 0.7152f * t.bg.g + 0.0722f * t.bg.b;
  return light > 128 ? rgb(0x7A5600) : yellow;
}

double contrast_ratio(Colour a, Colour b) {
  const auto luminance = [](Colour c) {
    const auto channel = [](std::uint8_t v) {
      const double x = v / 255.0;
      return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Colour at(Colour c, float f) {
  auto ch = [f](std::uint8_t v) {
    const float x = static_cast<float>(v) * f + 0.5f;
    return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
  };
  return Colour{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

Theme current_theme() {
  std::shared_lock lock(theme_lock);
  return theme_value;
}

TextSizes current_text_sizes() {
  std::shared_lock lock(theme_lock);
  return text_sizes_value;
}

Appearance default_appearance() {
  return Appearance{};
}

Theme theme_for(const Appearance& appearance) {
  Theme theme = THEME_PRESETS[1].theme;
  for (const auto& p : THEME_PRESETS) {
    if (p.key == appearance.preset) theme = p.theme;
  }
  if (appearance.accent) {
    const auto [r, g, b] = *appearance.accent;
    theme.accent = Colour{r, g, b, 255};
    // Whichever of white and the dark text stands out more on the accent.
    theme.on_accent =
        contrast_ratio(rgb(0x10141c), theme.accent) > contrast_ratio(rgb(0xffffff), theme.accent)
            ? rgb(0x10141c)
            : rgb(0xffffff);
  }
  return theme;
}

Appearance parse_appearance(std::string_view text) {
  Appearance a = default_appearance();
  if (!is_valid_utf8(text)) return a;
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return a;

  if (auto it = doc.find("preset"); it != doc.end() && it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    if (v == "dunkel" || v == "gruen" || v == "hell" || v == "navy") a.preset = v;
  }
  if (auto it = doc.find("accent"); it != doc.end() && it->is_array() && it->size() == 3) {
    std::array<std::uint8_t, 3> c{};
    for (size_t i = 0; i < 3; ++i) {
      const auto n = non_negative_integer((*it)[i]);
      c[i] = n ? static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 255)) : 0;
    }
    a.accent = c;
  }
  if (auto it = doc.find("scale"); it != doc.end() && it->is_number()) {
    const float s = static_cast<float>(it->get<double>());
    // NaN cannot come from JSON; clamp keeps the range.
    a.scale = std::clamp(s, 0.85f, 1.35f);
  }
  if (auto it = doc.find("radius"); it != doc.end()) {
    if (const auto n = non_negative_integer(*it))
      a.radius = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 16));
  }
  if (auto it = doc.find("mic_on"); it != doc.end() && it->is_boolean()) a.mic_on = it->get<bool>();
  if (auto it = doc.find("snd_on"); it != doc.end() && it->is_boolean()) a.snd_on = it->get<bool>();
  for (auto [key, field] : {std::pair{"mic_dev", &a.mic_dev}, std::pair{"spk_dev", &a.spk_dev}}) {
    if (auto it = doc.find(key);
        it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      *field = it->get<std::string>();
  }
  if (auto it = doc.find("lang"); it != doc.end() && it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    if (v == "de" || v == "en") a.lang = v;
  }
  return a;
}

std::string appearance_json(const Appearance& a) {
  nlohmann::json doc = nlohmann::json::object();
  doc["preset"] = a.preset;
  if (a.accent) doc["accent"] = {(*a.accent)[0], (*a.accent)[1], (*a.accent)[2]};
  doc["scale"] = static_cast<double>(a.scale);
  doc["radius"] = a.radius;
  doc["lang"] = a.lang;
  doc["mic_on"] = a.mic_on;
  doc["snd_on"] = a.snd_on;
  doc["mic_dev"] = a.mic_dev.value_or("");
  doc["spk_dev"] = a.spk_dev.value_or("");
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path appearance_path() {
  return config_dir() / "appearance.json";
}

Appearance load_appearance_from(const std::filesystem::path& file) {
  const FileRead read = read_config_file(file);
  if (read.state != ReadState::ok) return default_appearance();
  return parse_appearance(read.content);
}

Appearance load_appearance() {
  return load_appearance_from(appearance_path());
}

Status write_appearance_file(const std::filesystem::path& file, const Appearance& appearance) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_whole(file, appearance_json(appearance), false);
}

void apply_appearance_globals(const Appearance& a) {
  set_session_audio_choice(a.mic_on, a.snd_on, a.mic_dev, a.spk_dev);
  const Theme theme = theme_for(a);
  TextSizes sizes;
  const float s = a.scale;
  sizes = TextSizes{20 * s, 14 * s, 14 * s, 11.5f * s, 14 * s, s};
  std::unique_lock lock(theme_lock);
  theme_value = theme;
  text_sizes_value = sizes;
}

void apply_style(ImGuiStyle& style, const Theme& t, const Appearance& a) {
  const float r = a.radius;
  const float widget_r = std::min(r, 4.0f);
  const float body = 14 * a.scale;
  style.ItemSpacing = ImVec2(6, 4);
  // Padding 11 x 5 around body text gives the minimum widget height of 24.
  style.FramePadding = ImVec2(11, std::max(5.0f, (24 - body) / 2));
  style.WindowPadding = ImVec2(12, 12);
  style.WindowRounding = r + 4;
  style.ChildRounding = r + 4;
  style.PopupRounding = r + 4;
  style.FrameRounding = widget_r;
  style.GrabRounding = widget_r;
  style.TabRounding = widget_r;
  style.ScrollbarRounding = widget_r;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ChildBorderSize = 0;

  ImVec4* c = style.Colors;
  const Colour idle = t.dark ? t.card : rgb(0xc4cddd);
  const Colour hovered_weak = at(t.accent, t.dark ? 0.2f : 0.12f);
  c[ImGuiCol_WindowBg] = vec(t.bg);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(t.panel);
  c[ImGuiCol_Border] = vec(t.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Text] = vec(t.text);
  c[ImGuiCol_TextDisabled] = vec(at(t.muted, 0.45f));
  c[ImGuiCol_TextSelectedBg] = vec(at(t.accent, 0.3f));
  c[ImGuiCol_FrameBg] = vec(t.sidebar);
  c[ImGuiCol_FrameBgHovered] = vec(hovered_weak);
  c[ImGuiCol_FrameBgActive] = vec(at(t.accent, 0.3f));
  c[ImGuiCol_Button] = vec(idle);
  c[ImGuiCol_ButtonHovered] = vec(hovered_weak);
  c[ImGuiCol_ButtonActive] = vec(at(t.accent, 0.3f));
  c[ImGuiCol_Header] = vec(at(t.accent, 0.3f));
  c[ImGuiCol_HeaderHovered] = vec(t.hover);
  c[ImGuiCol_HeaderActive] = vec(at(t.accent, 0.45f));
  c[ImGuiCol_CheckMark] = vec(t.accent);
  c[ImGuiCol_SliderGrab] = vec(t.accent);
  c[ImGuiCol_SliderGrabActive] = vec(t.accent);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec(t.border);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(t.muted);
  c[ImGuiCol_ScrollbarGrabActive] = vec(t.accent);
  c[ImGuiCol_Separator] = vec(t.border);
  c[ImGuiCol_SeparatorHovered] = vec(at(t.accent, 0.7f));
  c[ImGuiCol_SeparatorActive] = vec(t.accent);
  c[ImGuiCol_TitleBg] = vec(t.panel);
  c[ImGuiCol_TitleBgActive] = vec(t.panel);
  c[ImGuiCol_TitleBgCollapsed] = vec(t.panel);
  c[ImGuiCol_MenuBarBg] = vec(t.panel);
  c[ImGuiCol_Tab] = vec(t.card);
  c[ImGuiCol_TabHovered] = vec(hovered_weak);
  c[ImGuiCol_TabActive] = vec(at(t.accent, 0.3f));
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = vec(at(t.accent, 0.45f));
  c[ImGuiCol_ResizeGripActive] = vec(t.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, t.dark ? 0.55f : 0.3f);
  c[ImGuiCol_NavHighlight] = vec(t.accent);
}

bool style_matches_theme(const ImGuiStyle& style, const Theme& theme) {
  return same(style.Colors[ImGuiCol_WindowBg], theme.bg) &&
         same(style.Colors[ImGuiCol_FrameBg], theme.sidebar) && same(style.Colors[ImGuiCol_Text], theme.text);
}

void apply_appearance(const Appearance& appearance) {
  apply_appearance_globals(appearance);
  if (ImGui::GetCurrentContext()) apply_style(ImGui::GetStyle(), theme_for(appearance), appearance);
}

}  // namespace ze
