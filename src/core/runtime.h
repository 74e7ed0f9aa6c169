#pragma once
// The one process-wide async runtime: an io_context run by a pool of worker
// threads (one per processor), built once at start-up and kept for the life
// of the process. The host task, viewer sessions, direct-path tasks and
// headless test sessions run on it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/result.h"
#include "core/threads.h"

namespace ze {

// Builds the runtime and fills its set-once slot; a second call fails.
// threads = 0 takes one worker per processor (at least two).
Status build_runtime(std::size_t threads = 0);

// The runtime. Calling it before build_runtime is a programming error that
// ends the program.
asio::io_context& runtime();

// Whether the slot is filled.
bool runtime_ready();

// Starts a task that nobody awaits. An exception that ends it is never lost:
// it goes to capture.log under the task's name, then `on_failure` runs (it
// ends what the task served: its session, its relay connection).
void spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string name,
                std::function<void()> on_failure = {});

// Waits for a thread that was told to end. On a worker of the runtime the
// wait goes to a reaper thread instead, so a slow end never holds up the
// async tasks; anywhere else it happens here.
void join_thread(std::thread thread);

}  // namespace ze
