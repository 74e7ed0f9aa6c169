#include "meetui/people.h"

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "common/utf8.h"
#include "meetui/meettexts.h"

namespace ze {

namespace {

// Width a meet_button takes for a text.
float button_width(std::string_view text) {
  return meet_text_size(text, 11.5f).x + 18;
}

void indent_row(float points) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + points);
}

void row_avatar(const Theme& t, std::string_view name) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(26, 26));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 c(p.x + 13, p.y + 13);
  list->AddCircleFilled(c, 13, im(t.accent), 24);
  const std::string ini = initials(name);
  const ImVec2 ts = meet_text_size(ini, 11);
  draw_text(list, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), ini, 11, t.on_accent);
}

// The name part of a row, cut to the room it has (and clipped there when
// even the shortest cut is wider).
void row_name(const MeetPalette& pal, std::string_view name, bool crown, float room) {
  const float y = ImGui::GetCursorPosY();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  if (room < 24) return;  // no room for even a cut name
  ImGui::PushClipRect(start, ImVec2(start.x + room, start.y + 26), true);
  if (crown) {
    ImGui::SetCursorPosY(y + 5.5f);
    meet_icon("crown", pal.warn);
    ImGui::SameLine(0, 3);
    room -= 18;
  }
  std::string shown(name);
  for (std::size_t n = utf8_length(shown); n > 2 && meet_text_size(shown, 13).x > room; --n)
    shown = shorten_text(name, n - 1);
  ImGui::SetCursorPosY(y + 4);
  meet_text(shown, 13, pal.theme.text);
  ImGui::PopClipRect();
}

// One framed row: avatar, name and, from the right edge leftwards, the
// buttons and marks given.
struct RowItem {
  enum Kind { Button, Mark } kind;
  std::string_view text;  // button label or icon name
  bool primary = false;
  Colour tint{};
  std::string hover;
};

constexpr float kRowLine = 26;     // the avatar's and the name's line
constexpr float kItemLine = 24;    // each line of buttons below it
constexpr float kAvatarPart = 29;  // the avatar disc and its gap
constexpr float kItemGap = 4;

int framed_row(const MeetPalette& pal, std::string_view id, std::string_view name, std::string_view shown,
               bool crown, const std::vector<RowItem>& right) {
  const Theme& t = pal.theme;
  int clicked = -1;
  indent_row(9);
  ImGui::PushID(id.data(), id.data() + id.size());
  const float width = ImGui::GetContentRegionAvail().x - 9;
  {
    FrameBox frame(pal.backdrop, t.border, 11, ImVec4(8, 8, 6, 6), width);
    const float inner = frame.inner_width();
    const ImVec2 origin = ImGui::GetCursorPos();
    row_avatar(t, name);
    std::vector<float> widths;
    for (const RowItem& item : right)
      widths.push_back(item.kind == RowItem::Button ? button_width(item.text) : 15);
    // A name may be cut, but not below a few letters: "Jo…" still tells who.
    const float full_name = meet_text_size(shown, 13).x + (crown ? 18 : 0);
    const RowPlan plan = plan_row(inner, widths, std::min(full_name, 64.0f));
    for (std::size_t i = 0; i < right.size(); ++i) {
      const RowItem& item = right[i];
      const RowItemPlace at = plan.items[i];
      const float line_y = at.line == 0 ? 0 : kRowLine + kItemGap + (at.line - 1) * kItemLine;
      ImGui::SetCursorPos(
          ImVec2(origin.x + at.x, origin.y + line_y + (item.kind == RowItem::Button ? 2 : 5.5f)));
      ImGui::PushID(static_cast<int>(i));
      if (item.kind == RowItem::Button) {
        if (meet_button(pal, item.text, item.primary)) clicked = static_cast<int>(i);
        if (!item.hover.empty() && ImGui::IsItemHovered()) tooltip(item.hover);
      } else {
        meet_icon(item.text, item.tint);
      }
      ImGui::PopID();
    }
    ImGui::SetCursorPos(ImVec2(origin.x + kAvatarPart, origin.y));
    row_name(pal, shown, crown, plan.name_room);
    const float height = kRowLine + (plan.lines > 0 ? kItemGap + plan.lines * kItemLine : 0);
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + height));
    ImGui::Dummy(ImVec2(inner, 0));
  }
  ImGui::PopID();
  return clicked;
}

void person_row(const MeetPalette& pal, const MeetingView& view, const ViewPerson& p,
                MeetingActions& actions) {
  std::vector<RowItem> items;
  const bool other = !p.is_self;
  enum { None, Steer, Mute, Kick };
  std::vector<int> meaning;
  if (other && !p.qxid.empty()) {
    items.push_back(
        {RowItem::Button, mt("Steuern"), false, {}, mt_fmt("{} mit Z-Elmora fernsteuern", p.name)});
    meaning.push_back(Steer);
  }
  if (view.host && other) {
    items.push_back({RowItem::Button, mt("Stumm"), false, {}, ""});
    meaning.push_back(Mute);
    items.push_back({RowItem::Button, mt("Raus"), false, {}, ""});
    meaning.push_back(Kick);
  }
  if (p.camera_off) items.push_back({RowItem::Mark, "cam-off", false, pal.theme.muted, ""});
  if (p.muted) items.push_back({RowItem::Mark, "mic-off", false, pal.red, ""});
  if (p.hand) items.push_back({RowItem::Mark, "hand", false, pal.warn, ""});
  const std::string name = p.is_self ? mt_fmt("{} (du)", p.name) : p.name;
  const int hit = framed_row(pal, "person" + std::to_string(p.id), p.name, name, p.host, items);
  if (hit < 0 || hit >= static_cast<int>(meaning.size())) return;
  switch (meaning[static_cast<std::size_t>(hit)]) {
    case Steer:
      actions.push_back(action::TakeControl{p.qxid, p.name});
      break;
    case Mute:
      actions.push_back(action::MuteOne{p.id});
      break;
    case Kick:
      actions.push_back(action::Kick{p.id});
      break;
  }
}

