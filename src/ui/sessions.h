#pragma once
// Starting and ending remote sessions from the main window. Everything runs
// on the GUI thread inside the frame and never waits for the network: a
// start checks the typed ID and hands the rest to a viewer session task.

#include <atomic>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "core/shared.h"

namespace ze {

struct MainApp;

// Set while the session window holds mouse and keyboard; whoever clears it
// while a session runs sends the release to the host.
extern std::atomic<bool> input_grabbed;

// The digits are not empty and equal the own device ID.
bool is_own_id(SharedState& state, std::string_view text);

// Starts a session to the typed partner ID with the typed password.
void start_session_with_password(MainApp& app);
// The start page's "Verbinden" (button or Enter in the password field):
// with a password it connects; without one it asks for it.
void connect_from_start_page(MainApp& app);
// Starts a session that the person at the host has to allow.
void start_session_ask(MainApp& app);
// Fills the form for a listed device and starts with its stored password,
// or opens the password ask dialog.
void connect_to_listed_device(MainApp& app, std::string_view id);
// Ends the running session by the user's choice.
void end_remote_session(MainApp& app);
// Books the time of the ended session into the address book.
void add_session_time(MainApp& app);
// Once per frame: the partner of a session that has just connected is
// recorded in the address book (a failed attempt never is).
void note_session_progress(MainApp& app);

}  // namespace ze
