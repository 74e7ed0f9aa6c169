#include "ui/settings_deploy.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "core/config.h"
#include "core/texts.h"
#include "services/partners.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/settings_account.h"
#include "ui/widgets.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

constexpr auto kInboxEvery = 5s;
constexpr std::uint32_t kMaxPerLink = 25;

void sign_in_hint(MainApp& app, const Theme& t) {
  text_at(tr("dep.need_login"), scaled(12), t.muted);
  ImGui::Dummy(ImVec2(0, 8));
  if (primary_button(tr("dep.to_account"), true).clicked) app.section = 2;
}

void per_link_row(MainApp& app, const Theme& t) {
  if (app.deploy_per_link != 0) {
    int count = static_cast<int>(app.deploy_per_link);
    ImGui::SetNextItemWidth(90);
    if (ImGui::DragInt("##dep_count", &count, 0.2f, 1, static_cast<int>(kMaxPerLink), "%d",
                       ImGuiSliderFlags_AlwaysClamp))
      app.deploy_per_link = static_cast<std::uint32_t>(std::clamp(count, 1, static_cast<int>(kMaxPerLink)));
  } else {
    text_at("\u221e", scaled(19), t.accent);
  }
  ImGui::SameLine(0, 6);
  bool unlimited = app.deploy_per_link == 0;
  if (check_box(unlimited, tr("dep.unlimited")).changed) app.deploy_per_link = unlimited ? 0 : 1;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("dep.unlimited_tip")).c_str());
}

void start_create(MainApp& app) {
  const Session& session = *app.device_sync.session;
  if (app.device_sync.busy->exchange(true)) return;
  auto started =
      app.workers.start("Einrichtungs-Link",
                        [relay = app.shared->relay_url, token = session.token,
                         password = std::string(trim_white_space(app.setup_password)),
                         hint = std::string(trim_white_space(app.deploy_name_hint)),
                         uses = app.deploy_per_link, slot = app.deploy_created, busy = app.device_sync.busy] {
                          create_setup_link_thread(relay, token, password, hint, uses, slot, busy);
                        });
  if (!started) {
    app.device_sync.busy->store(false);
    app.deploy_status = started.error();
  }
}

void deploy_create(MainApp& app, const Theme& t, float width) {
  wrapped_text(tr("dep.lead"), scaled(12), t.muted, width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("dep.pw"));
  text_field("##dep_pw", app.setup_password, "", 200);
  ImGui::SameLine();
  if (secondary_button(tr("dep.pw_new")).clicked) {
    if (auto rolled = random_password()) app.setup_password = std::move(*rolled);
  }
  ImGui::Dummy(ImVec2(0, 6));
  caption_label(tr("dep.name_hint"));
  text_field("##dep_hint", app.deploy_name_hint, tr("dep.name_hint_ph"), 200);
  ImGui::Dummy(ImVec2(0, 6));
  caption_label(tr("dep.count"));
  per_link_row(app, t);
  ImGui::Dummy(ImVec2(0, 8));
  const bool busy = app.device_sync.busy->load();
  const bool ready = !trim_white_space(app.setup_password).empty();
  if (primary_button(tr(busy ? "dep.making" : "dep.make"), !busy && ready).clicked && !busy && ready)
    start_create(app);
  if (!app.deploy_status.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    wrapped_text(app.deploy_status, scaled(12), t.accent, width);
  }
}

void poll_inbox(MainApp& app) {
  const Instant now = app.clock->now();
  if (now < app.deploy_poll_at || app.device_sync.busy->exchange(true)) return;
  app.deploy_poll_at = now + kInboxEvery;
  auto started = app.workers.start(
      "Einrichtungen",
      [relay = app.shared->relay_url, token = app.device_sync.session->token, slot = app.deploy_inbox,
       busy = app.device_sync.busy] { setup_inbox_thread(relay, token, slot, busy); });
  if (!started) {
    app.device_sync.busy->store(false);
    app.deploy_status = started.error();
  }
}

// Draws the right end of a row, from the right edge inwards; returns the
// chosen action.
enum class RowAction { None, Copy, Revoke };

RowAction pending_row(const SetupPending& link, const Theme& t, float right) {
  show_icon(icon_image("refresh", t.muted, 14));
  ImGui::SameLine(0, 6);
  const std::string label = pending_link_label(link);
  const std::string web = setup_web_link(link.code);
  float label_width = 0, web_width = 0;
  {
    FontScope font(FontFamily::Proportional, scaled(12));
    label_width = ImGui::CalcTextSize(label.c_str()).x;
  }
  {
    FontScope font(FontFamily::Proportional, scaled(11.5f));
    web_width = ImGui::CalcTextSize(web.c_str()).x;
  }
  // The two buttons keep their place at the card's right edge; a long name
  // or link gives way and is cut, shown whole as the tooltip.
  constexpr float kButtons = 2 * 28 + 12, kGap = 8;
  const float texts = std::max(0.0f, right - ImGui::GetCursorScreenPos().x - kButtons - kGap);
  const float label_room = std::max(std::min(label_width, texts * 0.6f), texts - web_width);
  elided_text(label, scaled(12), t.text, label_room);
  RowAction action = RowAction::None;
  ImGui::SameLine(0, kGap);
  const float web_room = std::max(0.0f, right - ImGui::GetCursorScreenPos().x - kButtons);
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorScreenPos(
      ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - std::min(web_width, web_room) - kButtons),
             ImGui::GetCursorScreenPos().y));
  ImGui::SetCursorPosY(y);
  elided_text(web, scaled(11.5f), t.muted, web_room);
  ImGui::SameLine(0, 6);
  if (icon_button("copy", tr("dep.copy")).clicked) action = RowAction::Copy;
  ImGui::SameLine(0, 6);
  if (icon_button("trash", tr("dep.revoke_tip")).clicked) action = RowAction::Revoke;
  return action;
}

