#pragma once
// The one process-wide async runtime: an io_context run by a pool of worker
// threads (one per processor), built once at start-up and kept for the life
// of the process. The host task, viewer sessions, direct-path tasks and
// headless test sessions run on it.

#include <cstddef>

#include "common/asio.h"
#include "common/result.h"

namespace ze {

// Builds the runtime and fills its set-once slot; a second call fails.
// threads = 0 takes one worker per processor (at least two).
Status build_runtime(std::size_t threads = 0);

// The runtime. Calling it before build_runtime is a programming error that
// ends the program.
asio::io_context& runtime();

// Whether the slot is filled.
bool runtime_ready();

}  // namespace ze
