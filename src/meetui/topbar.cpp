#include "meetui/topbar.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "meetui/meettexts.h"

namespace ze {

namespace {

constexpr float kBar = 30;  // height of the toolbar's row

Colour tone_colour(const MeetPalette& pal, std::uint8_t tone) {
  switch (std::min<std::uint8_t>(tone, 3)) {
    case 0:
      return pal.theme.muted;
    case 1:
      return pal.theme.green;
    case 2:
      return pal.warn;
    default:
      return pal.red;
  }
}

float pill_width(std::string_view icon, std::string_view text) {
  return (icon.empty() ? 0 : 20) + meet_text_size(text, 12).x + 22;
}

}  // namespace

std::string badge_text(std::uint32_t count) {
  return count >= 10 ? "9+" : std::to_string(count);
}

Response status_pill(const MeetPalette& pal, std::string_view icon, std::string_view text, std::uint8_t tone,
                     bool clickable) {
  const Theme& t = pal.theme;
  const Colour c = tone_colour(pal, tone);
  const float w = pill_width(icon, text);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const std::string id = fmt::format("##pill_{}_{}", icon, text);
  Response r;
  r.clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(w, 25)) && clickable;
  r.hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + w, p.y + 25);
  Colour fill, edge;
  if (std::min<std::uint8_t>(tone, 3) == 0) {
    const bool lit = clickable && r.hovered;
    fill = lit ? t.card : pal.backdrop;
    edge = lit ? times(t.border, 2) : t.border;
  } else {
    fill = times(c, 0.1f);
    edge = times(c, 0.45f);
  }
  list->AddRectFilled(p, q, im(fill), 13);
  list->AddRect(p, q, im(edge), 13, 0, 1);
  float x = p.x + 11;
  const float cy = p.y + 12.5f;
  if (!icon.empty()) {
    draw_icon(list, icon_image(icon, c, 14), ImVec2(x, cy - 7));
    x += 20;
  }
  const ImVec2 ts = meet_text_size(text, 12);
  draw_text(list, ImVec2(x, cy - ts.y / 2), text, 12, c);
  if (clickable && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

bool toolbar_button(const MeetPalette& pal, std::string_view icon, std::string_view tip, std::uint8_t tone,
                    std::uint32_t badge) {
  const Theme& t = pal.theme;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const std::string id = fmt::format("##tool_{}", icon);
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(30, 30));
  const bool hovered = ImGui::IsItemHovered();
  Colour fill, edge, tint;
  switch (std::min<std::uint8_t>(tone, 3)) {
    case 0:
      fill = t.card, edge = t.border, tint = hovered ? t.text : t.muted;
      break;
    case 1:
      fill = times(t.accent, 0.16f), edge = times(t.accent, 0.45f), tint = t.accent;
      break;
    case 2:
      fill = times(pal.red, 0.16f), edge = times(pal.red, 0.45f), tint = pal.red;
      break;
    default:
      fill = times(pal.red, 0.14f), edge = times(pal.red, 0.32f), tint = pal.red;
  }
  if (hovered) fill = times(fill, 1.35f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + 30, p.y + 30);
  list->AddRectFilled(p, q, im(fill), 9);
  list->AddRect(p, q, im(edge), 9, 0, 1);
  draw_icon(list, icon_image(icon, tint, 17), ImVec2(p.x + 6.5f, p.y + 6.5f));
  if (badge != 0) {
    const ImVec2 c(q.x - 5, p.y + 5);
    list->AddCircleFilled(c, 7, im(pal.red), 16);
    const std::string text = badge_text(badge);
    const ImVec2 ts = meet_text_size(text, 9);
    draw_text(list, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), text, 9, rgb(0x2b0505));
  }
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(tip);
  }
  return clicked;
}

