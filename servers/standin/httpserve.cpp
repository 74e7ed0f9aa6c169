/*
 * Coroutines that read one HTTP/1.1 request from a TCP socket, write one JSON answer, or hold a
 * connection without replying, plus helpers that pick values out of a query string. The reader
 * yields the query still percent-encoded, and decoding happens in the lookup, after the pairs are
 * split. Socket errors never throw here: a failed read gives an empty result, and a failed write
 * is dropped. Each answer announces that the connection closes and then shuts the socket down, so
 * a connection carries a single exchange.
 */
#include "standin/httpserve.h"

#include <boost/asio/redirect_error.hpp>
#include <cctype>
#include <map>

namespace ze::standin {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string lower(const std::string& text) {
  std::string out;
  for (char ch : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Expects a lowercased head. A missing header counts as length 0, while an unparsable or
// overflowing number gives nullopt, so the caller can tell no body from a bad request.
std::optional<std::size_t> content_length(const std::string& lower_head) {
  auto at = lower_head.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  try {
    // The search text is 17 characters long including its CRLF, and stoul skips the blanks after
    // the colon.
    return std::stoul(lower_head.substr(at + 17));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

asio::awaitable<std::optional<HttpRequest>> read_http_request(tcp::socket& socket, std::size_t max_head,
                                                              std::size_t max_body) {
  std::string data;
  error_code ec;
  auto dyn = asio::dynamic_buffer(data, max_head + max_body);
  std::size_t n =
      co_await asio::async_read_until(socket, dyn, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  // The buffer limit covers head and body together, so the head needs its own check.
  if (ec || n > max_head) co_return std::nullopt;
  HttpRequest r;
  r.head = data.substr(0, n);
  std::string low = lower(r.head);
  r.upgrade = low.find("\r\nupgrade: websocket") != std::string::npos;
  auto length = content_length(low);
  if (!length || *length > max_body) co_return std::nullopt;
  // The first read may already hold part of the body. With a 100-byte head, length 50 and 120
  // bytes buffered, 30 more are read.
  if (data.size() < n + *length)
    co_await asio::async_read(socket, dyn, asio::transfer_exactly(n + *length - data.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  r.body = data.substr(n, *length);
  auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) co_return std::nullopt;
  r.method = r.head.substr(0, sp1);
  r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = r.target.find('?');
  // Without a question mark q is npos, and substr then takes the whole target.
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  co_return r;
}

asio::awaitable<void> send_http_answer(tcp::socket& socket, const HttpAnswer& answer) {
  static const std::map<int, std::string> reasons = {{200, "OK"},
                                                     {302, "Found"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {410, "Gone"},
                                                     {429, "Too Many Requests"},
                                                     {500, "Internal Server Error"}};
  // An unlisted status still gets a valid status line, such as 503 Status.
  auto reason = reasons.contains(answer.status) ? reasons.at(answer.status) : std::string("Status");
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
      "\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + answer.body;
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// Despite the name, the wait ends after 24 hours, or earlier if cancelled, and then returns
// normally.
asio::awaitable<void> stall_forever() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is kept literally: %41 becomes A, but %4 at the end stays
    // %4.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::optional<std::string> query_value(const std::string& query, const std::string& key) {
  std::size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    auto eq = pair.find('=');
    // Splitting before decoding keeps an encoded %26 inside its value. The first match wins, and a
    // key without an equals sign is skipped.
    if (eq != std::string::npos && url_decode(pair.substr(0, eq)) == key)
      return url_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace ze::standin
