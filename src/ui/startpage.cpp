// The start page and the password ask dialog.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "core/config.h"
#include "core/texts.h"
#include "ui/book.h"
#include "ui/devices.h"
#include "ui/fonts.h"
#include "ui/friendspage.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/sessions.h"
#include "ui/widgets.h"
#include "viewer/commands.h"

namespace ze {

namespace {

constexpr float kColumnGap = 20;

// Puts the cursor so that an item of that width ends at the column's right.
void right_aligned(float item_width, float right_x) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(std::max(ImGui::GetCursorScreenPos().x, right_x - item_width), ImGui::GetCursorScreenPos().y));
}

void thin_line(float width, const Theme& t) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), im(t.border));
  ImGui::Dummy(ImVec2(width, 1));
}

void share_card(MainApp& app, const Theme& t, float width) {
  Card card(t, width);
  const float right = ImGui::GetCursorScreenPos().x + card.inner();
  const std::string id = app.shared->device_id.get();
  caption_label(tr("start.your_id"));
  const std::string shown_id = id.size() > 8 ? format_device_id(id) : std::string("\u2013 \u2013 \u2013");
  text_at(shown_id, scaled(26), t.text, true);
  if (!id.empty()) {
    right_aligned(28, right);
    if (icon_button("copy", tr("start.copy")).clicked) {
      ImGui::SetClipboardText(shown_id.c_str());
      app.notice = std::string(tr("start.copy"));
    }
  }
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("start.password"));
  const std::string password = app.shared->password.get();
  text_at(password.empty() ? std::string(" ") : password, scaled(20), t.text, true);
  right_aligned(28 + 4 + 28, right);
  ImGui::PushID("pw");
  if (icon_button("copy", tr("start.copy")).clicked) ImGui::SetClipboardText(password.c_str());
  ImGui::SameLine(0, 4);
  if (icon_button("refresh", tr("start.new_pw")).clicked) {
    // Without random bytes the old password stays.
    if (auto fresh = random_password()) {
      app.shared->password.set(*fresh);
      // A failed write keeps the new password for this run only.
      if (app.keep_password) (void)save_password(*fresh);
    }
  }
  ImGui::PopID();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner());
  text_at(tr("start.pw_random"), scaled(11), t.muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  thin_line(card.inner(), t);
  ImGui::Dummy(ImVec2(0, 6));
  const bool online = !id.empty() && app.shared->relay_state.load() == 1;
  status_dot(online);
  ImGui::SameLine(0, 8);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner() - 20);
  // The host loop wrote these in the language of that moment.
  text_at(in_current_language(app.shared->host_status.get()), scaled(12), t.muted);
  const std::string session = app.shared->session_text.get();
  if (!session.empty() && in_current_language(session) != tr("start.nosession"))
    text_at(in_current_language(session), scaled(12), t.muted);
  ImGui::PopTextWrapPos();
}

