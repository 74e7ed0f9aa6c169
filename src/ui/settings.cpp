// The settings page frame: the section list, the switch to the chosen
// section and the paced writes of the files the sections change.
#include "ui/settings.h"

#include <imgui.h>

#include <algorithm>
#include <array>

#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/widgets.h"
#include "ui/writethrottle.h"

namespace ze {
namespace {

constexpr float kNavWidth = 178;
constexpr float kNavEntryWidth = 166;
constexpr float kNavEntryHeight = 32;
constexpr float kNavGap = 14;

struct NavEntry {
  SettingsSection section;
  std::string_view key;
  std::string_view icon;
};
constexpr std::array<NavEntry, 8> kNav = {{
    {SettingsSection::General, "set.general", "settings"},
    {SettingsSection::Access, "set.access", "shield"},
    {SettingsSection::Account, "set.account", "user"},
    {SettingsSection::Deploy, "set.deploy", "laptop"},
    {SettingsSection::Audio, "set.audio", "mic"},
    {SettingsSection::Look, "set.look", "palette"},
    {SettingsSection::Feedback, "set.feedback", "chat"},
    {SettingsSection::About, "set.about", "eye"},
}};

void settings_nav(MainApp& app, const Theme& t) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float text_size = 13 * current_text_sizes().scale;
  for (const NavEntry& e : kNav) {
    const auto value = static_cast<std::uint8_t>(e.section);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(value);
    const bool clicked = ImGui::InvisibleButton("##section", ImVec2(kNavEntryWidth, kNavEntryHeight));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool selected = app.section == value;
    const ImVec2 q(p.x + kNavEntryWidth, p.y + kNavEntryHeight);
    if (selected) {
      dl->AddRectFilled(p, q, im(at(t.accent, 0.14f)), 7);
    } else if (hovered) {
      dl->AddRectFilled(p, q, im(t.card), 7);
    }
    const float cy = p.y + kNavEntryHeight / 2;
    const Colour tint = selected ? t.accent : hovered ? t.text : t.muted;
    draw_icon(dl, icon_image(e.icon, tint, 16), ImVec2(p.x + 9, cy - 8));
    {
      FontScope font(FontFamily::Proportional, text_size);
      const std::string name(tr(e.key));
      const float h = ImGui::CalcTextSize(name.c_str()).y;
      draw_text(dl, ImVec2(p.x + 34, cy - h / 2), im(selected || hovered ? t.text : t.muted), name);
    }
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) app.section = value;
    ImGui::Dummy(ImVec2(0, 2));
  }
}

void settings_notice(MainApp& app, const Theme& t, float width) {
  if (app.notice.empty()) return;
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_at(app.notice, 12 * current_text_sizes().scale, t.accent);
  ImGui::PopTextWrapPos();
}

void settings_section(MainApp& app, const Theme& t, float width) {
  switch (static_cast<SettingsSection>(std::min<std::uint8_t>(app.section, 7))) {
    case SettingsSection::General:
      settings_general_section(app, t, width);
      ImGui::Dummy(ImVec2(0, 10));
      settings_system_section(app, t, width);
      break;
    case SettingsSection::Access:
      settings_access_section(app, t, width);
      break;
    case SettingsSection::Account:
      settings_account_section(app, t, width);
      break;
    case SettingsSection::Deploy:
      settings_deploy_section(app, t, width);
      break;
    case SettingsSection::Look:
      settings_look_section(app, t, width);
      break;
    case SettingsSection::Feedback:
      settings_feedback_section(app, t, width);
      break;
    case SettingsSection::Audio:
    case SettingsSection::About:
      settings_system_section(app, t, width);
      break;
  }
  settings_notice(app, t, width);
}

}  // namespace

void settings_placeholder_card(const Theme& t, float width, std::string_view heading_key) {
  Card card(t, width);
  section_heading(tr(heading_key));
}

void settings_page(MainApp& app, const Theme& t, float width) {
  const float height = ImGui::GetContentRegionAvail().y;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("##settings_nav", ImVec2(kNavWidth, height), false, ImGuiWindowFlags_NoScrollbar);
  settings_nav(app, t);
  ImGui::EndChild();
  ImGui::SameLine(0, kNavGap);
  const float right = std::max(200.0f, width - kNavWidth - kNavGap);
  ImGui::BeginChild("##settings_section", ImVec2(right, height), false);
  // Room for the scroll bar when the section is taller than the page.
  const float inner = ImGui::GetContentRegionAvail().x - 2;
  settings_section(app, t, inner);
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace ze

namespace ze {

void settings_writes(MainApp& app, bool flush) {
  const SteadyTime now = app.clock->now();
  if (throttle_due(app.appearance_write, now, flush)) {
    // A failed write keeps the new look for this run only.
    (void)write_appearance_file(appearance_path(), app.appearance);
    throttle_written(app.appearance_write, now);
  }
  if (throttle_due(app.name_write, now, flush)) {
    // The name holds in SharedState for this run even when the file fails.
    (void)save_device_name(app.name_to_save);
    throttle_written(app.name_write, now);
  }
  if (throttle_due(app.access_write, now, flush)) {
    throttle_written(app.access_write, now);
    // At most the first ten positions; a row emptied by an edit stays on
    // screen but is left out.
    std::vector<AccessPassword> kept;
    for (std::size_t i = 0; i < app.access_list.size() && i < kMaxAccessPasswords; ++i) {
      if (!app.access_list[i].pw.empty()) kept.push_back(app.access_list[i]);
    }
    if (auto written = save_access_passwords(kept); !written) app.notice = written.error();
  }
}

}  // namespace ze
