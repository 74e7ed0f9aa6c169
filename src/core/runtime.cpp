#include "core/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"

namespace ze {
namespace {

// Joins the threads handed to it, one after another, on a thread of its own.
class Reaper {
 public:
  // False when no reaper thread could be started: the caller joins itself.
  bool hand(std::thread& t) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    waiting_.push_back(std::move(t));
    wake_.notify_one();
    return true;
  }
  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::thread t = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::thread> waiting_;
  bool closing_ = false;
  std::thread thread_;
};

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
  Reaper& reaper() { return reaper_; }

 private:
  // Destroyed after the workers are joined: none of them can still hand it
  // a thread.
  Reaper reaper_;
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

void spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string name,
                std::function<void()> on_failure) {
  asio::co_spawn(executor, std::move(task),
                 [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr failure) {
                   if (!failure) return;
                   std::string what = "unbekannter Fehler";
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                   }
                   capture_log(fmt::format("{} abgebrochen: {}", name, what));
                   if (on_failure) on_failure();
                 });
}

void join_thread(std::thread thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // a thread cannot wait for itself
    return;
  }
  Runtime* r = published.load(std::memory_order_acquire);
  if (r && r->context().get_executor().running_in_this_thread() && r->reaper().hand(thread)) return;
  thread.join();
}

}  // namespace ze
