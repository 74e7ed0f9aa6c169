#include "ui/settings_system.h"

#include <imgui.h>

#include <filesystem>

#include "core/config.h"
#include "core/process.h"
#include "core/texts.h"
#include "services/update_check.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {

namespace {

constexpr std::string_view kWindowsOnly = "nur unter Windows";

void rule(const Theme& t, float width) {
  ImGui::Dummy(ImVec2(0, 6));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), im(t.border), 1.0f);
  ImGui::Dummy(ImVec2(width, 1));
  ImGui::Dummy(ImVec2(0, 5));
}

void windows_only(MainApp& app) {
  app.notice = std::string(kWindowsOnly);
  app.notice_until.reset();
}

void update_row(MainApp& app) {
  if (icon_text_button("refresh", tr("upd.check"), false).clicked) {
    set_update_status(*app.shared, std::string(tr("upd.checking")));
    (void)app.workers.start("Update-Suche", [state = app.shared] { check_update_now(*state); });
  }
  bool automatic = app.shared->auto_update.load();
  if (check_box(automatic, tr("upd.auto")).changed) set_auto_update(*app.shared, automatic);
}

}  // namespace

void set_auto_update(SharedState& state, bool on) {
  state.auto_update.store(on);
  (void)set_marker("noupdate", !on);
}

bool start_update_install(MainApp& app, const ReleaseInfo& release) {
  // The installation itself refuses a second one; this keeps a double click
  // from even starting a thread that would only say so.
  if (app.shared->update_installing.load()) return false;
  set_update_status(*app.shared, tr_fmt("upd.installing", release.version));
  return app.workers.start("Update", [release, state = app.shared] { install_update_thread(release, state); })
      .has_value();
}

void install_settings(MainApp& app, const Theme& t, float width) {
  const std::filesystem::path location = install_location();
  std::error_code ec;
  const bool present = std::filesystem::exists(location / "z-elmora.exe", ec);
  const bool running = is_installed_copy();
  status_dot(running);
  ImGui::SameLine();
  const std::string place = location.string();
  text_at(running    ? tr_fmt("set.install_here", place)
          : !present ? std::string(tr("set.install_portable"))
                     : tr_fmt("set.install_other", place),
          scaled(12.5f), t.text);
  ImGui::Dummy(ImVec2(0, 6));
  wrapped_text(tr("set.install_note"), scaled(11.5f), t.muted, width);
  ImGui::Dummy(ImVec2(0, 8));
  if (present) {
    if (secondary_button(tr("set.repair")).clicked) windows_only(app);
    ImGui::SameLine();
    if (secondary_button(tr("set.uninstall_do")).clicked) app.uninstall_open = true;
    return;
  }
  if (secondary_button(tr("set.install_do")).clicked) windows_only(app);
  ImGui::SameLine();
  check_box(app.install_with_service, tr("set.install_with_service"));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("set.service_tip")).c_str());
}

void about_settings(MainApp& app, const Theme& t, float width) {
  show_icon(icon_image("shield", t.green, 16));
  ImGui::SameLine();
  text_at(tr("set.e2e"), scaled(12.5f), t.text);
  rule(t, width);
  info_row(tr("set.version"), kProgramVersion, width);
  info_row(tr("set.relay"), app.shared->relay_url, width);
  ImGui::Dummy(ImVec2(0, 3));
  wrapped_text(tr("set.e2e_note"), scaled(11), t.muted, width);
  info_row(tr("set.config"), config_dir().string(), width);
  ImGui::Dummy(ImVec2(0, 6));
  update_row(app);
  if (auto release = app.shared->release.get()) {
    ImGui::Dummy(ImVec2(0, 4));
    if (secondary_button(tr_fmt("upd.install", release->version)).clicked)
      start_update_install(app, *release);
  }
  const std::string status = app.shared->update_status.get();
  if (!status.empty()) {
    ImGui::Dummy(ImVec2(0, 2));
    wrapped_text(status, scaled(11.5f), t.muted, width);
  }
}

void settings_system_section(MainApp& app, const Theme& t, float width) {
  switch (static_cast<SettingsSection>(app.section)) {
    case SettingsSection::General: {
      caption_label(tr("set.install"));
      Card card(t, width);
      install_settings(app, t, card.inner());
      break;
    }
    case SettingsSection::Audio:
      settings_placeholder_card(t, width, "set.audio");
      break;
    default: {
      Card card(t, width);
      about_settings(app, t, card.inner());
      break;
    }
  }
}

}  // namespace ze
