// The main window's frame: dialogs, the remote picture, the link hand-over,
// the session signals, then the rail on the left, the bar along the top and
// the page in the middle, and the session window beside it.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/texts.h"
#include "services/link.h"
#include "ui/book.h"
#include "ui/dialogs.h"
#include "ui/fonts.h"
#include "ui/friendspage.h"
#include "ui/logo.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/request.h"
#include "ui/screenshot.h"
#include "ui/sessionbar.h"
#include "ui/sessions.h"
#include "ui/sessionwin.h"
#include "ui/settings.h"
#include "ui/settings_account.h"
#include "ui/transferlist.h"
#include "ui/widgets.h"
#include "ui/winstart.h"
#include "viewer/commands.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr float kRailWidth = 56;
constexpr float kBarHeight = 48;
constexpr float kColumnMax = 1180;
constexpr Colour kBadgeRed{230, 60, 60, 255};

struct RailEntry {
  std::string_view icon;
  std::string_view key;
  Page page;
};
constexpr RailEntry kRail[] = {
    {"home", "nav.start", Page::Start},
    {"devices", "nav.devices", Page::Devices},
    {"meet", "nav.meet", Page::Meet},
    {"friends", "nav.friends", Page::Friends},
    {"settings", "nav.settings", Page::Settings},
};

ImVec4 v4(Colour c) {
  return ImGui::ColorConvertU32ToFloat4(im(c));
}

std::string_view page_title_key(Page page) {
  switch (page) {
    case Page::Meet:
      return "nav.meet";
    case Page::Start:
      return "nav.start";
    case Page::Devices:
      return "nav.devices";
    case Page::Friends:
      return "nav.friends";
    default:
      return "nav.settings";
  }
}

void centred_x(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
}

// ---- the rail and the bar ---------------------------------------------------

void nav_bar(MainApp& app, const Theme& t) {
  if (!app.logo) {
    if (auto tex = platform::Texture::upload(logo_image(68), true)) app.logo = std::move(*tex);
  }
  centred_x(34);
  if (app.logo) ImGui::Image(app.logo->id(), ImVec2(34, 34));
  ImGui::Dummy(ImVec2(0, 10));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const auto& e : kRail) {
    centred_x(38);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(e.key.data());
    const bool clicked = ImGui::InvisibleButton("##nav", ImVec2(38, 34));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool current = app.page == e.page;
    const ImVec2 q(p.x + 38, p.y + 34);
    if (current) {
      dl->AddRectFilled(p, q, im(at(t.accent, t.dark ? 0.2f : 0.14f)), 9);
      const float cy = p.y + 17;
      dl->AddRectFilled(ImVec2(p.x - 7, cy - 9), ImVec2(p.x - 4, cy + 9), im(t.accent), 2);
    } else if (hovered) {
      dl->AddRectFilled(p, q, im(t.card), 9);
    }
    const Colour tint = current ? t.accent : hovered ? t.text : t.muted;
    draw_icon(dl, icon_image(e.icon, tint, 19), ImVec2(p.x + (38 - 19) / 2.0f, p.y + (34 - 19) / 2.0f));
    // Open friend requests: a red dot on the icon and their number.
    const std::size_t open = e.page == Page::Friends ? friends_rail_count(app) : 0;
    if (open > 0) dl->AddCircleFilled(ImVec2(p.x + 29, p.y + 9), 4, im(kBadgeRed), 12);
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      const std::string label(tr(e.key));
      const std::string tip =
          open > 0 ? fmt::format("{} ({})", label, tr_fmt("nav.open_count", std::to_string(open))) : label;
      ImGui::SetTooltip("%s", tip.c_str());
    }
    if (clicked) app.page = e.page;
    ImGui::Dummy(ImVec2(0, 4));
  }
}

void status_pill(bool online, std::string_view text, const Theme& t) {
  FontScope font(FontFamily::Proportional, 12 * current_text_sizes().scale);
  const std::string label(text);
  const ImVec2 ts = ImGui::CalcTextSize(label.c_str());
  const ImVec2 size(ts.x + 34, 24);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Colour tone = online ? t.green : t.muted;
  dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), im(at(tone, 0.16f)), 12);
  dl->AddCircleFilled(ImVec2(p.x + 12, p.y + 12), 4, im(tone), 16);
  draw_text(dl, ImVec2(p.x + 22, p.y + (24 - ts.y) / 2), im(online ? t.text : t.muted), label);
}

// The right end of the bar: the own ID and whether the relay knows us.
void connection_status_line(MainApp& app, const Theme& t, float row_y) {
  const std::string id = app.shared->device_id.get();
  const bool online = !id.empty() && app.shared->relay_state.load() == 1;
  const std::string status(tr(online ? "st.ready" : "st.connecting"));
  FontScope font(FontFamily::Proportional, 12 * current_text_sizes().scale);
  const float pill_w = ImGui::CalcTextSize(status.c_str()).x + 34;
  const std::string shown_id = format_device_id(id);
  const float id_w = id.empty() ? 0 : ImGui::CalcTextSize(shown_id.c_str()).x + 8;
  const float right = ImGui::GetWindowContentRegionMax().x;
  if (!id.empty()) {
    ImGui::SetCursorPos(ImVec2(right - pill_w - id_w, row_y + 4));
    ImGui::TextColored(v4(t.muted), "%s", shown_id.c_str());
  }
  ImGui::SetCursorPos(ImVec2(right - pill_w, row_y));
  status_pill(online, status, t);
}

