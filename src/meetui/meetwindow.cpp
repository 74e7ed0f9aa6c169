#include "meetui/meetwindow.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "meetui/chatpanel.h"
#include "meetui/devicesettings.h"
#include "meetui/meettexts.h"
#include "meetui/people.h"
#include "meetui/screenview.h"
#include "meetui/sharepicker.h"
#include "meetui/topbar.h"

namespace ze {

namespace {

constexpr float kTopBar = 46;  // 8 + the toolbar's 30 + 8

}  // namespace

float side_bar_width(float window_width) {
  return std::clamp(0.45f * window_width, 220.0f, 340.0f);
}

std::size_t focused_screen(const std::vector<MeetTile>& screens) {
  for (std::size_t i = 0; i < screens.size(); ++i)
    if (!screens[i].is_self) return i;
  return 0;
}

TileRect fit_aspect(const TileRect& r, int tex_w, int tex_h) {
  const float a = std::max(static_cast<float>(tex_w) / static_cast<float>(std::max(tex_h, 1)), 0.05f);
  float w = r.w, h = r.h;
  if (w / std::max(h, 1.0f) > a)
    w = h * a;
  else
    h = w / a;
  return TileRect{r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h};
}

ShareLayout share_layout(float x, float y, float w, float h, std::size_t screens, std::size_t people,
                         std::uint8_t strip_place) {
  ShareLayout out;
  const float ix = x + 10, iy = y + 10, iw = w - 20, ih = h - 20;
  TileRect stage{ix, iy, iw, ih};
  const bool strip = people > 0 && strip_place <= 1;
  if (strip && strip_place == 0) {
    const float cw = std::clamp(0.28f * (w - 20), 120.0f, 232.0f);
    stage.w = iw - cw - 10;
    const TileRect col{ix + iw - cw, iy, cw, ih};
    const float n = static_cast<float>(people);
    const float th = std::max(std::min((col.h - (n - 1) * 10) / n, col.w * 9 / 16), 48.0f);
    const float tw = std::min(th * 16 / 9, col.w);
    for (std::size_t i = 0; i < people; ++i) {
      const float ty = col.y + static_cast<float>(i) * (th + 10);
      if (ty + th > col.y + col.h + 2) break;
      out.strip.push_back(TileRect{col.x + (col.w - tw) / 2, ty, tw, th});
    }
  } else if (strip && strip_place == 1) {
    const float rh = std::clamp(0.26f * (h - 20), 70.0f, 118.125f);
    stage.h = ih - rh - 10;
    const float ry = iy + ih - rh;
    const float tw = rh * 16 / 9;
    for (std::size_t i = 0; i < people; ++i) {
      const float tx = stage.x + static_cast<float>(i) * (tw + 10);
      if (tx + tw > ix + iw + 2) break;
      out.strip.push_back(TileRect{tx, ry, tw, rh});
    }
  }
  const float k = static_cast<float>(screens);
  const float cell = screens ? (stage.h - (k - 1) * 10) / k : 0;
  for (std::size_t i = 0; i < screens; ++i)
    out.screens.push_back(TileRect{stage.x, stage.y + static_cast<float>(i) * (cell + 10), stage.w, cell});
  return out;
}

void tile_area(const TileRect& area, const MeetingView& view, MeetingWindowState& win,
               const MeetingTextures& textures, const MeetPalette& pal) {
  if (area.w < 40 || area.h < 40) return;
  const std::vector<MeetTile> people = tiles_from_people(view.people);
  const std::vector<MeetTile> screens = tiles_from_screens(view);
  if (screens.empty()) {
    win.screen_only = false;
    if (people.empty()) {
      const std::string_view text = mt("Noch niemand im Raum.");
      const ImVec2 ts = meet_text_size(text, 14);
      draw_text(ImGui::GetWindowDrawList(),
                ImVec2(area.x + (area.w - ts.x) / 2, area.y + (area.h - ts.y) / 2), text, 14,
                pal.theme.muted);
      return;
    }
    const auto rects = grid_layout(area.x, area.y, area.w, area.h, people.size());
    for (std::size_t i = 0; i < people.size(); ++i)
      draw_tile(rects[i], people[i], tile_texture(people[i], textures), pal);
    return;
  }
  const std::size_t focus = focused_screen(screens);
  if (win.screen_only) {
    TileRect r{area.x + 6, area.y + 6, area.w - 12, area.h - 12};
    const auto tex = tile_texture(screens[focus], textures);
    if (tex) r = fit_aspect(r, tex->width, tex->height);
    screen_view(r, screens[focus], tex, view, win, pal);
    return;
  }
  const ShareLayout layout =
      share_layout(area.x, area.y, area.w, area.h, screens.size(), people.size(), win.strip_place);
  for (std::size_t i = 0; i < screens.size(); ++i) {
    TileRect cell = layout.screens[i];
    if (cell.h <= 20) continue;
    const auto tex = tile_texture(screens[i], textures);
    if (tex) cell = fit_aspect(cell, tex->width, tex->height);
    if (i == focus)
      screen_view(cell, screens[i], tex, view, win, pal);
    else
      draw_tile(cell, screens[i], tex, pal);
  }
  for (std::size_t i = 0; i < layout.strip.size(); ++i)
    draw_tile(layout.strip[i], people[i], tile_texture(people[i], textures), pal);
}

namespace {

void info_tab(const MeetingView& view, const MeetPalette& pal) {
  ImGui::BeginChild("##info_scroll", ImVec2(0, 0), false);
  ImGui::Dummy(ImVec2(0, 9));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 2));
  for (const std::string& line : view.info_lines) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 10);
    wrapped_text(line, 11.5f, pal.theme.muted, ImGui::GetContentRegionAvail().x - 10);
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::EndChild();
}

