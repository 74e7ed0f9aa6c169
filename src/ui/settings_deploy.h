#pragma once
// The setup-link section of the settings: a signed-in user makes one-time
// links for other computers, sees which are waiting and which computers
// used them, copies and revokes links. The requests run on worker threads;
// their results are taken while the section is shown.

#include <optional>
#include <string>
#include <string_view>

#include "services/account_json.h"

namespace ze {

struct MainApp;
struct Theme;

// A pending link's row text, e.g. "Büro (K7Q2) - wartet auf das andere
// Gerät (noch 2 (1 von 3) frei)".
std::string pending_link_label(const SetupPending& link);

// "{web base}/setup/{code}"; the web base is QX_WEB, else the built-in one.
std::string setup_web_link(std::string_view code);

// Takes what the setup-link workers left: a created link is kept and
// returned for the clipboard; an inbox reply replaces the lists and
// announces computers set up since the previous reply (never on the first
// reply of the window), starting a device sync for them; a failure becomes
// the status text.
std::optional<std::string> take_deploy_result(MainApp& app);

}  // namespace ze
