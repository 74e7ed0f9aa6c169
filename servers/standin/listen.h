#pragma once
// The listening socket of a stand-in server, from its --listen value.

#include <string>

#include "common/asio.h"
#include "common/result.h"

namespace ze::standin {

// "HOST:PORT" with HOST an IP address; port 0 asks the system for a free one.
Result<asio::ip::tcp::endpoint> listen_endpoint(const std::string& text);

// A socket bound to the endpoint and listening.
Result<asio::ip::tcp::acceptor> open_acceptor(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint);

}  // namespace ze::standin
