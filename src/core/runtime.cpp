#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ze {
namespace {

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {}
  // May throw when the system has no thread left; the destructor then stops
  // and joins the workers already started.
  void start(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

std::mutex slot_mutex;
std::unique_ptr<Runtime> slot;
std::atomic<Runtime*> published{nullptr};

}  // namespace

Status build_runtime(std::size_t threads) {
  std::lock_guard lock(slot_mutex);
  if (slot) return fail("Laufzeit existiert schon");
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  try {
    auto built = std::make_unique<Runtime>();
    built->start(threads);
    slot = std::move(built);
  } catch (const std::exception& e) {
    return fail(std::string("Laufzeit nicht startbar: ") + e.what());
  }
  published.store(slot.get(), std::memory_order_release);
  return {};
}

asio::io_context& runtime() {
  Runtime* r = published.load(std::memory_order_acquire);
  if (r == nullptr) {
    std::fputs("runtime() vor dem Start der Laufzeit aufgerufen\n", stderr);
    std::abort();
  }
  return r->context();
}

bool runtime_ready() {
  return published.load(std::memory_order_acquire) != nullptr;
}

}  // namespace ze
