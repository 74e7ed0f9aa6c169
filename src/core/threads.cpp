#include "core/threads.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace ze {

Result<std::thread> start_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(fmt::format("{} nicht gestartet: {}", name, e.what()));
  }
}

WorkerThreads::~WorkerThreads() {
  for (auto& w : workers_) w.thread.join();
}

void WorkerThreads::join_finished() {
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
}

Status WorkerThreads::start(std::string name, std::function<void()> body) {
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_thread(std::move(name), [body = std::move(body), done] {
    body();
    done->store(true);
  });
  if (!thread) return fail(thread.error());
  workers_.push_back({std::move(*thread), std::move(done)});
  return {};
}

std::size_t WorkerThreads::running() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(workers_, [](const Worker& w) { return !w.done->load(); }));
}

}  // namespace ze
