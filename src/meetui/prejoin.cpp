#include "meetui/prejoin.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "meetui/meettexts.h"
#include "ui/fonts.h"

namespace ze {

namespace {

float round_32(float v) {
  return std::round(v * 32) / 32;
}

// Badge with an icon and a heading: the first row of both cards.
void card_header(const MeetPalette& pal, std::string_view icon, std::string_view heading, float size) {
  const Theme& t = pal.theme;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::Dummy(ImVec2(30, 30));
  list->AddRectFilled(pos, ImVec2(pos.x + 30, pos.y + 30), im(times(t.accent, 0.16f)), 9);
  draw_icon(list, icon_image(icon, t.accent, 16), ImVec2(pos.x + 7, pos.y + 7));
  ImGui::SameLine(0, 4);
  const ImVec2 text = meet_text_size(heading, size, true);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (30 - text.y) / 2));
  meet_text(heading, size, t.text, true);
}

// A wide button with an icon and a text.
bool icon_text_wide(const MeetPalette& pal, const char* id, std::string_view icon, float icon_size,
                    std::string_view text, float text_size, bool strong, bool accent, ImVec2 min_size,
                    bool enabled) {
  const Theme& t = pal.theme;
  const Colour fg = accent ? t.on_accent : t.text;
  const Colour fill = accent ? t.accent : t.card;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::InvisibleButton(id, min_size);
  const bool hovered = ImGui::IsItemHovered();
  if (!enabled) ImGui::EndDisabled();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + min_size.x, pos.y + min_size.y);
  list->AddRectFilled(pos, max, im(hovered ? times(fill, 1.15f) : enabled ? fill : times(fill, 0.7f)), 11);
  if (!accent) list->AddRect(pos, max, im(t.border), 11, 0, 1);
  const ImVec2 ts = meet_text_size(text, text_size, strong);
  const float total = icon_size + 8 + ts.x;
  const float x = pos.x + (min_size.x - total) / 2;
  draw_icon(list, icon_image(icon, fg, icon_size), ImVec2(x, pos.y + (min_size.y - icon_size) / 2));
  draw_text(list, ImVec2(x + icon_size + 8, pos.y + (min_size.y - ts.y) / 2), text, text_size, fg, strong);
  if (hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked && enabled;
}

void preview_box(const MeetPalette& pal, const PreJoinView& view, const std::optional<MeetTexture>& preview,
                 float width, float available_height, PreJoinChoice& choice) {
  const Theme& t = pal.theme;
  const float h = preview_height(width, available_height);
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 p1(p0.x + width, p0.y + h);
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::Dummy(ImVec2(width, h));
  list->AddRectFilled(p0, p1, im(pal.backdrop), 14);
  const ImVec2 c((p0.x + p1.x) / 2, (p0.y + p1.y) / 2);
  if (preview && preview->id && view.camera_on) {
    const float a = std::max(preview->width / static_cast<float>(std::max(preview->height, 1)), 0.05f);
    const float b = std::max(width / std::max(h, 1.0f), 0.05f);
    const bool fit = std::abs(a - b) / std::max(a, b) > 0.2f;
    draw_video(list, p0.x, p0.y, width, h, *preview, true, fit);
  } else {
    const std::string_view text = view.camera_on ? mt("Kamera startet …") : mt("Kamera ist aus");
    const ImVec2 ts = meet_text_size(text, 13);
    draw_text(list, ImVec2(c.x - ts.x / 2, c.y + 22 - ts.y / 2), text, 13, t.muted);
    draw_icon(list, icon_image("cam-off", times(t.muted, 0.6f), 34), ImVec2(c.x - 17, c.y - 8 - 17));
  }
  list->AddRect(p0, p1, im(t.border), 14, 0, 1);
  // Level meter along the top.
  const ImVec2 t0(p0.x + 12, p0.y + 12), t1(p1.x - 12, p0.y + 17);
  list->AddRectFilled(t0, t1, im(Colour{30, 30, 30, 30}), 3);
  const float len = level_bar_length(t1.x - t0.x, view.mic_level);
  if (len > 0) list->AddRectFilled(t0, ImVec2(t0.x + len, t1.y), im(view.mic_on ? t.green : t.muted), 3);
  // The two toggles over the bottom of the box.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(c.x - 47, p1.y - 42));
  if (round_icon_button(pal, view.mic_on ? "mic" : "mic-off", !view.mic_on, false, 42).clicked)
    choice = PreJoinChoice::ToggleMic;
  if (ImGui::IsItemHovered()) tooltip(mt("Mikrofon"));
  ImGui::SameLine(0, 8);
  if (round_icon_button(pal, view.camera_on ? "cam" : "cam-off", !view.camera_on, false, 42).clicked)
    choice = PreJoinChoice::ToggleCamera;
  if (ImGui::IsItemHovered()) tooltip(mt("Kamera"));
  ImGui::SetCursorScreenPos(after);
}

