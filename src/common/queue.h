#pragma once
// An unbounded multi-producer, single-consumer queue that both plain threads
// and Asio coroutines can read. Closing wakes the reader; items already
// queued are still delivered before the end is reported.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/asio.h"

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

  // For coroutines; nullopt once closed and drained. One reader at a time.
  asio::awaitable<std::optional<T>> async_pop() {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> item) = 0;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(std::optional<T> item) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), item = std::move(item)]() mutable { h(std::move(item)); });
    }
    Handler handler;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !closed_) {
        waiter_ = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
        return;
      }
      item = take_locked();
    }
    HandlerWaiter<Handler>(std::move(handler)).complete(std::move(item));
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::unique_ptr<Waiter> waiter_;
  bool closed_ = false;
};

}  // namespace ze
