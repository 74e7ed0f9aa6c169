#pragma once
// The friends page: the storage mode, the request form, open requests of
// both directions and the friends with their online state, each with
// remove, remote maintenance and a new meeting whose invitation goes to the
// clipboard. Everything shown is read each frame from the one friends
// state; the page's own texts are fixed German ones.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/freunde.h"
#include "ui/theme.h"

namespace ze {

struct MainApp;

// The friends state of the window, made (freunde.json loaded, its thread
// started) on the first call.
std::shared_ptr<FriendsState> start_friends(MainApp& app);
// The number of incoming requests, for the rail's badge; starts the state.
std::size_t friends_rail_count(MainApp& app);
// The state with fixed lists from a stand-in service, for screenshots.
void start_demo_friends(MainApp& app);

void friends_page(MainApp& app, const Theme& t, float width);

// ---- texts of the page -------------------------------------------------------------

// What a notice makes of the status line; none for a sync.
std::optional<std::string> notice_status_text(const FriendsNotice& notice);
// At most 90 characters; a longer message keeps 89 and "…".
std::string shortened_message(std::string_view message);
// "@handle · 123 456 789 +2 PC · online" and its kin.
std::string friend_info_line(const Freund& f, std::uint64_t now_unix_ms);
// One line per device when there are two or more; else empty.
std::string friend_devices_tooltip(const Freund& f);

}  // namespace ze
