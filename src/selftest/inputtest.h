#pragma once
// `--inputtest ID [PASSWORD]`: connects to a host as a viewer without a
// window and plays a fixed script of pointer, mode, key and clipboard
// messages, printing a line per step. It checks what it can see from here:
// the connection, the host's pointer (which the host reports back) after
// each pointer step, and the clipboard answer. Any of them failing makes
// the run fail; only a run without a failure ends with "OK".

#include "common/clock.h"
#include "core/process.h"

namespace ze {

// The script against a session that the caller started on `state`; prints
// its lines and returns the exit code (0 passed, 1 failed). Times count
// from `start`.
int input_test_script(SharedState& state, Clock& clock, SteadyTime start);

// The switch's job: starts the session and runs the script.
int input_test_job(Startup& startup);

}  // namespace ze
