#include "picture/sidebyside.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ze {
namespace {

// One call's jobs: whoever is free takes the next index, the caller too.
struct Batch {
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;  // under the pool's mutex
  std::condition_variable finished;
};

// Helpers that live as long as the process: a picture costs no thread start,
// and each helper keeps its coder state and allocator arena from picture to
// picture instead of leaving a fresh arena behind every time.
class HelperPool {
 public:
  explicit HelperPool(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this] {
          // A new thread inherits the name of the one that started it: the
          // first caller may be a session's camera or screen thread, whose
          // name would then outlive the session.
          pthread_setname_np(pthread_self(), "bildhelfer");
          serve();
        });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the callers do the rest
      }
    }
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    auto batch = std::make_shared<Batch>();
    batch->job = &job;
    batch->count = count;
    if (!threads_.empty() && count > 1) {
      std::lock_guard lock(mutex_);
      waiting_.push_back(batch);
      wake_.notify_all();
    }
    std::size_t mine = work_on(*batch);
    std::unique_lock lock(mutex_);
    batch->done += mine;
    batch->finished.wait(lock, [&] { return batch->done == count; });
    std::erase(waiting_, batch);
  }

 private:
  // Takes jobs until none is left; returns how many it did.
  static std::size_t work_on(Batch& batch) {
    std::size_t did = 0;
    for (std::size_t i; (i = batch.next.fetch_add(1)) < batch.count; ++did) (*batch.job)(i);
    return did;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !waiting_.empty(); });
      std::shared_ptr<Batch> batch = waiting_.front();
      if (batch->next.load() >= batch->count) {
        waiting_.pop_front();  // all taken: the caller collects what is still running
        continue;
      }
      lock.unlock();
      const std::size_t did = work_on(*batch);
      lock.lock();
      batch->done += did;
      if (batch->done == batch->count) batch->finished.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> waiting_;
  std::vector<std::jthread> threads_;
};

HelperPool& helper_pool() {
  // Never destroyed: a detached session thread may still be coding a picture
  // while the process exits, and its helpers must not be gone before it.
  static HelperPool* pool = std::make_unique<HelperPool>(picture_cores() - 1).release();
  return *pool;
}

}  // namespace

unsigned picture_cores() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  if (count == 1) {
    job(0);
    return;
  }
  helper_pool().run(count, job);
}

}  // namespace ze
