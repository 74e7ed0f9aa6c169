// The installation card of the general section, the audio section and the
// about section of the settings page.
#include <imgui.h>

#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {

void settings_system_section(MainApp& app, const Theme& t, float width) {
  switch (static_cast<SettingsSection>(app.section)) {
    case SettingsSection::General:
      caption_label(tr("set.install"));
      settings_placeholder_card(t, width, "set.install");
      break;
    case SettingsSection::Audio:
      settings_placeholder_card(t, width, "set.audio");
      break;
    default:
      settings_placeholder_card(t, width, "set.about");
      break;
  }
}

}  // namespace ze