void prejoin_card(const MeetPalette& pal, PreJoinView& view, const std::optional<MeetTexture>& preview,
                  float width, float available_height, PreJoinChoice& choice) {
  const Theme& t = pal.theme;
  FrameBox card(t.panel, t.border, 16, ImVec4(20, 20, 18, 18), width);
  const float inner = card.inner_width();
  card_header(pal, "settings", mt("Bereit zum Beitreten?"), 18);
  const std::string title = trimmed(view.title);
  const std::string sub =
      title.empty() ? mt_fmt("Meeting {}", view.room_id) : mt_fmt("{} · Meeting {}", title, view.room_id);
  meet_text(sub, 13, t.muted);
  ImGui::Dummy(ImVec2(0, 10));
  preview_box(pal, view, preview, inner, available_height, choice);
  ImGui::Dummy(ImVec2(0, 12));
  settings_heading(pal, "", mt("Dein Name"));
  meet_text_field("##name", view.name, mt("Name"), inner, ImVec2(10, 7));
  ImGui::Dummy(ImVec2(0, 10));
  if (!view.devices_loaded) {
    meet_text(mt("Geräte werden eingelesen …"), 11.5f, t.muted);
    ImGui::Dummy(ImVec2(0, 4));
  }
  const float col = (inner - 12) / 2;
  const ImVec2 row = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  settings_heading(pal, "cam", mt("Kamera"));
  device_picker("meet_cam_pick", view.cameras, col, view.camera_index);
  ImGui::EndGroup();
  // Placed, not SameLine: the right column's caption must not take the
  // left column's drop-down baseline.
  ImGui::SetCursorScreenPos(ImVec2(row.x + col + 12, row.y));
  ImGui::BeginGroup();
  settings_heading(pal, "mic", mt("Mikrofon"));
  device_picker("meet_mic_pick", view.microphones, col, view.mic_index);
  ImGui::EndGroup();
  if (!view.status.empty()) {
    ImGui::Dummy(ImVec2(0, 8));
    meet_text(view.status, 11.5f, t.muted);
  }
  ImGui::Dummy(ImVec2(0, 14));
  const float join_w = (inner - 10) * 0.62f;
  if (icon_text_wide(pal, "##join", "enter", 18, view.joining ? mt("Trete bei …") : mt("Jetzt beitreten"), 15,
                     true, true, ImVec2(join_w, 44), !view.joining))
    choice = PreJoinChoice::Join;
  ImGui::SameLine(0, 10);
  if (icon_text_wide(pal, "##back", "back", 16, mt("Zurück"), 14, false, false,
                     ImVec2(std::max(inner - join_w - 10, 40.0f), 44), true))
    choice = PreJoinChoice::Back;
}

}  // namespace

float card_top_space(float available_height, float card_height_guess, float half_offset, float minimum) {
  return round_32(std::max((available_height - card_height_guess) * 0.5f - half_offset, minimum));
}

float preview_height(float inner_width, float available_height) {
  // A short window gives up preview height before the buttons go below
  // the fold; the rest of the card takes about 380 points.
  return std::clamp(std::min(inner_width * 9 / 16, available_height - 380), 120.0f, 320.0f);
}

float level_bar_length(float track_width, float level) {
  const float len = track_width * std::clamp(level, 0.0f, 1.0f);
  return len > 1 ? len : 0;
}

PreJoinChoice prejoin_screen(PreJoinView& view, const std::optional<MeetTexture>& preview) {
  const MeetPalette pal = meet_palette(current_theme());
  PreJoinChoice choice = PreJoinChoice::None;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(pal.theme.bg)));
  begin_full_window("##prejoin", ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::BeginChild("##prejoin_scroll", ImVec2(0, 0), false);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float width = std::min(avail.x, 600.0f);
  ImGui::Dummy(ImVec2(0, card_top_space(avail.y, 560, 0, 10)));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - width) / 2));
  prejoin_card(pal, view, preview, width, avail.y, choice);
  ImGui::Dummy(ImVec2(0, 16));
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::End();
  return choice;
}

bool waiting_screen(std::string_view title_in, std::string_view status_in) {
  const MeetPalette pal = meet_palette(current_theme());
  const Theme& t = pal.theme;
  const float time = static_cast<float>(ImGui::GetTime());
  bool cancel = false;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(t.bg)));
  begin_full_window("##waiting", ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleColor();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float w = std::min(avail.x, 420.0f);
  ImGui::Dummy(ImVec2(0, round_32(std::max(avail.y * 0.5f - 120, 12.0f))));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - w) / 2));
  {
    FrameBox card(t.panel, t.border, 16, ImVec4(20, 20, 18, 18), w);
    const std::string title = trimmed(title_in);
    card_header(pal, "user", title.empty() ? std::string(mt("Bitte kurz warten")) : title, 17);
    ImGui::Dummy(ImVec2(0, 14));
    const ImVec2 strip = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(card.inner_width(), 20));
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int k = 0; k < 3; ++k) {
      const float p = std::clamp(std::sin(3 * time - 0.55f * k) * 0.5f + 0.5f, 0.0f, 1.0f);
      list->AddCircleFilled(ImVec2(strip.x + 8 + 14 * k, strip.y + 10 - 3 * p), 3.5f,
                            im(times(t.accent, 0.35f + 0.65f * p)), 16);
    }
    ImGui::Dummy(ImVec2(0, 10));
    const std::string status = trimmed(status_in);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner_width());
    meet_text(status.empty() ? std::string(mt("Der Gastgeber lässt dich gleich herein.")) : status, 13,
              t.muted);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 14));
    cancel = icon_text_wide(pal, "##cancel", "back", 16, mt("Abbrechen"), 14, false, false,
                            ImVec2(card.inner_width(), 40), true);
  }
  ImGui::PopStyleVar();
  ImGui::End();
  return cancel;
}

}  // namespace ze