void partner_row(MainApp& app, const std::vector<ListedPartner>& partners, float width) {
  constexpr float kRecentWidth = 86;
  // A narrow card gives the field what the list of recent IDs leaves.
  const float field =
      partners.empty() ? std::min(190.0f, width) : std::clamp(width - 6 - kRecentWidth, 120.0f, 190.0f);
  const float right = ImGui::GetCursorScreenPos().x + width;
  text_field("##partner", app.connect_id, "", field, false, scaled(17));
  if (partners.empty()) return;
  same_line_if_fits(kRecentWidth, 6, right);
  ImGui::SetNextItemWidth(kRecentWidth);
  const std::string label(tr("start.recent_short"));
  if (ImGui::BeginCombo("##recent", label.c_str())) {
    for (std::size_t i = 0; i < partners.size() && i < 8; ++i) {
      const auto& p = partners[i];
      const std::string shown = p.name.empty() ? format_device_id(p.id) : p.name;
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(shown.c_str())) {
        app.connect_id = p.id;
        app.connect_password = book_password(app, p.id).value_or(std::string());
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
}

void control_card(MainApp& app, const Theme& t, float width, const std::vector<ListedPartner>& partners) {
  Card card(t, width);
  caption_label(tr("start.partner"));
  const float right = ImGui::GetCursorScreenPos().x + card.inner();
  partner_row(app, partners, card.inner());
  ImGui::Dummy(ImVec2(0, 6));
  caption_label(tr("start.password"));
  text_field("##password", app.connect_password, tr("start.pw_hint"), std::min(190.0f, card.inner()), true);
  const bool submitted =
      ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  ImGui::Dummy(ImVec2(0, 6));
  const bool idle = !app.shared->session_active.load();
  if (primary_button(tr("start.connect"), idle).clicked || (submitted && idle)) connect_from_start_page(app);
  same_line_if_fits(120, 8, right);
  if (!idle) ImGui::BeginDisabled();
  const bool ask = padded_button(tr("start.ask"), 120, 30).clicked;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string tip(tr("start.ask_tip"));
    ImGui::SetTooltip("%s", tip.c_str());
  }
  if (!idle) ImGui::EndDisabled();
  if (ask) start_session_ask(app);
  ImGui::Dummy(ImVec2(0, 6));
  check_box(app.remember_password, tr("start.remember"));
  same_line_if_fits(check_box_width(tr("start.game")), 18, right);
  bool game = app.shared->session_mode.load() == 1;
  if (check_box(game, tr("start.game")).changed) {
    app.shared->session_mode.store(game ? 1 : 0);
    send_session_command(*app.shared, msg::SetMode{static_cast<std::uint8_t>(game ? 1 : 0)});
  }
  if (ImGui::IsItemHovered()) {
    const std::string tip(tr("start.game_tip"));
    ImGui::SetTooltip("%s", tip.c_str());
  }
  // What the viewer session reports (connecting, refused, ended).
  const std::string status = app.shared->viewer_status.get();
  if (!status.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner());
    text_at(status, scaled(12), t.muted);
    ImGui::PopTextWrapPos();
  }
}

// The connect button and the online badge at the right end of a row.
bool connect_cell(std::string_view id, bool online, float right) {
  const std::string pill(tr(online ? "st.online" : "st.offline"));
  const float pill_w = status_pill_width(pill);
  right_aligned(28 + 6 + pill_w, right);
  ImGui::PushID(std::string(id).c_str());
  const bool clicked = icon_button("connect", tr("dev.connect")).clicked;
  ImGui::PopID();
  ImGui::SameLine(0, 6);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (24 - status_pill_height()) / 2);
  status_pill(online, pill);
  return clicked;
}

// The connect choice of this frame, carried out after drawing.
std::optional<std::string> recent_card(MainApp& app, const Theme& t, float width,
                                       const std::vector<ListedPartner>& partners) {
  std::optional<std::string> chosen;
  ImGui::Dummy(ImVec2(0, 8));
  section_heading(tr("start.recent"));
  Card card(t, width);
  const float right = ImGui::GetCursorScreenPos().x + card.inner();
  for (std::size_t i = 0; i < partners.size() && i < 4; ++i) {
    const auto& p = partners[i];
    const std::string shown = p.name.empty() ? format_device_id(p.id) : p.name;
    const auto presence = presence_of(app, p.id);
    const bool online = presence && presence->online;
    ImGui::AlignTextToFramePadding();
    show_icon(icon_image(device_kind_icon(shown), online ? t.green : at(t.muted, 0.55f), 15));
    ImGui::SameLine(0, 8);
    text_at(shown, scaled(12.5f), online ? t.text : at(t.muted, 0.75f));
    if (connect_cell(p.id, online, right)) chosen = p.id;
  }
  return chosen;
}

// What the friends card asked for in this frame.
struct FriendsChoice {
  std::optional<std::string> connect;
  bool open_page = false;
};

// Text that opens something when clicked, with the hand pointer over it.
bool clickable_text(std::string_view text, float size, Colour colour) {
  text_at(text, size, colour);
  const bool clicked = ImGui::IsItemClicked();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// The pending-requests line: a red disc, then the clickable count.
bool pending_requests_line(std::size_t open) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 4, p.y + 9), 4, IM_COL32(0xef, 0x44, 0x44, 255));
  ImGui::Dummy(ImVec2(8, 0));
  ImGui::SameLine(0, 12);
  return clickable_text(tr_fmt("friends.pending", std::to_string(open)), scaled(12.5f),
                        current_theme().accent);
}

