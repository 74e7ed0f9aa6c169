// The friends page and the window's friends state.
#include "ui/friendspage.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/utf8.h"
#include "core/config.h"
#include "core/texts.h"
#include "meet/meet.h"
#include "services/partners.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/sessions.h"
#include "ui/widgets.h"

namespace ze {

// A meeting for a friend, made on a worker thread so the window keeps
// drawing; the page shows that it runs and takes the result on a later frame.
struct FriendMeetingJob {
  std::shared_ptr<ResultSlot<Result<MeinMeeting>>> slot = std::make_shared<ResultSlot<Result<MeinMeeting>>>();
  BusyFlag busy = std::make_shared<std::atomic<bool>>(false);
  std::string shown;      // the friend's shown name
  std::jthread worker{};  // last: joined before the slot goes
};

namespace {

using namespace std::chrono_literals;

// The meeting server gets this long before the page gives up on it.
constexpr HttpLimits kMeetingLimits{.connect = 10s, .total = 20s, .max_body = 1 << 20};
constexpr std::size_t kMessageChars = 90;

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0
                           : static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Puts the cursor on the same line so an item of that width ends at `right`.
void right_aligned(float item_width, float right) {
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - item_width), ImGui::GetCursorScreenPos().y));
}

void small_text(std::string_view text, Colour colour) {
  text_at(text, scaled(11.5f), colour);
}

// The actions of one frame, carried out after the list is drawn.
struct FrameActions {
  std::optional<std::string> connect;
  std::optional<std::pair<std::string, std::string>> meeting;  // qxid, shown name
};

void drain_notices(MainApp& app, FriendsState& state) {
  for (const auto& notice : take_notices(*state.notices))
    if (auto text = notice_status_text(notice)) app.friends_status = std::move(*text);
}

void friends_header(FriendsState& state, const Theme& t, float width) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  section_heading(tr("nav.friends"));
  const ImVec2 below = ImGui::GetCursorScreenPos();
  std::string mode(tr("fr.no_relay"));
  Colour colour = t.muted;
  if (state.reached) {
    const bool account = has_account_token(state);
    mode = tr(account ? "fr.mode_account" : "fr.mode_local");
    if (account) colour = t.accent;
  }
  FontScope font(FontFamily::Proportional, scaled(11.5f));
  const float w = ImGui::CalcTextSize(mode.c_str()).x;
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - w, top.y + 4));
  small_text(mode, colour);
  ImGui::SetCursorScreenPos(below);
}

void request_form(MainApp& app, FriendsState& state, const Theme& t, float width) {
  Card card(t, width);
  const bool account = has_account_token(state);
  caption_label(tr(account ? "fr.number_handle" : "fr.number"));
  const std::string button(tr("fr.send"));
  const float button_w = primary_button_width(button);
  const float field_w = std::max(120.0f, card.inner() - button_w - 10);
  (void)text_field("##friend_input", app.friend_input, account ? tr("fr.input_hint_handle") : "497 628 420",
                   field_w);
  const bool entered =
      ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  ImGui::SameLine(0, 10);
  const bool clicked = primary_button(button, true).clicked;
  if (clicked || entered) {
    const std::string typed = app.friend_input;
    if (auto refused = send_friend_request(state, typed)) {
      app.friends_status = fehler_text(*refused);
    } else {
      app.friends_status = tr_fmt("fr.sending", target_display_name(typed));
      app.friend_input.clear();
    }
  }
  if (!app.friends_status.empty()) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner());
    small_text(app.friends_status, t.muted);
    ImGui::PopTextWrapPos();
  }
}

void incoming_request_card(MainApp& app, FriendsState& state, const Anfrage& a, const Theme& t, float width) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::PushID(friend_key(a).c_str());
  {
    Card card(t, width);
    const float right = ImGui::GetCursorScreenPos().x + card.inner();
    ImGui::AlignTextToFramePadding();
    text_at(tr_fmt("fr.wants", request_display_name(a)), scaled(13), t.text);
    const float gap = 8;
    const float accept_w = primary_button_width(tr("fr.accept"));
    const float decline_w = secondary_button_width(tr("fr.decline"));
    right_aligned(accept_w + gap + decline_w, right);
    const bool accept = primary_button(tr("fr.accept"), true).clicked;
    ImGui::SameLine(0, gap);
    const bool decline = secondary_button(tr("fr.decline")).clicked;
    if (!a.nachricht.empty()) small_text(shortened_message(a.nachricht), t.muted);
    if (accept) {
      auto accepted = accept_request(state, a);
      app.friends_status =
          accepted ? fmt::format("{} ist jetzt dein Freund.", *accepted) : fehler_text(accepted.error());
    } else if (decline) {
      if (auto refused = drop_request(state, friend_key(a))) app.friends_status = fehler_text(*refused);
    }
  }
  // The accent border of an incoming request.
  ImGui::GetWindowDrawList()->AddRect(start, ImVec2(start.x + width, ImGui::GetItemRectMax().y), im(t.accent),
                                      13, 0, 1.5f);
  ImGui::PopID();
  ImGui::Dummy(ImVec2(0, 4));
}