void meeting_toolbar(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     MeetingWindowState& win) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float x = start.x + ImGui::GetContentRegionAvail().x;
  const float y = start.y;
  bool first = true;
  auto place = [&](float w) {
    x -= (first ? 0 : 5) + w;
    first = false;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
  };
  auto button = [&](std::string_view icon, std::string_view tip, std::uint8_t tone, std::uint32_t badge = 0) {
    place(30);
    return toolbar_button(pal, icon, tip, tone, badge);
  };
  if (button("leave", mt("Meeting verlassen"), 3)) actions.push_back(action::Leave{});
  if (view.host && button("end", mt("Meeting für ALLE beenden"), 3)) actions.push_back(action::EndForAll{});
  if (view.host && button("muteall", mt("Alle stummschalten"), 0)) actions.push_back(action::MuteAll{});
  if (button("chat", mt("Chat"), win.side_open ? 1 : 0, view.unread)) {
    win.side_open = !win.side_open;
    win.side_tab = 0;
  }
  if (button("settings", mt("Kamera, Mikrofon und Lautsprecher umstellen"), win.settings_open ? 1 : 0))
    win.settings_open = !win.settings_open;
  if (button("hand", mt("Hand heben"), view.hand_up ? 1 : 0))
    actions.push_back(action::RaiseHand{!view.hand_up});
  if (!view.screens.empty()) {
    if (button(win.screen_only ? "shrink" : "full", mt("Geteilten Bildschirm groß auf die ganze Fläche"),
               win.screen_only ? 1 : 0))
      win.screen_only = !win.screen_only;
    const std::string_view strip = win.strip_place == 0   ? mt("Kameras rechts")
                                   : win.strip_place == 1 ? mt("Kameras unten")
                                                          : mt("Kameras aus");
    if (button("layout", strip, win.strip_place == 2 ? 2 : 0))
      win.strip_place = win.strip_place == 0 ? 1 : win.strip_place == 1 ? 2 : 0;
  }
  if (button(win.pip_open ? "pip" : "pip-off", mt("Kleines Fenster, das oben bleibt"), win.pip_open ? 1 : 0))
    win.pip_open = !win.pip_open;
  if (view.control_grant &&
      button("keyboard",
             mt_fmt("{} jetzt steuern (Z-Elmora {})", view.control_grant->name, view.control_grant->number),
             1))
    actions.push_back(action::TakeControl{view.control_grant->number, view.control_grant->name});
  if (view.other_screen) {
    const std::string_view tip = view.control_asked ? mt("Anfrage läuft – warte auf Antwort")
                                                    : mt("Steuerung des geteilten Bildschirms anfragen");
    if (button("gamepad", tip, view.control_asked ? 1 : 0) && !view.control_asked)
      actions.push_back(action::RequestControl{});
  }
  if (!view.control_granted.empty()) {
    std::vector<std::string> names;
    for (const auto& g : view.control_granted) names.push_back(g.name);
    if (button("shield", mt_fmt("{} darf steuern – Freigabe zurücknehmen", fmt::join(names, ", ")), 3,
               static_cast<std::uint32_t>(view.control_granted.size())))
      actions.push_back(action::RevokeControl{std::nullopt});
  }
  if (button(view.sharing ? "screen-off" : "screen",
             view.sharing ? mt("Teilen beenden") : mt("Bildschirm teilen"), view.sharing ? 1 : 0)) {
    if (view.sharing)
      actions.push_back(action::ShareScreen{false});
    else if (view.monitors.size() > 1 || !view.windows.empty())
      win.share_open = true;
    else
      actions.push_back(action::ShareMonitor{0});
  }
  if (button(view.video_on ? "cam" : "cam-off", view.video_on ? mt("Kamera aus") : mt("Kamera an"),
             view.video_on ? 0 : 2))
    actions.push_back(action::Camera{!view.video_on});
  if (button(view.mic_muted ? "mic-off" : "mic",
             view.mic_muted ? mt("Stummschaltung aufheben") : mt("Stummschalten"), view.mic_muted ? 2 : 0))
    actions.push_back(action::MuteMic{!view.mic_muted});
  const std::string count = std::to_string(view.people.size());
  x -= 6 + pill_width("people", count);
  ImGui::SetCursorScreenPos(ImVec2(x, y + (kBar - 25) / 2));
  if (status_pill(pal, "people", count, 0, false).hovered) tooltip(mt("Wer gerade im Raum ist"));
  // Where the toolbar begins, for the row's left part.
  ImGui::GetStateStorage()->SetFloat(ImGui::GetID("##toolbar_left"), x);
}

