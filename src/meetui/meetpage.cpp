#include "meetui/meetpage.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "core/texts.h"
#include "meetui/meethost.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/widgets.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// The meeting server gets this long before the page gives up on it.
constexpr HttpLimits kCreateLimits{.connect = 10s, .total = 20s, .max_body = 1 << 20};
constexpr float kColumnGap = 16;

// Enter left the field drawn last.
bool entered() {
  return ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
}

void start_creation(MainApp& app) {
  MeetingHost& host = meeting_host(app);
  if (host.create_busy->exchange(true)) return;
  auto started = app.workers.start(
      "meetnew", [slot = host.created, busy = host.create_busy, title = app.new_title, e2e = app.new_e2e] {
        slot->put(create_meeting(title, e2e, kCreateLimits));
        busy->store(false);
      });
  if (!started) {
    host.create_busy->store(false);
    app.notice = fmt::format("{}: {}", tr("meet.err"), started.error());
  }
}

void created_details(MainApp& app, const Theme& t, float inner) {
  const MeinMeeting& m = *app.created_meeting;
  ImGui::Dummy(ImVec2(0, 10));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + inner, p.y), im(t.border), 1);
  ImGui::Dummy(ImVec2(0, 9));
  caption_label(tr("meet.id"));
  text_at(m.id, scaled(24), t.accent, true);
  ImGui::Dummy(ImVec2(0, 4));
  caption_label(tr("meet.pw"));
  text_at(m.passwort, scaled(18), t.accent, true);
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PushID("created");
  if (primary_button(tr("meet.join"), true).clicked) open_meeting_window(app, m);
  ImGui::SameLine(0, 6);
  if (secondary_button(tr("meet.copy_invite")).clicked) {
    ImGui::SetClipboardText(invitation_text(m).c_str());
    app.notice = std::string(tr("meet.copied"));
  }
  ImGui::PopID();
}

void new_meeting_column(MainApp& app, const Theme& t, float width) {
  section_heading(tr("meet.new"));
  Card card(t, width);
  text_field("##meettitle", app.new_title, tr("meet.title_hint"), std::min(240.0f, card.inner()));
  ImGui::Dummy(ImVec2(0, 8));
  check_box(app.new_e2e, tr("meet.e2e"));
  ImGui::Dummy(ImVec2(0, 4));
  wrapped_text(tr(app.new_e2e ? "meet.e2e_on" : "meet.e2e_off"), scaled(11.5f), t.muted, card.inner());
  ImGui::Dummy(ImVec2(0, 8));
  const bool busy = meeting_host(app).create_busy->load();
  if (primary_button(tr("meet.start"), !busy).clicked && !busy) start_creation(app);
  if (busy) {
    ImGui::SameLine(0, 10);
    spinner(16, t.accent);
  }
  if (app.created_meeting) created_details(app, t, card.inner());
}

// A row of the running list: the whole row and its button fill the ID.
void running_meeting_row(MainApp& app, const MeinMeeting& m, const Theme& t, float inner) {
  ImGui::PushID(m.id.c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float row_h = 30;
  const bool row_clicked = ImGui::InvisibleButton("##row", ImVec2(inner, row_h));
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  if (hovered)
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + inner, start.y + row_h), im(t.hover),
                                              6);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 4, start.y + 8));
  status_dot(true);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + 6));
  text_at(m.id, scaled(13), t.text);
  if (!m.titel.empty()) {
    ImGui::SameLine(0, 8);
    text_at(m.titel, scaled(12), t.muted);
  }
  const std::string label(tr("meet.join"));
  float button_w = 0;
  {
    FontScope font(FontFamily::Proportional, scaled(12.5f));
    button_w = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2 + 22;
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x + inner - button_w, start.y + 2));
  const bool button_clicked = icon_text_button("connect", label, false).clicked;
  if (row_clicked || button_clicked) app.join_id = m.id;
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::PopID();
}

void running_card(MainApp& app, const Theme& t, float width) {
  section_heading(tr("meet.running"));
  Card card(t, width);
  std::string error;
  {
    std::lock_guard lock(app.my_meetings_error->mutex);
    error = app.my_meetings_error->text;
  }
  std::vector<MeinMeeting> list;
  {
    std::lock_guard lock(app.my_meetings->mutex);
    list = app.my_meetings->list;
  }
  if (!error.empty())
    wrapped_text(fmt::format("{}: {}", tr("meet.err"), error), scaled(12), t.accent, card.inner());
  else if (list.empty())
    text_at(tr("meet.none"), scaled(12), t.muted);
  for (const MeinMeeting& m : list) running_meeting_row(app, m, t, card.inner());
  ImGui::Dummy(ImVec2(0, 6));
  const bool busy = app.my_meetings_busy->load();
  if (secondary_button(tr("meet.refresh")).clicked) app.meetings_fetched = false;
  if (busy) {
    ImGui::SameLine(0, 10);
    spinner(14, t.muted);
  }
}

void join_column(MainApp& app, const Theme& t, float width) {
  section_heading(tr("meet.join_head"));
  {
    Card card(t, width);
    caption_label(tr("meet.id"));
    const float field_w = std::min(card.inner(), 260.0f);
    text_field("##meetid", app.join_id, "123-456-789", field_w, false, scaled(16));
    const bool enter_id = entered();
    ImGui::Dummy(ImVec2(0, 6));
    caption_label(tr("meet.pw"));
    text_field("##meetpw", app.join_password, "", field_w);
    const bool enter = enter_id || entered();
    ImGui::Dummy(ImVec2(0, 10));
    check_box(app.offer_control, tr("meet.offer"));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("meet.offer_tip")).c_str());
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushID("join");
    if (primary_button(tr("meet.join"), true).clicked || enter) {
      if (auto meeting = meeting_to_join(app.join_id, app.join_password))
        open_meeting_window(app, *meeting);
      else
        app.notice = std::string(tr("meet.need_id"));
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 8));
    wrapped_text(tr("meet.note"), scaled(11.5f), t.muted, card.inner());
  }
  ImGui::Dummy(ImVec2(0, 12));
  running_card(app, t, width);
}

}  // namespace

std::optional<MeinMeeting> meeting_to_join(std::string_view id, std::string_view password) {
  if (auto invited = meeting_from_invitation(id)) return invited;
  MeinMeeting m;
  m.id = trimmed(id);
  if (m.id.empty()) return std::nullopt;
  m.passwort = std::string(password);
  return m;
}

void take_created_meeting(MainApp& app) {
  if (!app.meeting_host) return;
  auto made = app.meeting_host->created->take();
  if (!made) return;
  if (!*made) {
    app.notice = fmt::format("{}: {}", tr("meet.err"), made->error());
    return;
  }
  const MeinMeeting& m = **made;
  app.join_id = m.id;
  app.join_password = m.passwort;
  app.created_meeting = m;
  open_meeting_window(app, m);
  app.notice = std::string(tr("meet.created"));
  app.meetings_fetched = false;
}

void meeting_page(MainApp& app, const Theme& t, float width) {
  take_created_meeting(app);
  const float column = std::max((width - kColumnGap) / 2, 200.0f);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  new_meeting_column(app, t, column);
  ImGui::EndGroup();
  const float left_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x + column + kColumnGap, top.y));
  ImGui::BeginGroup();
  join_column(app, t, column);
  ImGui::EndGroup();
  const float right_bottom = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(left_bottom, right_bottom)));
  if (!app.notice.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    wrapped_text(app.notice, scaled(12), t.accent, width);
  }
}

}  // namespace ze
