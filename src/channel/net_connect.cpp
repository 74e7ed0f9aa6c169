// Opening the relay connection: name resolution, TCP, TLS and the WebSocket
// upgrade under one time limit.

#include <boost/asio/redirect_error.hpp>

#include "channel/net_ws.h"

namespace ze {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void install_control_callback(RelayConnection::Impl& impl) {
  impl.ws.control_callback([impl = &impl](websocket::frame_type kind, beast::string_view) {
    if (!impl->control) return;
    switch (kind) {
      case websocket::frame_type::ping:
        impl->control(WsKind::ping);
        break;
      case websocket::frame_type::pong:
        impl->control(WsKind::pong);
        break;
      case websocket::frame_type::close:
        impl->control(WsKind::close);
        break;
    }
  });
}

void tune_websocket(WsStream& ws, std::size_t max_message) {
  ws.read_message_max(max_message);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Z-Elmora"); }));
}

// Over a connected socket: no-delay, TLS (when asked) and the upgrade.
// Returns the failing step's error text, empty on success.
asio::awaitable<std::string> open_layers(RelayConnection::Impl& impl, bool tls, std::string server_name,
                                         std::string host, std::string target, std::size_t max_message) {
  ByteStream& stream = impl.ws.next_layer();
  error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (tls) {
    stream.expect_host(server_name);
    co_await stream.async_handshake(false, std::chrono::milliseconds(0),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return net_error_text(ec);
  }
  tune_websocket(impl.ws, max_message);
  install_control_callback(impl);
  co_await impl.ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net_error_text(ec);
  co_return std::string();
}

// Shared between the connecting coroutine and its watchdog timer.
struct ConnectAttempt {
  explicit ConnectAttempt(asio::strand<asio::any_io_executor> s) : resolver(s), timer(s) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool timed_out = false;
  std::shared_ptr<RelayConnection::Impl> impl;
};

std::string host_header(const RelayUrl& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  bool default_port = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
  return default_port ? host : host + ":" + u.port;
}

// Runs on the connection's strand, so the watchdog and the steps never race.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_on_strand(
    asio::strand<asio::any_io_executor> strand, RelayUrl u, std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<ConnectAttempt>(strand);
  auto impl = std::make_shared<RelayConnection::Impl>(strand, ByteStream::client(strand, u.tls));
  attempt->impl = impl;
  ByteStream& stream = impl->ws.next_layer();

  // Watchdog: whatever step hangs, the socket is closed after the limit.
  attempt->timer.expires_after(limit);
  attempt->timer.async_wait([attempt](const error_code& ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    attempt->impl->ws.next_layer().close();
  });
  auto finish = [&](std::string error) -> Result<std::shared_ptr<RelayConnection>> {
    attempt->timer.cancel();
    if (attempt->timed_out) return fail("Zeitlimit beim Verbinden mit dem Relay ueberschritten");
    return fail(std::move(error));
  };

  error_code ec;
  auto endpoints =
      co_await attempt->resolver.async_resolve(u.host, u.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return finish(net_error_text(ec));
  if (endpoints.empty()) co_return finish("Name nicht aufloesbar");
  if (attempt->timed_out) co_return finish("");

  // Try the addresses in the resolver's order; keep the last error.
  std::string last_error = "Name nicht aufloesbar";
  bool connected = false;
  for (const auto& entry : endpoints) {
    if (attempt->timed_out) break;
    auto& sock = stream.socket();
    error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    co_await sock.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    last_error = net_error_text(ec);
  }
  if (!connected || attempt->timed_out) co_return finish(last_error);
  // Named texts: g++ 12 mishandles temporaries inside co_await expressions.
  std::string host = host_header(u);
  std::string failed = co_await open_layers(*impl, u.tls, u.host, host, u.target, kMaxRelayFrame);
  if (!failed.empty()) co_return finish(failed);
  attempt->timer.cancel();
  if (attempt->timed_out) co_return finish("");

  co_return std::make_shared<RelayConnection>(impl);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> open_websocket(tcp::socket socket, bool tls,
                                                                         std::string server_name,
                                                                         std::string host, std::string target,
                                                                         std::size_t max_message) {
  auto strand = asio::make_strand(socket.get_executor());
  auto impl = std::make_shared<RelayConnection::Impl>(strand, ByteStream::client(strand, tls));
  impl->ws.next_layer().socket() = std::move(socket);
  std::string failed = co_await open_layers(*impl, tls, server_name, host, target, max_message);
  if (!failed.empty()) co_return fail(std::move(failed));
  co_return std::make_shared<RelayConnection>(impl);
}

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(asio::any_io_executor ex,
                                                                        std::string url,
                                                                        std::chrono::milliseconds limit) {
  if (auto ok = check_insecure_relay(url); !ok) co_return fail(ok.error());
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return fail(parsed.error());
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, connect_on_strand(strand, *parsed, limit), asio::use_awaitable);
}

}  // namespace ze