void guest_row(const MeetPalette& pal, const ViewGuest& g, MeetingActions& actions) {
  const std::vector<RowItem> items = {{RowItem::Button, mt("Einlassen"), true, {}, ""},
                                      {RowItem::Button, mt("Ablehnen"), false, {}, ""}};
  const int hit = framed_row(pal, "guest" + std::to_string(g.id), g.name, g.name, false, items);
  if (hit == 0) actions.push_back(action::Admit{g.id});
  if (hit == 1) actions.push_back(action::Deny{g.id});
}

void label_row(std::string_view text, float size, Colour colour) {
  indent_row(10);
  meet_text(text, size, colour);
}

void centred_row_text(std::string_view text, float size, Colour colour) {
  const ImVec2 ts = meet_text_size(text, size);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (22 - ts.y) / 2));
  meet_text(text, size, colour);
}

}  // namespace

RowPlan plan_row(float inner, const std::vector<float>& widths, float name_need) {
  RowPlan plan;
  float total = 0;
  for (float w : widths) total += w + kItemGap;
  // Beside the name: the items from the right edge leftwards, the name
  // in what is left of the line.
  if (widths.empty() || inner - kAvatarPart - kItemGap - total >= name_need) {
    float x = inner;
    for (float w : widths) {
      x -= w;
      plan.items.push_back({x, 0});
      x -= kItemGap;
    }
    plan.name_room = x - kAvatarPart - kItemGap;
    return plan;
  }
  // Below the name: lines of their own, each filled from the right edge.
  plan.name_room = inner - kAvatarPart;
  plan.lines = 1;
  float x = inner;
  for (float w : widths) {
    if (x - w < 0 && x < inner) {
      ++plan.lines;
      x = inner;
    }
    x -= w;
    plan.items.push_back({std::max(x, 0.0f), plan.lines});
    x -= kItemGap;
  }
  return plan;
}

std::string waiting_banner_text(const std::vector<ViewGuest>& waiting) {
  if (waiting.size() == 1) return mt_fmt("{} wartet vor der Tür", waiting[0].name);
  return mt_fmt("{} warten vor der Tür", waiting.size());
}

void waiting_banner_row(const MeetPalette& pal, const std::string& text, MeetingActions& actions,
                        bool& side_open, std::uint8_t& side_tab, float max_width) {
  const std::string_view admit = mt("Alle einlassen"), view = mt("Ansehen");
  const float fixed = 15 + 3 * 8 + button_width(admit) + button_width(view);
  const float room = max_width - fixed;
  std::string shown = text;
  for (std::size_t n = utf8_length(shown); n > 4 && meet_text_size(shown, 12.5f).x > room; --n)
    shown = shorten_text(text, n - 1);
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 3.5f);
  meet_icon("user", pal.theme.accent);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  centred_row_text(shown, 12.5f, pal.theme.text);
  if (shown != text && ImGui::IsItemHovered()) tooltip(text);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  if (meet_button(pal, admit, true)) actions.push_back(action::AdmitAll{});
  ImGui::SameLine();
  if (meet_button(pal, view, false)) {
    side_open = true;
    side_tab = 1;
  }
}

void consent_card(const MeetPalette& pal, const ViewGuest& ask, MeetingActions& actions, float max_width) {
  ImGui::PushID(static_cast<int>(ask.id));
  const std::string full = mt_fmt("{} möchte deinen Bildschirm steuern", ask.name);
  const float room = max_width - (15 + 3 * 8 + button_width(mt("Erlauben")) + button_width(mt("Ablehnen")));
  std::string shown = full;
  for (std::size_t n = utf8_length(shown); n > 4 && meet_text_size(shown, 12.5f).x > room; --n)
    shown = shorten_text(full, n - 1);
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 3.5f);
  meet_icon("gamepad", pal.theme.accent);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  centred_row_text(shown, 12.5f, pal.theme.text);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  if (meet_button(pal, mt("Erlauben"), true)) actions.push_back(action::AnswerControl{ask.id, true});
  ImGui::SameLine();
  if (meet_button(pal, mt("Ablehnen"), false)) actions.push_back(action::AnswerControl{ask.id, false});
  ImGui::PopID();
}

void people_tab(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions) {
  const Theme& t = pal.theme;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 0));
  ImGui::Dummy(ImVec2(0, 9));
  if (view.host) {
    indent_row(10);
    const bool on = view.waiting_room_on;
    if (meet_button(pal, on ? mt("Warteraum: an") : mt("Warteraum: aus"), on))
      actions.push_back(action::WaitingRoom{!on});
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (!view.waiting.empty()) {
    label_row(mt("Wartet vor der Tür"), 11, pal.warn);
    ImGui::Dummy(ImVec2(0, 3));
    for (const ViewGuest& g : view.waiting) {
      guest_row(pal, g, actions);
      ImGui::Dummy(ImVec2(0, 4));
    }
    ImGui::Dummy(ImVec2(0, 6));
    indent_row(10);
    if (meet_button(pal, mt("Alle einlassen"), true)) actions.push_back(action::AdmitAll{});
    ImGui::Dummy(ImVec2(0, 10));
  }
  label_row(mt_fmt("Im Raum ({})", view.people.size()), 11, t.muted);
  ImGui::Dummy(ImVec2(0, 3));
  for (const ViewPerson& p : view.people) {
    person_row(pal, view, p, actions);
    ImGui::Dummy(ImVec2(0, 4));
  }
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PopStyleVar();
}

}  // namespace ze
