#include "meetui/chatpanel.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "meetui/meettexts.h"

namespace ze {

float side_tab_width(float available_width) {
  return std::max((available_width - 40) / 3 - 4, 40.0f);
}

void side_tabs(const MeetPalette& pal, bool& side_open, std::uint8_t& side_tab) {
  const Theme& t = pal.theme;
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
  const float w = side_tab_width(ImGui::GetContentRegionAvail().x);
  struct Tab {
    std::string_view icon, label;
  };
  const Tab tabs[3] = {{"chat", mt("Chat")}, {"people", mt("Leute")}, {"info", mt("Info")}};
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 4);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(i);
    const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(w, 44));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool selected = side_tab == i;
    Colour fg = t.muted;
    if (selected) {
      list->AddRectFilled(p, ImVec2(p.x + w, p.y + 44), im(times(t.accent, 0.1f)), 10);
      list->AddLine(ImVec2(p.x + 8, p.y + 43), ImVec2(p.x + w - 8, p.y + 43), im(t.accent), 2);
      fg = t.accent;
    } else if (hovered) {
      list->AddRectFilled(p, ImVec2(p.x + w, p.y + 44), im(times(t.card, 0.6f)), 10);
      fg = t.text;
    }
    const float cx = p.x + w / 2;
    draw_icon(list, icon_image(tabs[i].icon, fg, 18), ImVec2(cx - 9, p.y + 14 - 9));
    const ImVec2 ts = meet_text_size(tabs[i].label, 11);
    draw_text(list, ImVec2(cx - ts.x / 2, p.y + 44 - 7 - ts.y), tabs[i].label, 11, fg);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) side_tab = static_cast<std::uint8_t>(i);
  }
  ImGui::SameLine();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##close_side", ImVec2(32, 32));
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    list->AddRectFilled(p, ImVec2(p.x + 32, p.y + 32), im(t.card), 9);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip(mt("Seitenleiste schließen"));
  }
  draw_icon(list, icon_image("x", hovered ? t.text : t.muted, 16), ImVec2(p.x + 8, p.y + 8));
  if (clicked) side_open = false;
  ImGui::PopStyleVar();
}

namespace {

void avatar_disc(ImDrawList* list, ImVec2 p, float diameter, std::string_view name, float text_size,
                 const Theme& t) {
  const ImVec2 c(p.x + diameter / 2, p.y + diameter / 2);
  list->AddCircleFilled(c, diameter / 2, im(t.accent), 24);
  const std::string ini = initials(name);
  const ImVec2 ts = meet_text_size(ini, text_size);
  draw_text(list, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), ini, text_size, t.on_accent);
}

void centred_text(std::string_view text, float size, Colour colour) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float w = meet_text_size(text, size).x;
  if (w < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) / 2);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::min(w, avail) + 1);
  meet_text(text, size, colour);
  ImGui::PopTextWrapPos();
}

