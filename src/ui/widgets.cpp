#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/fonts.h"
#include "ui/icons.h"

namespace ze {

float scaled(float points) {
  return points * current_text_sizes().scale;
}

void wrapped_text(std::string_view text, float size, Colour colour, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_at(text, size, colour);
  ImGui::PopTextWrapPos();
}

namespace {

void hand_cursor_when_hovered(bool hovered) {
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// The size of a button's text in the current font with the frame's
// margins, at least min_size.
ImVec2 button_size(const std::string& label, ImVec2 min_size) {
  const ImVec2 text_size_px = ImGui::CalcTextSize(label.c_str(), nullptr, true);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return ImVec2(std::max(min_size.x, text_size_px.x + 2 * pad.x),
                std::max(min_size.y, text_size_px.y + 2 * pad.y));
}

constexpr float kPrimaryText = 14.5f, kSecondaryText = 12.5f;
const ImVec2 kPrimaryMin(200, 31);

// A button with its own fill, text colour and size, in the toolkit's
// press logic.
Response styled_button(std::string_view text, float text_size, Colour text_colour, Colour fill,
                       std::optional<Colour> outline, float radius, ImVec2 min_size, bool enabled = true) {
  FontScope font(FontFamily::Proportional, scaled(text_size));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im(text_colour)));
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(im(fill)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(outline ? im(*outline) : 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, radius);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline ? 1.0f : 0.0f);
  if (!enabled) ImGui::BeginDisabled();
  const std::string label(text);
  const ImVec2 size = button_size(label, min_size);
  Response r;
  r.clicked = ImGui::Button(label.c_str(), size);
  r.hovered = ImGui::IsItemHovered();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  return r;
}

}  // namespace

ImU32 im(Colour c) {
  // The toolkit's 32-bit colours are straight alpha.
  if (c.a == 0) return 0;
  auto un = [&](std::uint8_t v) { return static_cast<ImU32>(std::min(255, v * 255 / c.a)); };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

IconImage icon_image(std::string_view name, Colour tint, float size) {
  const IconRow& row = find_icon(name);
  IconImage img;
  img.name = row.name;
  img.uri = icon_uri(row.name);
  img.tint = tint;
  img.size = size;
  float fb_scale = 1;
  if (ImGui::GetCurrentContext()) fb_scale = std::max(1.0f, ImGui::GetIO().DisplayFramebufferScale.x);
  img.texture = icon_texture(row.name, std::max(1, static_cast<int>(std::lround(size * fb_scale))));
  return img;
}

void show_icon(const IconImage& icon) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(icon.size, icon.size));
  draw_icon(ImGui::GetWindowDrawList(), icon, pos);
}

void draw_icon(ImDrawList* list, const IconImage& icon, ImVec2 pos) {
  if (!icon.texture) return;
  list->AddImage(icon.texture, pos, ImVec2(pos.x + icon.size, pos.y + icon.size), ImVec2(0, 0), ImVec2(1, 1),
                 im(icon.tint));
}

