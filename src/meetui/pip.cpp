#include "meetui/pip.h"

#include <imgui.h>

#include <algorithm>

#include "meetui/meettexts.h"

namespace ze {

std::vector<PipNotice> pip_notices(const MeetingView& view) {
  std::vector<PipNotice> out;
  for (const ViewGuest& a : view.control_asks)
    out.push_back({mt_fmt("{} möchte steuern", shorten_text(a.name, 18)), action::AnswerControl{a.id, true},
                   action::AnswerControl{a.id, false}});
  for (const ViewGuest& g : view.waiting)
    out.push_back(
        {mt_fmt("{} wartet vor der Tür", shorten_text(g.name, 16)), action::Admit{g.id}, action::Deny{g.id}});
  if (view.unread != 0) {
    for (auto it = view.chat.rbegin(); it != view.chat.rend(); ++it) {
      if (it->own) continue;
      out.push_back(
          {shorten_text(it->name, 12) + ": " + shorten_text(it->text, 26), std::nullopt, std::nullopt});
      break;
    }
  }
  return out;
}

std::vector<MeetTile> pip_tiles(const MeetingView& view, bool show_self) {
  std::vector<MeetTile> all = tiles_from_people(view.people);
  std::vector<MeetTile> out;
  for (const MeetTile& t : all)
    if (!t.is_self) out.push_back(t);
  if (show_self)
    for (const MeetTile& t : all)
      if (t.is_self) {
        out.push_back(t);
        break;
      }
  return out;
}

std::vector<TileRect> pip_tile_rects(float left, float top, float right, float limit, std::size_t count) {
  std::vector<TileRect> out;
  if (count == 0) return out;
  const float m = static_cast<float>(count);
  const float h = std::max((limit - top - (m + 1) * 6) / m, 40.0f);
  for (std::size_t k = 0; k < count; ++k) {
    const float y = top + 6 + static_cast<float>(k) * (h + 6);
    if (y + h > limit) break;
    out.push_back(TileRect{left + 6, y, right - left - 12, h});
  }
  return out;
}

namespace {

struct BarButton {
  std::string_view icon, tip;
  bool state;
  bool leave;
};

bool bar_button(const MeetPalette& pal, ImVec2 square, const BarButton& b) {
  const Theme& t = pal.theme;
  ImGui::SetCursorScreenPos(square);
  ImGui::PushID(b.icon.data(), b.icon.data() + b.icon.size());
  const bool clicked = ImGui::InvisibleButton("##pipbtn", ImVec2(26, 26));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  Colour fill = b.leave ? pal.red : b.state ? times_opaque(t.card, 0.9f) : t.card;
  if (hovered) fill = times_opaque(fill, 1.25f);
  const Colour tint = b.leave ? rgb(0xffffff) : b.state ? pal.red : t.text;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c(square.x + 13, square.y + 13);
  list->AddCircleFilled(c, 13, im(fill), 28);
  draw_icon(list, icon_image(b.icon, tint, 15.08f), ImVec2(c.x - 7.54f, c.y - 7.54f));
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(b.tip);
  }
  return clicked;
}

}  // namespace

void pip_window(MeetingActions& actions, ImVec2 min, ImVec2 max, const MeetingView& view,
                const MeetingTextures& textures, bool& show_self) {
  const MeetPalette pal = meet_palette(current_theme());
  const Theme& t = pal.theme;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float left = min.x, top = min.y, right = max.x, bottom = max.y;
  const std::vector<MeetTile> tiles = pip_tiles(view, show_self);
  list->AddRectFilled(min, max, im(t.bg));
  const float bar_top = bottom - 34, bar_cy = bottom - 17;
  list->AddRectFilled(ImVec2(left, bar_top), max, im(t.panel));
  const BarButton buttons[4] = {
      {view.mic_muted ? "mic-off" : "mic",
       view.mic_muted ? mt("Stummschaltung aufheben") : mt("Stummschalten"), view.mic_muted, false},
      {view.video_on ? "cam" : "cam-off", view.video_on ? mt("Kamera aus") : mt("Kamera an"), !view.video_on,
       false},
      {show_self ? "eye" : "eye-off", show_self ? mt("Dich hier ausblenden") : mt("Dich hier einblenden"),
       !show_self, false},
      {"leave", mt("Meeting verlassen"), false, true},
  };
  for (int k = 0; k < 4; ++k) {
    const ImVec2 square((left + right) / 2 - 64 + 34.0f * k, bar_cy - 13);
    if (!bar_button(pal, square, buttons[k])) continue;
    if (k == 0) actions.push_back(action::MuteMic{!view.mic_muted});
    if (k == 1) actions.push_back(action::Camera{!view.video_on});
    if (k == 2) show_self = !show_self;
    if (k == 3) actions.push_back(action::Leave{});
  }
  std::vector<PipNotice> notices = pip_notices(view);
  if (notices.size() > 3) notices.resize(3);
  float limit = bar_top;
  if (!notices.empty()) {
    const float n = static_cast<float>(notices.size());
    const float area_top = bar_top - (46 * n + 6);
    limit = area_top;
    ImGui::SetCursorScreenPos(ImVec2(left + 6, area_top));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 3));
    ImGui::BeginGroup();
    for (std::size_t i = 0; i < notices.size(); ++i) {
      const PipNotice& note = notices[i];
      ImGui::PushID(static_cast<int>(i));
      {
        FrameBox frame(t.card, t.accent, 9, ImVec4(7, 7, 4, 4), right - left - 12);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + (right - left - 12) - 14);
        meet_text(note.text, 10.5f, t.text);
        ImGui::PopTextWrapPos();
        if (note.allow && note.deny) {
          if (meet_button(pal, mt("Erlauben"), true)) actions.push_back(*note.allow);
          ImGui::SameLine();
          if (meet_button(pal, mt("Ablehnen"), false)) actions.push_back(*note.deny);
        }
      }
      ImGui::PopID();
    }
    ImGui::EndGroup();
    ImGui::PopStyleVar();
  }
  if (tiles.empty()) {
    const std::string_view text = mt("Niemand sonst da");
    const ImVec2 ts = meet_text_size(text, 12);
    draw_text(list, ImVec2((left + right) / 2 - ts.x / 2, (top + limit) / 2 - ts.y / 2), text, 12, t.muted);
    return;
  }
  const std::vector<TileRect> rects = pip_tile_rects(left, top, right, limit, tiles.size());
  for (std::size_t i = 0; i < rects.size(); ++i)
    draw_tile(rects[i], tiles[i], tile_texture(tiles[i], textures), pal);
}

}  // namespace ze
