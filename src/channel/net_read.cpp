// Reading relay messages; on its own so the WebSocket read path is compiled
// apart from the write and connect paths.

#include <boost/asio/redirect_error.hpp>

#include "channel/net_ws.h"

namespace ze {

namespace websocket = boost::beast::websocket;

namespace {

bool is_quiet_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == boost::beast::http::error::end_of_stream ||
         ec == asio::error::eof;
}

}  // namespace

asio::awaitable<RelayRead> RelayConnection::read() {
  auto& ws = impl_->ws;
  auto& buffer = impl_->buffer;
  error_code ec;
  buffer.clear();
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  RelayRead out;
  if (ec) {
    if (ec != websocket::error::closed) out.cause = ec.message();
    if (!is_quiet_end(ec)) out.error = ec.message();
    co_return out;
  }
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  out.message = WsMessage{ws.got_text() ? WsKind::text : WsKind::binary, Bytes(p, p + data.size())};
  co_return out;
}

}  // namespace ze