void outgoing_request_row(MainApp& app, FriendsState& state, const Anfrage& a, const Theme& t, float width) {
  ImGui::PushID(("out" + friend_key(a)).c_str());
  const float right = ImGui::GetCursorScreenPos().x + width;
  ImGui::AlignTextToFramePadding();
  text_at(tr_fmt("fr.waiting_for", request_display_name(a)), scaled(12.5f), t.muted);
  right_aligned(secondary_button_width(tr("fr.withdraw")), right);
  if (secondary_button(tr("fr.withdraw")).clicked) {
    if (auto refused = drop_request(state, friend_key(a))) app.friends_status = fehler_text(*refused);
  }
  ImGui::PopID();
}

void friend_card(MainApp& app, FriendsState& state, const Freund& f, FrameActions& actions, const Theme& t,
                 float width) {
  ImGui::PushID(("f" + friend_key(f)).c_str());
  Card card(t, width);
  const float right = ImGui::GetCursorScreenPos().x + card.inner();
  const ImVec2 row = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(row.x + 5, row.y + 18), 4,
                                              im(f.online ? t.accent : t.muted), 16);
  ImGui::SetCursorScreenPos(ImVec2(row.x + 18, row.y));
  ImGui::BeginGroup();
  text_at(friend_display_name(f), scaled(13.5f), t.text);
  small_text(friend_info_line(f, now_unix_ms()), t.muted);
  ImGui::EndGroup();
  if (const std::string tip = friend_devices_tooltip(f); !tip.empty() && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", tip.c_str());

  const float gap = 8;
  const bool can_connect = f.online && !f.qxid.empty();
  const float w = secondary_button_width(tr("fr.meeting")) + gap + primary_button_width(tr("fr.control")) +
                  gap + secondary_button_width(tr("fr.remove"));
  right_aligned(w, right);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row.y + 4));
  if (secondary_button(tr("fr.meeting")).clicked) actions.meeting = {f.qxid, friend_display_name(f)};
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("fr.meeting_tip")).c_str());
  ImGui::SameLine(0, gap);
  if (primary_button(tr("fr.control"), can_connect).clicked && can_connect) actions.connect = f.qxid;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", std::string(tr("fr.control_tip")).c_str());
  ImGui::SameLine(0, gap);
  if (secondary_button(tr("fr.remove")).clicked) {
    if (auto refused = remove_friend(state, f)) app.friends_status = fehler_text(*refused);
  }
  ImGui::PopID();
}

void start_meeting(MainApp& app, const std::string& shown) {
  if (!app.friend_meeting) app.friend_meeting = std::make_shared<FriendMeetingJob>();
  FriendMeetingJob& job = *app.friend_meeting;
  if (job.busy->exchange(true)) return;
  if (job.worker.joinable()) job.worker.join();  // it cleared the flag as its last step
  job.shown = shown;
  job.worker = std::jthread([slot = job.slot, busy = job.busy, title = "Mit " + shown] {
    slot->put(create_meeting(title, false, kMeetingLimits));
    busy->store(false);
  });
  app.friends_status = tr_fmt("fr.meeting_making_for", shown);
}

void take_meeting(MainApp& app) {
  if (!app.friend_meeting) return;
  auto made = app.friend_meeting->slot->take();
  if (!made) return;
  if (!*made) {
    app.friends_status = std::string(tr("fr.meeting_failed")) + made->error();
    return;
  }
  const MeinMeeting& m = **made;
  ImGui::SetClipboardText(invitation_text(m).c_str());
  remember_meeting(m);
  app.friends_status = tr_fmt("fr.meeting_made", app.friend_meeting->shown);
  // The meeting page then shows it with its join and invitation buttons.
  app.created_meeting = m;
  app.join_id = m.id;
  app.join_password = m.passwort;
  app.meetings_fetched = false;
  app.page = Page::Meet;
}

void carry_out(MainApp& app, const FrameActions& actions) {
  if (actions.connect) {
    app.page = Page::Start;
    app.notice = tr_fmt("link.control", format_id(*actions.connect));
    connect_to_listed_device(app, *actions.connect);
  }
  if (actions.meeting) start_meeting(app, actions.meeting->second);
}

// Fixed lists for screenshots: two requests, friends online and offline.
constexpr std::string_view kDemoStand = R"({"ok": true, "qxid": "497628420", "freunde": [
  {"qxid": "123456789", "name": "Oma Ilse", "online": true, "geraete": [
    {"qxid": "123456789", "label": "Wohnzimmer", "online": true}, {"qxid": "555666777", "label": "Laptop"},
    {"qxid": "888999000", "label": "Tablet"}]},
  {"qxid": "987654321", "name": "Jonas", "handle": "jonas"},
  {"qxid": "", "name": "Sonne", "handle": "sonne", "online": true}],
  "eingehend": [{"qxid": "246813579", "name": "Werkstatt-PC", "richtung": "eingehend",
    "nachricht": "Hallo, ich bin der neue Rechner in der Werkstatt."}],
  "ausgehend": [{"qxid": "135792468", "name": "Praxis Dr. Lehmann", "richtung": "ausgehend"}]})";

}  // namespace

