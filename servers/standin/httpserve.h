#pragma once
// One HTTP/1.1 request per connection, for the stand-in servers that answer
// HTTP and a WebSocket upgrade on one plain port.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.h"

namespace ze::standin {

struct HttpRequest {
  std::string head;  // up to and including the blank line
  std::string method, target, path, query, body;
  bool upgrade = false;  // asks for a WebSocket
};

// Reads the head (at most max_head bytes) and a Content-Length body (at most
// max_body); nothing for a connection that closes early or sends too much.
asio::awaitable<std::optional<HttpRequest>> read_http_request(asio::ip::tcp::socket& socket,
                                                              std::size_t max_head, std::size_t max_body);

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Writes the answer as JSON with "Connection: close" and shuts the socket.
asio::awaitable<void> send_http_answer(asio::ip::tcp::socket& socket, const HttpAnswer& answer);

// Holds the connection open without an answer until the server ends.
asio::awaitable<void> stall_forever();

// "%XX" decoded, "+" as a blank.
std::string url_decode(const std::string& text);
// The value of one key of a query string, decoded.
std::optional<std::string> query_value(const std::string& query, const std::string& key);

}  // namespace ze::standin
