// The deploy section of the settings page.
#include "ui/mainapp.h"
#include "ui/settings.h"

namespace ze {

void settings_deploy_section(MainApp&, const Theme& t, float width) {
  settings_placeholder_card(t, width, "set.deploy");
}

}  // namespace ze