void text_at(std::string_view text, float size, Colour colour, bool head) {
  FontScope font(head ? FontFamily::Head : FontFamily::Proportional, size);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im(colour)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void draw_text(ImDrawList* list, ImVec2 pos, ImU32 colour, std::string_view text) {
  list->AddText(pos, colour, text.data(), text.data() + text.size());
  ImGui::LogRenderedText(&pos, text.data(), text.data() + text.size());
}

std::string elided(std::string_view text, float max_width) {
  const auto width = [](std::string_view s) { return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x; };
  if (width(text) <= max_width) return std::string(text);
  constexpr std::string_view kDots = "\u2026";
  std::size_t end = text.size();
  while (end > 0) {
    // Back to the start of the previous character.
    do --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    std::string cut(text.substr(0, end));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    cut.append(kDots);
    if (width(cut) <= max_width) return cut;
  }
  return std::string(kDots);
}

void elided_text(std::string_view text, float size, Colour colour, float max_width) {
  std::string shown;
  {
    FontScope font(FontFamily::Proportional, size);
    shown = elided(text, std::max(max_width, 0.0f));
  }
  text_at(shown, size, colour);
  if (shown.size() != text.size() && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", std::string(text).c_str());
}

void same_line_if_fits(float next_width, float gap, float right) {
  if (ImGui::GetItemRectMax().x + gap + next_width <= right) ImGui::SameLine(0, gap);
}

Response primary_button(std::string_view text, bool enabled) {
  const Theme t = current_theme();
  return styled_button(text, kPrimaryText, enabled ? t.bg : t.muted, enabled ? t.accent : t.card,
                       std::nullopt, 10, kPrimaryMin, enabled);
}

float primary_button_width(std::string_view text) {
  FontScope font(FontFamily::Proportional, scaled(kPrimaryText));
  return button_size(std::string(text), kPrimaryMin).x;
}

float secondary_button_width(std::string_view text) {
  FontScope font(FontFamily::Proportional, scaled(kSecondaryText));
  return button_size(std::string(text), ImVec2(0, 0)).x;
}

Response padded_button(std::string_view text, float w, float h) {
  const Theme t = current_theme();
  return styled_button(text, 13.5f, t.text, t.card, t.border, 10, ImVec2(w, h));
}

Response secondary_button(std::string_view text) {
  const Theme t = current_theme();
  Response r = styled_button(text, kSecondaryText, t.muted, t.card, t.border, 8, ImVec2(0, 0));
  hand_cursor_when_hovered(r.hovered);
  return r;
}

Response icon_button(std::string_view icon, std::string_view tooltip) {
  const Theme t = current_theme();
  ImGui::PushID(icon.data(), icon.data() + icon.size());
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  Response r;
  r.clicked = ImGui::Button("##icon", ImVec2(28, 24));
  r.hovered = ImGui::IsItemHovered();
  const IconImage img = icon_image(icon, t.muted, 15);
  draw_icon(ImGui::GetWindowDrawList(), img, ImVec2(pos.x + (28 - 15) / 2.0f, pos.y + (24 - 15) / 2.0f));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::PopID();
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const std::string tip(tooltip);
    ImGui::SetTooltip("%s", tip.c_str());
  }
  return r;
}

Response icon_text_button(std::string_view icon, std::string_view text, bool active) {
  const Theme t = current_theme();
  FontScope font(FontFamily::Proportional, scaled(12.5f));
  const std::string label(text);
  const ImVec2 ts = ImGui::CalcTextSize(label.c_str());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const float gap = 6;
  const ImVec2 size(pad.x * 2 + 16 + gap + ts.x, std::max(24.0f, std::max(16.0f, ts.y) + pad.y * 2));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(label.c_str());
  Response r;
  r.clicked = ImGui::InvisibleButton("##it", size);
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float rounding = ImGui::GetStyle().FrameRounding;
  if (active) {
    dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), im(at(t.accent, 0.16f)), rounding);
  } else if (r.hovered) {
    dl->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), im(at(t.accent, t.dark ? 0.2f : 0.12f)),
                      rounding);
  }
  const IconImage img = icon_image(icon, active ? t.accent : t.muted, 16);
  draw_icon(dl, img, ImVec2(pos.x + pad.x, pos.y + (size.y - 16) / 2));
  draw_text(dl, ImVec2(pos.x + pad.x + 16 + gap, pos.y + (size.y - ts.y) / 2), im(active ? t.text : t.muted),
            label);
  hand_cursor_when_hovered(r.hovered);
  return r;
}

bool text_field(const char* id, std::string& value, std::string_view hint, float width, bool password,
                float font_size) {
  std::optional<FontScope> font;
  if (font_size > 0) font.emplace(FontFamily::Proportional, font_size);
  char buffer[256];
  const std::size_t n = std::min(value.size(), sizeof buffer - 1);
  std::copy_n(value.data(), n, buffer);
  buffer[n] = 0;
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  // A hint longer than the field is cut, and shows whole as the tooltip.
  const std::string hint_text = elided(hint, width - 16);
  const bool changed = ImGui::InputTextWithHint(id, hint_text.c_str(), buffer, sizeof buffer,
                                                password ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleVar();
  if (hint_text.size() != hint.size() && value.empty() && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", std::string(hint).c_str());
  if (changed) value = buffer;
  return changed;
}

namespace {

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

bool text_area(const char* id, std::string& value, std::string_view hint, float width, int rows) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 padding(8, 4);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + 2 * padding.y;
  const bool changed =
      ImGui::InputTextMultiline(id, value.data(), value.capacity() + 1, ImVec2(width, height),
                                ImGuiInputTextFlags_CallbackResize, grow_string, &value);
  ImGui::PopStyleVar();
  if (value.empty() && !ImGui::IsItemActive()) {
    const std::string hint_text(hint);
    draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x + padding.x, pos.y + padding.y),
              im(current_theme().muted), hint_text);
  }
  return changed;
}

void caption_label(std::string_view text) {
  text_at(text, scaled(11.5f), current_theme().muted);
  ImGui::Dummy(ImVec2(0, 2));
}

void section_heading(std::string_view text) {
  text_at(text, scaled(15.5f), current_theme().text, true);
  ImGui::Dummy(ImVec2(0, 3));
}

void info_row(std::string_view label, std::string_view value, float width) {
  const Theme t = current_theme();
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float height = 24;
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  {
    FontScope font(FontFamily::Proportional, scaled(11.5f));
    const std::string l(label);
    const ImVec2 ls = ImGui::CalcTextSize(l.c_str());
    draw_text(dl, ImVec2(pos.x, pos.y + (height - ls.y) / 2), im(t.muted), l);
  }
  {
    FontScope font(FontFamily::Proportional, scaled(12.5f));
    const std::string v(value);
    const ImVec2 vs = ImGui::CalcTextSize(v.c_str());
    draw_text(dl, ImVec2(pos.x + width - vs.x, pos.y + (height - vs.y) / 2), im(t.text), v);
  }
  ImGui::Dummy(ImVec2(0, 2));
}