void message_row(const ViewChatLine& line, const MeetPalette& pal) {
  const Theme& t = pal.theme;
  const float row_w = ImGui::GetContentRegionAvail().x - 20;
  const float col_max = std::max(row_w - 50, 80.0f);
  // The bubble's width: the text's own width up to the column's.
  const float text_w = std::min(meet_text_size(line.text, 13).x, col_max - 20);
  const float name_w = meet_text_size(line.name, 10.5f).x;
  const float bubble_w = text_w + 20;
  const float col_w = std::max(bubble_w, name_w);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float x0 = ImGui::GetCursorPosX();
  const float top = ImGui::GetCursorPosY();
  if (!line.own) {
    ImGui::SetCursorPosX(x0 + 10);
    avatar_disc(list, ImGui::GetCursorScreenPos(), 28, line.name, 12, t);
    ImGui::SetCursorPos(ImVec2(x0 + 10 + 28 + 6, top));
  } else {
    const float right = x0 + row_w;
    avatar_disc(list,
                ImVec2(ImGui::GetWindowPos().x - ImGui::GetScrollX() + right - 10 - 28,
                       ImGui::GetCursorScreenPos().y),
                28, line.name, 12, t);
    ImGui::SetCursorPos(ImVec2(right - 10 - 28 - 6 - col_w, top));
  }
  ImGui::BeginGroup();
  const float col_x = ImGui::GetCursorPosX();
  if (line.own) ImGui::SetCursorPosX(col_x + col_w - name_w);
  meet_text(line.name, 10.5f, t.muted);
  if (line.own) ImGui::SetCursorPosX(col_x + col_w - bubble_w);
  {
    const Colour fill = line.own ? times(t.accent, 0.14f) : t.card;
    const Colour edge = line.own ? times(t.accent, 0.35f) : t.border;
    FrameBox bubble(fill, edge, 12, ImVec4(10, 10, 7, 7), bubble_w);
    meet_text(line.text, 13, t.text);
  }
  ImGui::EndGroup();
  const float bottom = std::max(ImGui::GetCursorPosY(), top + 28);
  ImGui::SetCursorPos(ImVec2(x0, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace

void chat_list(const MeetingView& view, const MeetPalette& pal) {
  const Theme& t = pal.theme;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 2));
  ImGui::Dummy(ImVec2(0, 8));
  if (view.chat.empty()) {
    ImGui::Dummy(ImVec2(0, 20));
    centred_text(mt("Noch keine Nachrichten."), 12.5f, t.muted);
  }
  for (std::size_t i = 0; i < view.chat.size(); ++i) {
    const ViewChatLine& line = view.chat[i];
    ImGui::PushID(static_cast<int>(i));
    if (line.sender == 0)
      centred_text(line.text, 11.5f, t.muted);
    else
      message_row(line, pal);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (!view.typing.empty()) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 10);
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 10);
    meet_text(mt_fmt("{} schreibt …", fmt::join(view.typing, ", ")), 11.5f, t.muted);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PopStyleVar();
}

void note_typing(const std::string& chat_input, bool& chat_typing, MeetingActions& actions) {
  const bool typing = !trimmed(chat_input).empty();
  if (typing != chat_typing) {
    chat_typing = typing;
    actions.push_back(action::Typing{typing});
  }
}

bool send_chat(std::string& chat_input, bool& chat_typing, MeetingActions& actions) {
  std::string text = trimmed(chat_input);
  if (text.empty()) return false;
  actions.push_back(action::Chat{std::move(text)});
  chat_input.clear();
  chat_typing = false;
  return true;
}

void chat_input_row(std::string& chat_input, bool& chat_typing, MeetingActions& actions,
                    const MeetPalette& pal) {
  ImGui::Dummy(ImVec2(9, 0));
  ImGui::SameLine(0, 0);
  const float width = std::max(ImGui::GetContentRegionAvail().x - 58, 60.0f);
  const bool enter = meet_text_field("##chat_input", chat_input, mt("Nachricht …"), width, ImVec2(11, 7));
  // Enter lets go of the field; asking for it back at once (not a frame
  // later) lets it take the keys typed right after Enter, and keeps it when
  // the line was blank (a held key repeats).
  if (enter) ImGui::SetKeyboardFocusHere(-1);
  note_typing(chat_input, chat_typing, actions);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
  const Response send = round_icon_button(pal, "send", false, true, 34);
  if (send.hovered) tooltip(mt("Senden"));
  if (send.clicked || enter) send_chat(chat_input, chat_typing, actions);
}

void chat_tab(const MeetingView& view, MeetingWindowState& win, MeetingActions& actions,
              const MeetPalette& pal) {
  const float height = std::max(ImGui::GetContentRegionAvail().y - 52, 40.0f);
  ImGui::BeginChild("##chat_scroll", ImVec2(0, height), false);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  chat_list(view, pal);
  if (at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetWindowWidth(), p.y), im(pal.theme.border), 1);
  ImGui::Dummy(ImVec2(0, 7));
  chat_input_row(win.chat_input, win.chat_typing, actions, pal);
}

}  // namespace ze