std::shared_ptr<FriendsState> start_friends(MainApp& app) {
  if (!app.friends) app.friends = start_friends(app.shared->relay_url);
  return app.friends;
}

std::size_t friends_rail_count(MainApp& app) {
  return incoming_requests(*start_friends(app)).size();
}

void start_demo_friends(MainApp& app) {
  FriendsSetup setup;
  setup.relay_url = app.shared->relay_url;
  setup.device_name = load_device_name();
  setup.folder = config_dir();
  setup.token = [] { return std::string(); };
  setup.post = [](const std::string&, std::string_view op, const FriendsBody&) -> Result<JsonValue> {
    auto reply = friends_reply(200, op == "stand" ? kDemoStand : std::string_view(R"({"ok": true})"));
    // Jonas was last seen three hours ago.
    if (reply && op == "stand") (*reply)["freunde"][1]["gesehen"] = now_unix_ms() - 3 * 3600 * 1000;
    return reply;
  };
  app.friends = ze::start_friends(std::move(setup));
  // The first sync fills the lists before the picture is taken.
  (void)friends_syncs_after(*app.friends, 0, 5000ms);
}

void friends_page(MainApp& app, const Theme& t, float width) {
  FriendsState& state = *start_friends(app);
  drain_notices(app, state);
  take_meeting(app);

  friends_header(state, t, width);
  small_text(tr("fr.intro"), t.muted);
  ImGui::Dummy(ImVec2(0, 4));
  request_form(app, state, t, width);
  if (app.friend_meeting && app.friend_meeting->busy->load()) small_text(tr("fr.meeting_making"), t.accent);

  const auto incoming = incoming_requests(state);
  const auto outgoing = outgoing_requests(state);
  if (!incoming.empty() || !outgoing.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    caption_label(tr("fr.requests"));
    for (const auto& a : incoming) incoming_request_card(app, state, a, t, width);
    for (const auto& a : outgoing) outgoing_request_row(app, state, a, t, width);
  }

  ImGui::Dummy(ImVec2(0, 6));
  caption_label(tr("fr.yours"));
  const auto friends = sorted_friends(state);
  if (friends.empty()) text_at(tr("fr.nobody"), scaled(12.5f), t.muted);
  FrameActions actions;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  if (ImGui::BeginChild("##friends", ImVec2(width, 0), false)) {
    for (const auto& f : friends) {
      friend_card(app, state, f, actions, t, width - ImGui::GetStyle().ScrollbarSize);
      ImGui::Dummy(ImVec2(0, 2));
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  carry_out(app, actions);
}

// ---- texts of the page -------------------------------------------------------------

std::optional<std::string> notice_status_text(const FriendsNotice& notice) {
  using Kind = FriendsNotice::Kind;
  switch (notice.kind) {
    case Kind::Synced:
      return std::nullopt;
    case Kind::Sent:
      return tr_fmt("fr.sent", notice.text);
    case Kind::BothAsked:
      return tr_fmt("fr.both_asked", notice.text);
    case Kind::Accepted:
      return tr_fmt("fr.accepted", notice.text);
    case Kind::Declined:
      return tr_fmt("fr.declined", notice.text);
    case Kind::Removed:
      return tr_fmt("fr.removed", notice.text);
    case Kind::Failed:
      return notice.text;
  }
  return std::nullopt;
}

std::string shortened_message(std::string_view message) {
  // Counted in characters; a byte that is no UTF-8 counts as one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < message.size(); ++i)
    if ((static_cast<unsigned char>(message[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= kMessageChars) return std::string(message);
  return std::string(message.substr(0, starts[kMessageChars - 1])) + "\u2026";
}

std::string friend_info_line(const Freund& f, std::uint64_t now_unix_ms) {
  std::vector<std::string> parts;
  if (!f.handle.empty() && trim_white_space(f.name) != "@" + f.handle) parts.push_back("@" + f.handle);
  if (f.qxid.empty()) {
    parts.push_back(std::string(tr("fr.no_pc")));
  } else {
    parts.push_back(f.geraete.size() < 2 ? format_id(f.qxid)
                                         : fmt::format("{} +{} PC", format_id(f.qxid), f.geraete.size() - 1));
    parts.push_back(f.online ? std::string(tr("fr.online")) : relative_time_text_at(f.gesehen, now_unix_ms));
  }
  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : " \u00b7 ") + p;
  return line;
}

std::string friend_devices_tooltip(const Freund& f) {
  if (f.geraete.size() < 2) return {};
  std::string out;
  for (const auto& g : f.geraete) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{}  {}{}", format_id(g.qxid), g.label, g.online ? tr("fr.online_mark") : "");
  }
  return out;
}

}  // namespace ze