void top_bar(MainApp& app, const Theme& t) {
  const float row_y = (kBarHeight - 24) / 2;
  ImGui::SetCursorPos(ImVec2(14, row_y + 2));
  text_at(tr(page_title_key(app.page)), 16 * current_text_sizes().scale, t.text, true);
  ImGui::SameLine(0, 12);
  ImGui::SetCursorPosY(row_y + 5);
  show_icon(icon_image("search", t.muted, 14));
  ImGui::SameLine(0, 6);
  ImGui::SetCursorPosY(row_y);
  if (text_field("##search", app.search_text, tr("hdr.search"), 230) && !app.search_text.empty())
    app.page = Page::Devices;
  connection_status_line(app, t, row_y);
}

// ---- the central column ----------------------------------------------------------

void card_page(std::string_view heading, std::string_view caption, const Theme& t, float width) {
  section_heading(heading);
  Card card(t, width);
  caption_label(caption);
}

// The first showing of the meeting page, and the first frame after each
// "Neu laden" or creation, compare the own meetings with the server; a
// refresh that still runs then stands for the asked one.
void refresh_own_meetings(MainApp& app) {
  if (app.meetings_fetched) return;
  app.meetings_fetched = true;
  if (app.my_meetings_busy->exchange(true)) return;
  auto started = app.workers.start(
      "meetlist", [list = app.my_meetings, error = app.my_meetings_error, busy = app.my_meetings_busy] {
        refresh_my_meetings_thread(list, error, busy);
      });
  if (!started) app.my_meetings_busy->store(false);
}

void meeting_page(MainApp& app, const Theme& t, float width) {
  refresh_own_meetings(app);
  if (meeting_hooks().page) {
    meeting_hooks().page(app, t, width);
    return;
  }
  card_page(tr("meet.join_head"), tr("meet.id"), t, width);
}

void page_switch(MainApp& app, const Theme& t, float width) {
  // The start page's recent devices are among the listed ones; the devices
  // page hands over the same list again from its own state.
  if (app.page == Page::Start) watch_listed(app, listed_partners(app.partners.entries));
  switch (app.page) {
    case Page::Start:
      start_page(app, t, width);
      break;
    case Page::Devices:
      devices_page(app, t, width);
      break;
    case Page::Meet:
      meeting_page(app, t, width);
      break;
    case Page::Friends:
      friends_page(app, t, width);
      break;
    case Page::Settings:
      settings_page(app, t, width);
      break;
  }
}

void central_column(MainApp& app, const Theme& t) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float width = std::min(avail, kColumnMax);
  const float gap = std::round(std::max((avail - width) / 2, 0.0f) * 32) / 32;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + gap);
  ImGui::BeginGroup();
  page_switch(app, t, width);
  ImGui::EndGroup();
}

// Two soft glows in accent and violet and a faint grid behind the contents.
void paint_glow(ImDrawList* dl, ImVec2 size, const Theme& t) {
  const float w = size.x, h = size.y, m = std::max(w, h);
  auto glow = [&](ImVec2 centre, float radius, Colour colour) {
    const ImU32 c = im(at(colour, 0.012f));
    for (int k = 14; k >= 1; --k) dl->AddCircleFilled(centre, radius * k / 14, c, 64);
  };
  glow(ImVec2(0.18f * w, 0.05f * h), 0.55f * m, t.accent);
  glow(ImVec2(0.92f * w, 0.75f * h), 0.5f * m, t.violet);
  for (float y = 0; y < h; y += 64) {
    const float c = std::clamp(1 - y / h, 0.0f, 1.0f);
    const auto g = static_cast<std::uint8_t>(10 * c);
    dl->AddLine(ImVec2(0, y), ImVec2(w, y), im(Colour{g, g, g, g}));
  }
  for (float x = 0; x < w; x += 64) dl->AddLine(ImVec2(x, 0), ImVec2(x, h), im(Colour{5, 5, 5, 5}));
}

// A borderless child area with its own fill and margins.
bool begin_panel(const char* id, ImVec2 size, Colour fill, ImVec2 margin, bool filled = true) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, filled ? v4(fill) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  const bool open = ImGui::BeginChild(id, size, false,
                                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                                          ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  return open;
}