void deploy_codes(MainApp& app, const Theme& t, float width) {
  poll_inbox(app);
  if (app.deploy_pending.empty() && app.deploy_claimed.empty()) {
    text_at(tr("dep.none"), scaled(12), t.muted);
    return;
  }
  const float right = ImGui::GetCursorScreenPos().x + width;
  std::optional<std::string> revoke;
  bool copied = false;
  for (const auto& link : app.deploy_pending) {
    ImGui::PushID(link.code.c_str());
    switch (pending_row(link, t, right)) {
      case RowAction::Copy:
        ImGui::SetClipboardText(setup_web_link(link.code).c_str());
        copied = true;
        break;
      case RowAction::Revoke:
        revoke = link.code;
        break;
      case RowAction::None:
        break;
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 6));
  }
  for (const auto& device : app.deploy_claimed) {
    ImGui::PushID(device.id.c_str());
    status_dot(true);
    ImGui::SameLine();
    text_at(fmt::format("{}  {}  -  {}", device.name, format_id(device.id), tr("dep.done_row")), scaled(12),
            t.text);
    ImGui::SameLine();
    // The password itself is never drawn, only handed to the clipboard.
    if (icon_button("copy", tr("dep.copy")).clicked) ImGui::SetClipboardText(device.password.c_str());
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 2));
  }
  if (copied) app.deploy_status = std::string(tr("dep.copied"));
  if (revoke && app.device_sync.session) {
    // Its outcome shows in the next inbox reply, which is asked for at once.
    (void)app.workers.start(
        "Widerruf", [relay = app.shared->relay_url, token = app.device_sync.session->token, code = *revoke] {
          revoke_setup_link_thread(relay, token, code);
        });
    app.deploy_poll_at = app.clock->now();
  }
}

std::string web_base() {
  std::string base = env_string("QX_WEB").value_or("https://z-elmora.invalid");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string pending_link_label(const SetupPending& link) {
  const std::string head =
      link.name_hint.empty() ? link.code : fmt::format("{} ({})", link.name_hint, link.code);
  const std::string_view waiting = tr("dep.waiting");
  if (link.max_uses == 1) return fmt::format("{} - {}", head, waiting);
  if (link.max_uses == 0)
    return fmt::format("{} - {} ({})", head, waiting,
                       tr_fmt("dep.used_unlimited", std::to_string(link.uses)));
  const std::uint32_t left = link.uses > link.max_uses ? 0 : link.max_uses - link.uses;
  return fmt::format(
      "{} - {} ({})", head, waiting,
      tr_fmt("dep.left", fmt::format("{} ({} {} {})", left, link.uses, tr("dep.of"), link.max_uses)));
}

std::string setup_web_link(std::string_view code) {
  return fmt::format("{}/setup/{}", web_base(), code);
}

std::optional<std::string> take_deploy_result(MainApp& app) {
  std::optional<std::string> copy;
  if (auto created = app.deploy_created->take()) {
    if (*created) {
      app.deploy_link = (*created)->link.empty() ? (*created)->web : (*created)->link;
      app.deploy_status = std::string(tr("dep.copied"));
      app.deploy_poll_at = app.clock->now();
      copy = app.deploy_link;
    } else {
      app.deploy_status = created->error();
    }
  }
  if (auto inbox = app.deploy_inbox->take()) {
    if (!*inbox) {
      app.deploy_status = inbox->error();
      return copy;
    }
    std::vector<std::string> arrived;
    for (const auto& device : (*inbox)->claimed) {
      if (app.deploy_known_ids.insert(device.id).second && app.deploy_inbox_seen)
        arrived.push_back(device.name);
    }
    app.deploy_inbox_seen = true;
    if (!arrived.empty()) {
      app.notice = tr_fmt("dep.arrived", fmt::format("{}", fmt::join(arrived, ", ")));
      start_account_sync(app, false);
    }
    app.deploy_pending = std::move((*inbox)->pending);
    app.deploy_claimed = std::move((*inbox)->claimed);
  }
  return copy;
}

void settings_deploy_section(MainApp& app, const Theme& t, float width) {
  if (auto copy = take_deploy_result(app)) ImGui::SetClipboardText(copy->c_str());
  caption_label(tr("dep.title"));
  if (!app.device_sync.session) {
    Card card(t, width);
    sign_in_hint(app, t);
    return;
  }
  {
    Card card(t, width);
    deploy_create(app, t, card.inner());
  }
  ImGui::Dummy(ImVec2(0, 10));
  caption_label(tr("dep.status"));
  Card card(t, width);
  deploy_codes(app, t, card.inner());
}

}  // namespace ze
