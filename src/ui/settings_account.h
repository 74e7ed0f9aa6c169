#pragma once
// The account section of the settings (settings_account_section): the
// sign-in form or the signed-in view with the sync controls, and the
// privacy note. Requests run on worker
// threads; the window takes their outcome each frame and never waits.

namespace ze {

struct MainApp;
struct Theme;

// Submits the sign-in form: the password field is emptied whatever
// happens; a worker starts only when both fields hold something and no
// other account request runs.
void submit_login(MainApp& app);

// Starts one device-list sync unless nobody is signed in or another
// account request runs; `show_status` says "acc.syncing" first.
bool start_account_sync(MainApp& app, bool show_status);

// Every frame: takes a finished sign-in (reloads account.json, greets,
// starts the first sync) and a finished sync, then starts the automatic
// sync when it is due.
void account_sync_status(MainApp& app);

}  // namespace ze
