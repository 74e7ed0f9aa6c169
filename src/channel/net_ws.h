#pragma once
// The inside of a relay connection: the WebSocket over the byte stream.
// Shared by the channel's net*.cpp and wsaccept.cpp files only, so the
// WebSocket templates stay out of everything else.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>

#include "channel/net.h"
#include "channel/wsstream.h"

namespace ze {

// A network failure in this program's words: the system's and the
// libraries' texts are English and never reach a window.
std::string net_error_text(const error_code& ec);

// Without permessage-deflate: neither side offers it.
using WsStream = boost::beast::websocket::stream<ByteStream, false>;

struct RelayConnection::Impl {
  Impl(asio::strand<asio::any_io_executor> s, ByteStream stream)
      : strand(std::move(s)), ws(std::move(stream)) {}
  asio::strand<asio::any_io_executor> strand;
  WsStream ws;
  boost::beast::flat_buffer buffer;
  std::size_t text_limit = kMaxControlMessage;
  std::function<void(WsKind)> control;
};

}  // namespace ze