std::vector<TopBarPill> top_bar_pills(const MeetingView& view, float width) {
  struct Ranked {
    TopBarPill pill;
    int keep;  // higher stays longer
  };
  const std::string title = trimmed(view.title);
  std::vector<Ranked> pills;
  pills.push_back(
      {{"", title.empty() ? view.room_id : fmt::format("{} · {}", title, view.room_id), 0, false, ""}, 2});
  pills.push_back(
      {{"link", std::string(mt("Einladung")), 0, true, mt("Einladung in die Zwischenablage")}, 5});
  if (view.host) pills.push_back({{"crown", std::string(mt("Gastgeber")), 1, false, ""}, 1});
  pills.push_back(
      {{"signal", view.link_text, view.link_state, false, mt("Welcher Weg gerade benutzt wird")}, 3});
  if (view.e2e)
    pills.push_back({{"shield", std::string(mt("E2E: an")), 1, false, ""}, 7});
  else
    pills.push_back({{"shield", std::string(mt("E2E: aus (Server sieht Medien)")), 2, false, ""}, 7});
  if (!view.rate_text.empty()) pills.push_back({{"", view.rate_text, 0, false, ""}, 0});
  auto total = [&] {
    float w = 0;
    for (const Ranked& r : pills) w += pill_width(r.pill.icon, r.pill.text) + 6;
    return w;
  };
  while (!pills.empty() && total() > width) {
    auto least = std::ranges::min_element(pills, {}, &Ranked::keep);
    if (least->keep == 2 && !title.empty() && least->pill.text != view.room_id) {
      least->pill.text = view.room_id;  // the ID alone before the pill goes
      least->keep = 4;
      continue;
    }
    pills.erase(least);
  }
  std::vector<TopBarPill> shown;
  for (Ranked& r : pills) shown.push_back(std::move(r.pill));
  return shown;
}

void meeting_top_bar(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                     MeetingWindowState& win) {
  const Theme& t = pal.theme;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The toolbar is placed first so the left part knows where it must stop;
  // its actions still follow the invitation's, as the row reads.
  MeetingActions tool_actions;
  meeting_toolbar(pal, view, tool_actions, win);
  const float limit = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("##toolbar_left"), start.x) - 8;
  ImDrawList* list = ImGui::GetWindowDrawList();
  float x = start.x;
  const float cy = start.y + kBar / 2;
  auto fits = [&](float w) { return x + w <= limit; };
  if (fits(24)) {
    list->AddRectFilled(ImVec2(x, cy - 12), ImVec2(x + 24, cy + 12), im(times(t.accent, 0.16f)), 7);
    draw_icon(list, icon_image("cam", t.accent, 14), ImVec2(x + 5, cy - 7));
    x += 24 + 2;
  }
  const ImVec2 brand = meet_text_size("Z-Elmora", 14, true);
  if (fits(brand.x)) {
    draw_text(list, ImVec2(x, cy - brand.y / 2), "Z-Elmora", 14, t.text, true);
    x += brand.x;
  }
  x += 6;
  const std::vector<TopBarPill> pills = top_bar_pills(view, limit - x);
  for (const TopBarPill& p : pills) {
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 12.5f));
    const Response r = status_pill(pal, p.icon, p.text, p.tone, p.clickable);
    if (r.hovered) tooltip(p.tip);
    if (r.clicked && p.clickable) actions.push_back(action::CopyInvite{});
    x += pill_width(p.icon, p.text) + 6;
  }
  actions.insert(actions.end(), tool_actions.begin(), tool_actions.end());
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, kBar));
}

}  // namespace ze