void side_bar(const MeetingView& view, MeetingWindowState& win, MeetingActions& actions,
              const MeetPalette& pal, ImVec2 pos, ImVec2 size) {
  ImGui::SetCursorScreenPos(pos);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(im(pal.theme.panel)));
  ImGui::BeginChild("##side", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  side_tabs(pal, win.side_open, win.side_tab);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x - 1, p.y), ImVec2(p.x + size.x, p.y), im(pal.theme.border),
                                      1);
  ImGui::Dummy(ImVec2(0, 1));
  if (win.side_tab == 1) {
    ImGui::BeginChild("##people_scroll", ImVec2(0, 0), false);
    people_tab(pal, view, actions);
    ImGui::EndChild();
  } else if (win.side_tab == 2) {
    info_tab(view, pal);
  } else {
    chat_tab(view, win, actions, pal);
  }
  ImGui::EndChild();
}

// A floating card frame at the top centre of the window.
bool begin_floating(const char* id, const MeetPalette& pal, float centre_x, float top) {
  ImGui::SetNextWindowPos(ImVec2(centre_x, top), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(pal.theme.card)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(im(pal.theme.accent)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 20);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  const bool shown = ImGui::Begin(id, nullptr,
                                  ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoMove);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  return shown;
}

// One of the two side windows, centred 20 points above the window's centre.
bool begin_side_window(const char* title, float width, bool& open, const MeetPalette& pal) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Centred 20 points above the middle, but never above the window's top:
  // the height is last frame's.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID height_key = ImGui::GetID(title);
  const float height = storage->GetFloat(height_key, 0);
  const float top = std::max(6.0f, display.y / 2 - 20 - height / 2);
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, top), ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, std::max(display.y - 12, 100.0f)));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(pal.theme.panel)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(im(pal.theme.border)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  const bool shown =
      ImGui::Begin(title, &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  storage->SetFloat(height_key, ImGui::GetWindowHeight());
  return shown;
}

}  // namespace

void meeting_window(MeetingActions& actions, const MeetingView& view, MeetingWindowState& win,
                    const MeetingTextures& textures) {
  const MeetPalette pal = meet_palette(current_theme());
  const Theme& t = pal.theme;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(im(t.bg)));
  begin_full_window("##meeting", ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Top bar.
  list->AddRectFilled(ImVec2(0, 0), ImVec2(display.x, kTopBar), im(t.panel));
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
  ImGui::BeginChild("##top_bar", ImVec2(display.x, kTopBar), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar();
  meeting_top_bar(pal, view, actions, win);
  ImGui::EndChild();
  list->AddLine(ImVec2(0, kTopBar - 0.5f), ImVec2(display.x, kTopBar - 0.5f), im(t.border), 1);
  // Side bar.
  float centre_w = display.x;
  if (win.side_open) {
    const float w = side_bar_width(display.x);
    centre_w -= w;
    side_bar(view, win, actions, pal, ImVec2(display.x - w, kTopBar), ImVec2(w, display.y - kTopBar));
  }
  // The floating cards and windows open while the main window is still
  // open, so the tile area comes last in the order of actions.
  if (!view.waiting.empty()) {
    if (begin_floating("##waiting_banner", pal, centre_w / 2, 56))
      waiting_banner_row(pal, waiting_banner_text(view.waiting), actions, win.side_open, win.side_tab,
                         centre_w - 20 - 24);
    ImGui::End();
  }
  if (!view.control_asks.empty()) {
    if (begin_floating("##consent_cards", pal, centre_w / 2, view.waiting.empty() ? 56 : 100)) {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
      for (const ViewGuest& ask : view.control_asks) consent_card(pal, ask, actions, centre_w - 20 - 24);
      ImGui::PopStyleVar();
    }
    ImGui::End();
  }
  if (win.settings_open) {
    const std::string title = std::string(mt("Einstellungen")) + "###meet_settings";
    if (begin_side_window(title.c_str(), 340, win.settings_open, pal))
      settings_window(pal, view, actions, win.settings_open);
    ImGui::End();
  }
  if (win.share_open) {
    const std::string title = std::string(mt("Was möchtest du teilen?")) + "###meet_share";
    if (begin_side_window(title.c_str(), 380, win.share_open, pal))
      share_picker(pal, view, actions, win.share_open);
    ImGui::End();
  }
  // The central panel, last in the order of actions.
  ImGui::SetCursorScreenPos(ImVec2(0, kTopBar));
  ImGui::BeginChild("##meeting_tiles", ImVec2(centre_w, std::max(display.y - kTopBar, 1.0f)), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  tile_area(TileRect{0, kTopBar, centre_w, display.y - kTopBar}, view, win, textures, pal);
  ImGui::EndChild();
  ImGui::End();
}

}  // namespace ze
