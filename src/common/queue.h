#pragma once
// An unbounded multi-producer, single-consumer queue that both plain threads
// and Asio coroutines can read (the coroutine side is in common/async_pop.h,
// so this header stays free of Asio). Closing wakes the reader; items already
// queued are still delivered before the end is reported.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ze {

template <class T>
class AsyncQueue {
 public:
  AsyncQueue() = default;
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Returns false when the queue is closed; the item is then dropped.
  bool push(T item) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (waiter_) {
        waiter = std::move(waiter_);
      } else {
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
      }
    }
    waiter->complete(std::optional<T>(std::move(item)));
    return true;
  }

  void close() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiter = std::move(waiter_);
      ready_.notify_all();
    }
    if (waiter) waiter->complete(std::nullopt);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Blocks the calling thread; nullopt on timeout or when closed and empty.
  std::optional<T> pop_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take_locked();
  }

  // The completion of one asynchronous read: called with the item, or with
  // nullopt once the queue is closed and drained.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> item) = 0;
  };

  // Completes the waiter at once when an item (or the end) is there, else
  // keeps it for the next push or close. One reader at a time.
  void start_wait(std::unique_ptr<Waiter> waiter) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !closed_) {
        waiter_ = std::move(waiter);
        return;
      }
      item = take_locked();
    }
    waiter->complete(std::move(item));
  }

 private:
// g++ 12 reports members of a variant's other alternatives as uninitialized
// when the variant moves into an optional here; nothing is read unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::unique_ptr<Waiter> waiter_;
  bool closed_ = false;
};

}  // namespace ze