void status_dot(bool online) {
  const Theme t = current_theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, 12));
  const ImVec2 c(pos.x + 6, pos.y + 6);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (online) {
    dl->AddCircleFilled(c, 6.5f, im(at(t.green, 0.25f)), 24);
    dl->AddCircleFilled(c, 4, im(t.green), 16);
  } else {
    dl->AddCircleFilled(c, 4, im(at(t.muted, 0.55f)), 16);
  }
}

namespace {
constexpr float kPillMarginX = 10, kPillMarginY = 3, kPillText = 11.5f;
}  // namespace

float status_pill_width(std::string_view text) {
  FontScope font(FontFamily::Proportional, scaled(kPillText));
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 2 * kPillMarginX;
}

float status_pill_height() {
  FontScope font(FontFamily::Proportional, scaled(kPillText));
  return ImGui::GetTextLineHeight() + 2 * kPillMarginY;
}

void status_pill(bool online, std::string_view text) {
  const Theme t = current_theme();
  const ImVec2 size(status_pill_width(text), status_pill_height());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + size.x, p.y + size.y);
  dl->AddRectFilled(p, q, im(online ? at(t.green, 0.14f) : t.card), 12);
  dl->AddRect(p, q, im(online ? at(t.green, 0.6f) : t.border), 12, 0, 1.0f);
  FontScope font(FontFamily::Proportional, scaled(kPillText));
  draw_text(dl, ImVec2(p.x + kPillMarginX, p.y + kPillMarginY), im(online ? t.green : t.muted), text);
}

float check_box_width(std::string_view label) {
  FontScope font(FontFamily::Proportional, current_text_sizes().body);
  return ImGui::CalcTextSize(label.data(), label.data() + label.size(), true).x + 26;
}

Response check_box(bool& value, std::string_view label) {
  const Theme t = current_theme();
  FontScope font(FontFamily::Proportional, current_text_sizes().body);
  const std::string text(label);
  const ImVec2 ts = ImGui::CalcTextSize(text.c_str(), nullptr, true);
  const ImVec2 size(ts.x + 26, std::max(ts.y, 17.0f));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(&value);
  Response r;
  r.clicked = ImGui::InvisibleButton("##check", size);
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  if (r.clicked) {
    value = !value;
    r.changed = true;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = pos.y + size.y / 2;
  const ImVec2 a(pos.x, cy - 8.5f), b(pos.x + 17, cy + 8.5f);
  Colour fill = value ? t.accent : r.hovered ? at(t.accent, 0.12f) : t.dark ? t.sidebar : t.card;
  dl->AddRectFilled(a, b, im(fill), 3);
  const float stroke = r.hovered ? 2.0f : 1.4f;
  const Colour outline = (value || r.hovered) ? t.accent : t.dark ? t.border : at(t.muted, 0.85f);
  dl->AddRect(ImVec2(a.x + stroke / 2, a.y + stroke / 2), ImVec2(b.x - stroke / 2, b.y - stroke / 2),
              im(outline), 3, 0, stroke);
  if (value) {
    const ImVec2 c(pos.x + 8.5f, cy);
    const ImVec2 points[3] = {ImVec2(c.x - 5.1f, c.y), ImVec2(c.x - 0.765f, c.y + 4.08f),
                              ImVec2(c.x + 5.1f, c.y - 3.825f)};
    dl->AddPolyline(points, 3, im(t.on_accent), 0, 2.2f);
  }
  draw_text(dl, ImVec2(pos.x + 26, cy - ts.y / 2), im(t.text), text);
  hand_cursor_when_hovered(r.hovered);
  return r;
}

void spinner(float size, Colour colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float r = size / 2 - 1.5f;
  const ImVec2 centre(p.x + size / 2, p.y + size / 2);
  const auto start = static_cast<float>(ImGui::GetTime() * 6.0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centre, r, start, start + 4.5f, 24);
  dl->PathStroke(im(colour), 0, 2.5f);
  ImGui::Dummy(ImVec2(size, size));
}

bool begin_centred_dialog(const char* id, bool* open, float lift) {
  const Theme t = current_theme();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(size.x / 2, size.y / 2 - lift), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(t.panel)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(im(t.accent)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  const bool shown = ImGui::Begin(id, open,
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  return shown;
}

void begin_full_window(const char* id, ImGuiWindowFlags flags) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::Begin(id, nullptr, flags);
  ImGui::PopStyleVar(4);
}

}  // namespace ze
