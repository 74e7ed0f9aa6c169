#pragma once
// The coroutine side of AsyncQueue.

#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/queue.h"

namespace ze {

namespace detail {
template <class T, class Handler>
struct HandlerWaiter final : AsyncQueue<T>::Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
  void complete(std::optional<T> item) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), item = std::move(item)]() mutable { h(std::move(item)); });
  }
  Handler handler;
};
}  // namespace detail

// The next item, or nullopt once the queue is closed and drained. One reader
// at a time.
template <class T>
asio::awaitable<std::optional<T>> async_pop(AsyncQueue<T>& queue) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [&queue](auto handler) {
        queue.start_wait(std::make_unique<detail::HandlerWaiter<T, decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace ze
