// The general section: the name other people see for this device, and the
// language of the window.
#include <imgui.h>

#include <string>

#include "core/config.h"
#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {
namespace {

std::string_view language_label(std::string_view lang) {
  return lang == "en" ? "English" : "Deutsch";
}

// The relay's next registration and the next connection request of this
// device carry the name from SharedState; name.txt keeps it for the next
// start.
void device_name_field(MainApp& app) {
  caption_label(tr("set.name"));
  std::string name = app.shared->device_name.get();
  if (trim_white_space(name).empty()) {
    if (!app.default_name) app.default_name = default_device_name();
    name = *app.default_name;
    app.shared->device_name.set(name);
  }
  // While the field has the focus it shows what is typed (a blank before
  // the next word too); the stored name is the cleaned text.
  if (text_field("##device_name", name, tr("set.name_hint"), 240)) {
    app.name_to_save = sanitize_device_name(name);
    app.shared->device_name.set(app.name_to_save);
    throttle_changed(app.name_write, app.clock->now());
  }
  if (ImGui::IsItemDeactivated()) settings_writes(app, true);
}

void language_drop_down(MainApp& app) {
  caption_label(tr("set.lang"));
  Appearance copy = app.appearance;
  ImGui::SetNextItemWidth(160);
  const std::string shown(language_label(copy.lang));
  if (ImGui::BeginCombo("##language", shown.c_str())) {
    language_choice_list(copy.lang);
    ImGui::EndCombo();
  }
  if (copy != app.appearance) save_appearance(app, copy);
}

}  // namespace

void language_choice_list(std::string& lang) {
  if (ImGui::Selectable("Deutsch", lang == "de")) lang = "de";
  if (ImGui::Selectable("English", lang == "en")) lang = "en";
}

void device_choice_list(std::optional<std::string>& choice, std::string_view default_name,
                        const std::vector<std::string>& names) {
  const std::string first = std::string(tr("set.dev_default")) + " (" + std::string(default_name) + ")";
  if (ImGui::Selectable(first.c_str(), !choice)) choice.reset();
  if (ImGui::IsItemHovered()) {
    const std::string tip(tr("set.dev_default_tip"));
    ImGui::SetTooltip("%s", tip.c_str());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::Selectable(names[i].c_str(), choice && *choice == names[i])) choice = names[i];
    ImGui::PopID();
  }
}

void settings_general_section(MainApp& app, const Theme& t, float width) {
  Card card(t, width);
  device_name_field(app);
  ImGui::Dummy(ImVec2(0, 8));
  language_drop_down(app);
}

}  // namespace ze
