#include "ui/settings_system.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>

#include "audio/session_audio.h"
#include "core/config.h"
#include "core/process.h"
#include "core/texts.h"
#include "services/update_check.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/sessionbar.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {

namespace {

void rule(const Theme& t, float width) {
  ImGui::Dummy(ImVec2(0, 6));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), im(t.border), 1.0f);
  ImGui::Dummy(ImVec2(width, 1));
  ImGui::Dummy(ImVec2(0, 5));
}

void load_audio_devices(MainApp& app) {
  // Read once, not each frame: a machine without any device would else
  // ask the sound system sixty times a second.
  if (app.audio_devices_read) return;
  app.audio_devices_read = true;
  app.mic_names = list_input_devices();
  app.speaker_names = list_output_devices();
  app.default_mic_name = default_device_name_of(true);
  app.default_speaker_name = default_device_name_of(false);
}

void level_bar(std::uint32_t level, Colour fill, const Theme& t) {
  constexpr float kWidth = 44, kHeight = 6;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + kWidth, p.y + kHeight), im(t.card), 3);
  if (const float w = level_fill(level, kWidth); w > 0)
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + kHeight), im(fill), 3);
  ImGui::Dummy(ImVec2(kWidth, kHeight));
}

void device_row(std::string_view title_key, const char* id, std::optional<std::string>& choice,
                const std::string& default_name, const std::vector<std::string>& names, const Theme& t,
                float width) {
  const float row_y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(row_y + 3);  // the title on the drop-down's text line
  text_at(tr(title_key), scaled(12.5f), t.text);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, 108 - ImGui::GetItemRectSize().x));
  ImGui::SetCursorPosY(row_y);
  const std::string face = choice ? *choice : std::string(tr("set.dev_default")) + " (" + default_name + ")";
  ImGui::SetNextItemWidth(std::clamp(width - 108 - 8, 160.0f, 420.0f));
  if (ImGui::BeginCombo(id, face.c_str())) {
    device_choice_list(choice, default_name, names);
    ImGui::EndCombo();
  }
  if (choice && std::ranges::find(names, *choice) == names.end())
    text_at(*choice + " - " + std::string(tr("set.dev_gone")), scaled(11), t.violet);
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

float level_fill(std::uint32_t level, float bar_width) {
  const float w = bar_width * static_cast<float>(std::min<std::uint32_t>(level, 100)) / 100;
  return w > 0.5f ? w : 0;
}

void audio_settings(MainApp& app, Appearance& look, const Theme& t, float width) {
  load_audio_devices(app);
  caption_label(tr("set.audio_default"));
  check_box(look.mic_on, tr("set.mic_default"));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("set.mic_default_tip")).c_str());
  check_box(look.snd_on, tr("set.snd_default"));
  rule(t, width);
  caption_label(tr("set.audio_now"));
  audio_toggle_buttons(*app.shared, 18);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, 6));
  level_bar(app.shared->audio->mic_level.load(), t.accent, t);
  ImGui::SameLine(0, 4);
  level_bar(app.shared->audio->remote_level.load(), t.green, t);
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 6));
  wrapped_text(tr("set.audio_note"), scaled(11.5f), t.muted, width);
  rule(t, width);
  caption_label(tr("set.dev_pick"));
  device_row("set.mic_dev", "##mic_dev", look.mic_dev, app.default_mic_name, app.mic_names, t, width);
  ImGui::Dummy(ImVec2(0, 4));
  device_row("set.spk_dev", "##spk_dev", look.spk_dev, app.default_speaker_name, app.speaker_names, t, width);
  ImGui::Dummy(ImVec2(0, 6));
  if (secondary_button(tr("set.dev_refresh")).clicked) {
    app.mic_names.clear();
    app.speaker_names.clear();
    app.audio_devices_read = false;
  }
}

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
    case SettingsSection::Audio: {
      Appearance look = app.appearance;
      {
        Card card(t, width);
        audio_settings(app, look, t, card.inner());
      }
      if (look != app.appearance) save_appearance(app, look);
      break;
    }
    default: {
      Card card(t, width);
      about_settings(app, t, card.inner());
      break;
    }
  }
}

}  // namespace ze
