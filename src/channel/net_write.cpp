// Writing relay messages and the close handshake; on its own so the
// WebSocket write paths are compiled apart from reading and connecting.

#include <boost/asio/redirect_error.hpp>

#include "channel/net_ws.h"

namespace ze {

namespace websocket = boost::beast::websocket;

asio::awaitable<Status> RelayConnection::write(const WsMessage& msg) {
  auto& ws = impl_->ws;
  error_code ec;
  switch (msg.kind) {
    case WsKind::text:
    case WsKind::binary:
      ws.text(msg.kind == WsKind::text);
      co_await ws.async_write(asio::buffer(msg.data), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case WsKind::ping:
      co_await ws.async_ping(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
      break;
    case WsKind::pong:
      co_await ws.async_pong(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
      break;
    case WsKind::close:
      co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      break;
  }
  if (ec) co_return fail(net_error_text(ec));
  co_return Status{};
}

asio::awaitable<void> RelayConnection::close() {
  co_await write(WsMessage{WsKind::close, {}});
  abort();
}

}  // namespace ze
