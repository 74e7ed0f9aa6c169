#pragma once
// The meeting page of the main window: a new meeting (with or without
// end-to-end encryption), joining by ID and password or by an invitation
// link, and the own meetings that are still running. Every way ends in the
// meeting window; the page's network work runs on worker threads.

#include <optional>
#include <string>
#include <string_view>

#include "meet/meet.h"
#include "ui/theme.h"

namespace ze {

struct MainApp;

void meeting_page(MainApp& app, const Theme& t, float width);

// What "Beitreten" opens for the join form: the meeting an invitation link
// in the ID field names (with its room key), else the trimmed ID with the
// password as typed; nothing without an ID.
std::optional<MeinMeeting> meeting_to_join(std::string_view id, std::string_view password);

// Takes the result of a finished creation: opens the new meeting and fills
// the join form, or reports the failure in the status line.
void take_created_meeting(MainApp& app);

}  // namespace ze