FriendsChoice friends_card(MainApp& app, const Theme& t, float width) {
  FriendsChoice choice;
  ImGui::Dummy(ImVec2(0, 8));
  section_heading(tr("nav.friends"));
  Card card(t, width);
  const float right = ImGui::GetCursorScreenPos().x + card.inner();
  FriendsState& state = *start_friends(app);
  if (const std::size_t open = incoming_requests(state).size(); open > 0)
    choice.open_page = pending_requests_line(open);
  const std::vector<Freund> friends = sorted_friends(state);
  if (friends.empty()) text_at(tr("friends.none"), scaled(12), t.muted);
  for (std::size_t i = 0; i < friends.size() && i < 4; ++i) {
    const Freund& f = friends[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::AlignTextToFramePadding();
    show_icon(icon_image("friends", f.online ? t.green : at(t.muted, 0.55f), 15));
    ImGui::SameLine(0, 8);
    text_at(friend_display_name(f), scaled(12.5f), f.online ? t.text : at(t.muted, 0.75f));
    if (!f.qxid.empty() && connect_cell(f.qxid, f.online, right)) choice.connect = f.qxid;
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (clickable_text(tr("friends.open"), scaled(12), t.accent)) choice.open_page = true;
  return choice;
}

}  // namespace

Card::Card(const Theme& t, float width, float margin_x, float margin_y, float radius)
    : theme_(t), width_(width), margin_y_(margin_y), radius_(radius) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  x0_ = p.x;
  y0_ = p.y;
  inner_ = std::max(0.0f, width - 2 * margin_x);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(p.x + margin_x, p.y + margin_y));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(inner_, 0));
}

Card::~Card() {
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin_y_;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  const ImVec2 a(x0_, y0_), b(x0_ + width_, bottom);
  dl->AddRectFilled(a, b, im(theme_.panel), radius_);
  dl->AddRect(a, b, im(theme_.border), radius_, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(x0_, y0_));
  ImGui::Dummy(ImVec2(width_, bottom - y0_));
}

void start_page(MainApp& app, const Theme& t, float width) {
  const float column = std::max(200.0f, (width - kColumnGap) / 2);
  const std::vector<ListedPartner> partners = book_listed(app);
  std::optional<std::string> connect_choice;
  FriendsChoice friends;

  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  section_heading(tr("start.share"));
  share_card(app, t, column);
  ImGui::EndGroup();
  const float left_bottom = ImGui::GetItemRectMax().y;

  ImGui::SetCursorScreenPos(ImVec2(top.x + column + kColumnGap, top.y));
  ImGui::BeginGroup();
  section_heading(tr("start.control"));
  control_card(app, t, column, partners);
  if (!partners.empty()) connect_choice = recent_card(app, t, column, partners);
  friends = friends_card(app, t, column);
  ImGui::EndGroup();
  const float right_bottom = ImGui::GetItemRectMax().y;

  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(left_bottom, right_bottom)));
  if (!app.notice.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    text_at(app.notice, scaled(12), t.accent);
    ImGui::PopTextWrapPos();
  }

  if (!connect_choice) connect_choice = friends.connect;
  if (connect_choice) {
    connect_to_listed_device(app, *connect_choice);
  } else if (friends.open_page) {
    app.page = Page::Friends;
  }
}

void password_ask_window(MainApp& app) {
  if (!app.ask_password_for) return;
  const std::string id = *app.ask_password_for;
  const std::string title = tr_fmt("pwask.title", book_shown_name(app, id));
  const Theme t = current_theme();
  bool open = true;
  begin_centred_dialog((title + "###pwask").c_str(), &open);

  const float width = 320;
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_at(tr("pwask.note"), scaled(12), t.muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("pwask.pw"));
  // The password can be typed right away.
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  text_field("##askpw", app.connect_password, "", 220, true);
  const bool submitted =
      ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  ImGui::Dummy(ImVec2(0, 10));
  const bool has_password = !trim_white_space(app.connect_password).empty();
  bool connect = primary_button(tr("start.connect"), has_password).clicked || (submitted && has_password);
  ImGui::SameLine(0, 8);
  const bool ask = secondary_button(tr("pwask.ask")).clicked;
  ImGui::SameLine(0, 8);
  const bool cancel = secondary_button(tr("setup.cancel")).clicked;
  ImGui::End();

  if (connect) {
    app.ask_password_for.reset();
    start_session_with_password(app);
  } else if (ask) {
    app.ask_password_for.reset();
    start_session_ask(app);
  } else if (cancel || !open) {
    app.ask_password_for.reset();
  }
}

}  // namespace ze
