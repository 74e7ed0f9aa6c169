#pragma once
// Whether a newer release exists, and when it is installed: the manual check
// of the settings, the automatic update thread (a check at once, then every
// 30 minutes; a found release is installed within a minute of installation
// becoming allowed) and the command-line switches --update and
// --apply-update.

#include <functional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "core/process.h"
#include "core/shared.h"

namespace ze {

// QX_UPDATE when set, else the built-in manifest URL (https, host fixed at
// build time).
std::string update_manifest_url();
std::string built_in_manifest_url();

// Fetches and reads the manifest.
Result<ReleaseInfo> fetch_release_info();

// True while an automatic installation must wait: a viewer session runs or
// holds its transfers, or this installation hosts a session.
bool update_blocked(const SharedState& state);

// What the update flows call; tests hand in their own.
struct UpdateHooks {
  std::function<Result<ReleaseInfo>()> fetch = fetch_release_info;
  // Returns only on failure, with its text.
  std::function<std::string(const ReleaseInfo&)> install;
  Clock* clock = &steady_clock();
};
UpdateHooks default_update_hooks();

// Runs one installation unless another one runs already; the failure text.
std::string install_once(SharedState& state, const ReleaseInfo& release, const UpdateHooks& hooks);

// Body of the manual check thread of the settings.
void check_update_now(SharedState& state, const UpdateHooks& hooks = default_update_hooks());
// Body of the install thread of the settings.
void install_update_thread(ReleaseInfo release, SharedStateRef state,
                           const UpdateHooks& hooks = default_update_hooks());
// Body of the automatic update thread; returns only when stop is requested
// (or never, when the installation succeeds: the process restarts).
void auto_update_loop(SharedStateRef state, const UpdateHooks& hooks, std::stop_token stop = {});
// Removes leftovers of earlier updates and starts the automatic thread.
void start_auto_update(SharedStateRef state);

// The command-line switches.
int update_job(Startup& s);
int apply_update_job(Startup& s);

}  // namespace ze
