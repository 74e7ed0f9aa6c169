#pragma once
// Command-line viewers without a window for scripted end-to-end checks:
// `--connect ID [PASSWORD [FRAMES]] [--game] [--monitor N] [--sendfile PATH]`
// and `--ask ID [FRAMES]`. Each prints its lines and returns the exit code
// (0 passed, 1 failed).

#include "common/clock.h"
#include "core/process.h"

namespace ze {

int connect_test_job(Startup& startup);
int ask_test_job(Startup& startup);

// The same with a clock and a poll step that tests can choose; the session
// must already have been started on `state` by the caller.
struct HeadlessOptions {
  Clock* clock = &steady_clock();
  std::chrono::milliseconds step{200};
};
int connect_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options = {});
int ask_poll_loop(const Args& args, SharedState& state, const HeadlessOptions& options = {});

// A viewer status text counts as failed when it begins with "Fehler".
bool status_failed(std::string_view status);

}  // namespace ze
