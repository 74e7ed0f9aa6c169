#pragma once
// The server side of a relay WebSocket, for the stand-in relay: the same
// connection type the program uses, opened from an accepted socket. Kept in
// its own files so the program never links it.

#include <cstddef>
#include <memory>
#include <string>

#include "channel/net.h"
#include "common/asio.h"
#include "common/result.h"

namespace boost::asio::ssl {
class context;
}

namespace ze {

// A TLS server context from a PEM certificate chain and private key.
Result<std::shared_ptr<asio::ssl::context>> load_tls_server(const std::string& cert_file,
                                                            const std::string& key_file);

// TLS handshake (with `tls` given, cut after 15 s) and the WebSocket
// upgrade with the usual server timeouts and keep-alive pings; messages up
// to `max_message` bytes. The error text starts with "TLS failed: " or
// "upgrade failed: ".
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> accept_websocket(asio::ip::tcp::socket socket,
                                                                           asio::ssl::context* tls,
                                                                           std::size_t max_message);

// The WebSocket upgrade of a plain connection whose HTTP request the caller
// has already read (`request`: the bytes up to and including the blank
// line), for servers that answer HTTP and WebSocket on one port.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> accept_websocket_request(
    asio::ip::tcp::socket socket, std::string request, std::size_t max_message);

}  // namespace ze
