// Reading relay messages; on its own so the WebSocket read path is compiled
// apart from the write and connect paths.

#include <boost/asio/redirect_error.hpp>

#include "channel/net_ws.h"

namespace ze {

namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t kReadPiece = 256u << 10;
constexpr std::size_t kKeepBufferBytes = 1u << 20;
constexpr const char* kControlTooLong = "Steuernachricht zu lang";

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
  // A buffer that held one large message is given back before the next.
  if (buffer.capacity() > kKeepBufferBytes) buffer.shrink_to_fit();
  RelayRead out;
  // Piece by piece, so a text frame is known as such before much of it is
  // taken in: a control message past its limit is never read whole.
  do {
    co_await ws.async_read_some(buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != websocket::error::closed) out.cause = net_error_text(ec);
      if (!is_quiet_end(ec)) out.error = net_error_text(ec);
      buffer.clear();
      co_return out;
    }
    if (ws.got_text() && buffer.size() > impl_->text_limit) {
      out.cause = out.error = kControlTooLong;
      buffer.clear();
      co_return out;
    }
  } while (!ws.is_message_done());
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  out.message = WsMessage{ws.got_text() ? WsKind::text : WsKind::binary, Bytes(p, p + data.size())};
  co_return out;
}

void RelayConnection::set_message_limit(std::size_t bytes) {
  impl_->ws.read_message_max(bytes);
}

void RelayConnection::set_text_limit(std::size_t bytes) {
  impl_->text_limit = bytes;
}

}  // namespace ze