void background_and_panels(MainApp& app, const Theme& t) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(t.bg));
  begin_full_window("##main", ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                  ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  if (t.glow) paint_glow(ImGui::GetWindowDrawList(), size, t);
  // The transfer list spans the width at the bottom while it holds rows;
  // the rail and the pages take the height above it.
  const std::vector<TransferRow> rows = app.shared->transfer_rows.get();
  const float list_height = rows.empty() ? 0.f : transfer_list_height(rows.size());
  const float above = size.y - list_height;

  begin_panel("##rail", ImVec2(kRailWidth, above), t.panel, ImVec2(0, 10));
  nav_bar(app, t);
  ImGui::EndChild();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(kRailWidth - 0.5f, 0), ImVec2(kRailWidth - 0.5f, above),
                                      im(t.border));
  ImGui::SameLine(0, 0);
  ImGui::BeginGroup();
  begin_panel("##bar", ImVec2(size.x - kRailWidth, kBarHeight), t.panel, ImVec2(14, 6));
  top_bar(app, t);
  ImGui::EndChild();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(kRailWidth, kBarHeight - 0.5f),
                                      ImVec2(size.x, kBarHeight - 0.5f), im(t.border));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 10));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("##page", ImVec2(size.x - kRailWidth, above - kBarHeight), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  central_column(app, t);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  ImGui::EndGroup();
  if (!rows.empty()) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    begin_panel("##transfers", ImVec2(size.x, list_height), t.panel, ImVec2(14, 6));
    transfer_list_window(app, rows);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(0, above + 0.5f), ImVec2(size.x, above + 0.5f), im(t.border));
  }
  ImGui::End();
}

// ---- what the other threads left ---------------------------------------------

// Where the session shows inside the main window, the newest remote picture
// goes straight from the slot into the texture (the session window takes
// its own otherwise).
void upload_inline_picture(MainApp& app, platform::Window& window) {
  if (app.session_window) return;
  if (upload_latest_picture(*app.shared, app.remote_texture, app.last_frame_seq)) {
    app.last_frame_at = app.clock->now();
    window.invalidate();
  }
}

void link_hand_over(MainApp& app, platform::Window& window) {
  const Instant now = app.clock->now();
  if (now - app.inbox_poll_at < 900ms) return;
  app.inbox_poll_at = now;
  const fs::path inbox = config_dir() / "inbox.txt";
  FileRead read = read_config_file(inbox);
  if (read.state != ReadState::ok) return;
  std::error_code ec;
  fs::remove(inbox, ec);
  auto link = parse_link(trim_white_space(read.content));
  if (!link) return;
  window.show();
  window.focus();
  if (auto* control = std::get_if<link::Control>(&*link)) {
    app.page = Page::Start;
    app.notice = tr_fmt("link.control", format_device_id(control->device_id));
    connect_to_listed_device(app, control->device_id);
  } else if (auto* meet = std::get_if<link::Meet>(&*link)) {
    app.page = Page::Meet;
    app.join_id = meet->room;
    app.join_password = meet->password;
  } else {
    open_setup_dialog(app, std::get<link::Setup>(*link).code, default_device_name());
  }
}

void session_signals(MainApp& app) {
  note_session_progress(app);
  switch (app.shared->session_end.exchange(0)) {
    case 1:
      app.notice = std::string(tr("sess.released"));
      app.notice_until = app.clock->now() + 4s;
      break;
    case 2:
      end_remote_session(app);
      app.notice = std::string(tr("sess.ended_key"));
      break;
    default:
      break;
  }
  if (!app.shared->connected.load()) {
    if (app.session_target && !app.shared->session_active.load()) add_session_time(app);
    if (input_grabbed.exchange(false)) {
      if (auto global = shared_state_global())
        send_session_command(*global, msg::SpecialKey{kSpecialRelease});
    }
    app.full_screen = false;
  }
}

MeetingHooks& hooks_storage() {
  static MeetingHooks hooks;
  return hooks;
}

}  // namespace

void set_meeting_hooks(MeetingHooks hooks) {
  hooks_storage() = std::move(hooks);
}

const MeetingHooks& meeting_hooks() {
  return hooks_storage();
}

void update(MainApp& app, platform::Window& window) {
  first_frame_drawn.store(1);
  app.repaint_now = false;
  if (app.first_frame) {
    app.first_frame = false;
    if (app.start_hidden) {
      window.hide();
    } else {
      window.show();
    }
  }
  const Instant now = app.clock->now();
  const Page page_before = app.page;
  const std::string notice_before = app.notice;
  if (now - app.flag_reset_at > 2s) app.flag_reset_at = now;
  account_sync_status(app);
  update_notice_window(app);
  uninstall_window(app);
  raise_for_request(app, window);
  connection_request_dialog(app);
  password_ask_window(app);
  setup_dialog_window(app);
  upload_inline_picture(app, window);
  if (!style_matches_theme(ImGui::GetStyle(), current_theme())) apply_look(app.appearance);
  link_hand_over(app, window);
  session_signals(app);
  background_and_panels(app, current_theme());
  add_device_window(app);
  if (session_viewport(app, window)) end_remote_session(app);
  if (meeting_hooks().window_frame) meeting_hooks().window_frame(app, window);
  settings_writes(app);
  // A notice belongs to the page it was given on: leaving the page takes it
  // along, unless it came with the move (a link that opens a page).
  if (app.page != page_before && app.notice == notice_before) app.notice.clear();
  screenshot_hook(app);
}

}  // namespace ze
