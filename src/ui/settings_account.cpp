#include "ui/settings_account.h"

#include <imgui.h>

#include <algorithm>

#include "core/config.h"
#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {

namespace {

void sign_in_form(MainApp& app, const Theme& t, float width) {
  wrapped_text(tr("acc.why"), scaled(12), t.muted, width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("acc.user"));
  text_field("##acc_user", app.login_user, "", 240);
  ImGui::Dummy(ImVec2(0, 6));
  caption_label(tr("acc.pass"));
  text_field("##acc_pass", app.login_password, "", 240, true);
  const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGuiKey_Enter);
  ImGui::Dummy(ImVec2(0, 8));
  if (primary_button(tr("acc.login"), true).clicked || enter) submit_login(app);
}

std::size_t listed_device_count(const Book& book) {
  return static_cast<std::size_t>(
      std::ranges::count_if(book.entries, [](const Partner& p) { return !p.deleted; }));
}

void signed_in_view(MainApp& app, const Theme& t) {
  const Session& session = *app.device_sync.session;
  show_icon(icon_image("user", t.accent, 16));
  ImGui::SameLine(0, 4);
  text_at(session.user, scaled(15), t.text);
  ImGui::Dummy(ImVec2(0, 2));
  const std::string age =
      session.synced == 0 ? std::string(tr("acc.never")) : relative_time_text(session.synced * 1000);
  text_at(std::string(tr("acc.last_sync")) + ": " + age, scaled(12), t.muted);
  ImGui::Dummy(ImVec2(0, 10));
  if (primary_button(tr("acc.sync_now"), !app.device_sync.busy->load()).clicked)
    start_account_sync(app, true);
  ImGui::SameLine();
  if (secondary_button(tr("acc.logout")).clicked) {
    delete_session();
    app.device_sync.session.reset();
    app.account_status = std::string(tr("acc.logged_out"));
    return;
  }
  ImGui::Dummy(ImVec2(0, 6));
  text_at(tr_fmt("acc.count", std::to_string(listed_device_count(app.partners))), scaled(12), t.muted);
}

void take_login(MainApp& app) {
  auto outcome = app.login_slot->take();
  if (!outcome) return;
  if (!*outcome) {
    app.account_status = outcome->error();
    return;
  }
  app.device_sync.session = load_session();
  app.account_status = tr_fmt("acc.hello", **outcome);
  app.login_user.clear();
  // The sign-in worker may not have cleared the busy flag yet: with no
  // last start on record, the next frame's tick starts the sync instead.
  app.device_sync.last_start.reset();
  start_account_sync(app, false);
}

}  // namespace

void submit_login(MainApp& app) {
  const std::string user(trim_white_space(app.login_user));
  const std::string password = std::exchange(app.login_password, {});
  if (user.empty() || password.empty()) {
    app.account_status = std::string(tr("acc.need_both"));
    return;
  }
  app.account_status = std::string(tr("acc.logging_in"));
  if (app.device_sync.busy->exchange(true)) return;
  auto started = app.workers.start(
      "Anmeldung", [relay = app.shared->relay_url, user, password, slot = app.login_slot,
                    busy = app.device_sync.busy] { login_thread(relay, user, password, slot, busy); });
  if (!started) {
    app.device_sync.busy->store(false);
    app.account_status = started.error();
  }
}

bool start_account_sync(MainApp& app, bool show_status) {
  if (!app.device_sync.session) return false;
  if (show_status) app.account_status = std::string(tr("acc.syncing"));
  return start_device_sync(app.device_sync, app.shared->relay_url, app.partners, app.clock->now());
}

void account_sync_status(MainApp& app) {
  take_login(app);
  if (auto said = device_sync_tick(app.device_sync, app.shared->relay_url, app.partners, app.clock->now()))
    app.account_status = std::move(*said);
}

void settings_account_section(MainApp& app, const Theme& t, float width) {
  account_sync_status(app);
  caption_label(tr("acc.title"));
  {
    Card card(t, width);
    if (app.device_sync.session)
      signed_in_view(app, t);
    else
      sign_in_form(app, t, card.inner());
  }
  if (!app.account_status.empty()) {
    ImGui::Dummy(ImVec2(0, 8));
    wrapped_text(app.account_status, scaled(12), t.accent, width);
  }
  ImGui::Dummy(ImVec2(0, 10));
  caption_label(tr("acc.privacy_head"));
  Card card(t, width);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + card.inner());
  text_at(tr("acc.privacy"), scaled(12), t.muted);
  ImGui::PopTextWrapPos();
}

}  // namespace ze
