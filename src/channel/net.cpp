#include "channel/net.h"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/async_pop.h"

namespace ze {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Large enough for the biggest sealed record a session sends.
constexpr std::size_t kMaxMessageBytes = 64u << 20;

Status relay_send(const RelaySender& sender, WsMessage msg) {
  if (!sender || !sender->push(std::move(msg))) return fail(std::string(kChannelClosed));
  return {};
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  RelayUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    out.tls = false;
    rest = url.substr(5);
  } else {
    return fail("URL scheme not supported");
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("URL with user info not supported");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("empty host");
  if (authority.ends_with(':')) return fail("invalid port number");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      return fail("invalid port number");
  }
  out.host = host;
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  if (target.starts_with('#')) target = {};
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

Status check_insecure_relay(std::string_view url) {
  if (url.size() > 4 && url.starts_with("ws://")) {
    const char* allow = std::getenv("QX_ALLOW_INSECURE_RELAY");
    if (!allow || std::string_view(allow) != "1")
      return fail("relay " + std::string(url) +
                  " is plain ws:// -- use wss:// or set QX_ALLOW_INSECURE_RELAY=1");
  }
  return {};
}

using TcpWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct RelayConnection::Impl {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<TcpWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;
  std::function<void(WsKind)> control;

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }
  beast::tcp_stream& lowest() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }
};

RelayConnection::RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConnection::~RelayConnection() = default;

asio::strand<asio::any_io_executor> RelayConnection::strand() const {
  return impl_->strand;
}

void RelayConnection::on_control(std::function<void(WsKind)> callback) {
  impl_->control = std::move(callback);
}

namespace {

bool is_quiet_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream || ec == asio::error::eof;
}

template <class Ws>
void install_control_callback(Ws& ws, RelayConnection::Impl* impl) {
  ws.control_callback([impl](websocket::frame_type kind, beast::string_view) {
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

template <class Ws>
asio::awaitable<RelayRead> read_one(Ws& ws, beast::flat_buffer& buffer) {
  beast::error_code ec;
  buffer.clear();
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  RelayRead out;
  if (ec) {
    if (!is_quiet_end(ec)) out.error = ec.message();
    co_return out;
  }
  auto data = buffer.cdata();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  out.message = WsMessage{ws.got_text() ? WsKind::text : WsKind::binary, Bytes(p, p + data.size())};
  co_return out;
}

template <class Ws>
asio::awaitable<Status> write_one(Ws& ws, const WsMessage& msg) {
  beast::error_code ec;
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
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

ssl::context& tls_client_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, else the system's web roots.
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    c.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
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

template <class Ws>
void tune_websocket(Ws& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Z-Elmora"); }));
}

template <class Ws>
asio::awaitable<beast::error_code> upgrade_ws(Ws& ws, std::string host, std::string target,
                                              RelayConnection::Impl* impl) {
  tune_websocket(ws);
  install_control_callback(ws, impl);
  beast::error_code ec;
  co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

asio::awaitable<RelayRead> RelayConnection::read() {
  auto* impl = impl_.get();
  if (impl->secure) co_return co_await read_one(*impl->secure, impl->buffer);
  co_return co_await read_one(*impl->plain, impl->buffer);
}

asio::awaitable<Status> RelayConnection::write(const WsMessage& msg) {
  auto* impl = impl_.get();
  if (impl->secure) co_return co_await write_one(*impl->secure, msg);
  co_return co_await write_one(*impl->plain, msg);
}

asio::awaitable<void> RelayConnection::close() {
  co_await write(WsMessage{WsKind::close, {}});
  abort();
}

void RelayConnection::abort() {
  beast::error_code ec;
  impl_->lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->lowest().socket().close(ec);
}

namespace {

// Runs on the connection's strand, so the watchdog and the steps never race.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_on_strand(
    asio::strand<asio::any_io_executor> strand, RelayUrl u, std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<ConnectAttempt>(strand);
  auto impl = std::make_shared<RelayConnection::Impl>(strand);
  if (u.tls)
    impl->secure = std::make_unique<TlsWs>(beast::tcp_stream(strand), tls_client_context());
  else
    impl->plain = std::make_unique<TcpWs>(beast::tcp_stream(strand));
  attempt->impl = impl;

  // Watchdog: whatever step hangs, the socket is closed after the limit.
  attempt->timer.expires_after(limit);
  attempt->timer.async_wait([attempt](const beast::error_code& ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    beast::error_code ignored;
    attempt->impl->lowest().socket().close(ignored);
  });
  auto finish = [&](std::string error) -> Result<std::shared_ptr<RelayConnection>> {
    attempt->timer.cancel();
    if (attempt->timed_out) return fail("Zeitlimit beim Verbinden mit dem Relay ueberschritten");
    return fail(std::move(error));
  };

  beast::error_code ec;
  auto endpoints =
      co_await attempt->resolver.async_resolve(u.host, u.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return finish(ec.message());
  if (endpoints.empty()) co_return finish("could not resolve to any address");
  if (attempt->timed_out) co_return finish("");

  // Try the addresses in the resolver's order; keep the last error.
  std::string last_error = "could not resolve to any address";
  bool connected = false;
  for (const auto& entry : endpoints) {
    if (attempt->timed_out) break;
    auto& sock = impl->lowest().socket();
    beast::error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    co_await sock.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    last_error = ec.message();
  }
  if (!connected || attempt->timed_out) co_return finish(last_error);
  beast::error_code nodelay_ec;
  impl->lowest().socket().set_option(tcp::no_delay(true), nodelay_ec);

  if (impl->secure) {
    auto& tls = impl->secure->next_layer();
    if (!is_ip_literal(u.host)) SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return finish(ec.message());
  }

  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  std::string host = host_header(u);
  if (impl->secure)
    ec = co_await upgrade_ws(*impl->secure, host, u.target, impl.get());
  else
    ec = co_await upgrade_ws(*impl->plain, host, u.target, impl.get());
  if (ec) co_return finish(ec.message());
  attempt->timer.cancel();
  if (attempt->timed_out) co_return finish("");

  co_return std::make_shared<RelayConnection>(impl);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(asio::any_io_executor ex,
                                                                        std::string url,
                                                                        std::chrono::milliseconds limit) {
  if (auto ok = check_insecure_relay(url); !ok) co_return fail(ok.error());
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return fail(parsed.error());
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, connect_on_strand(strand, *parsed, limit), asio::use_awaitable);
}

asio::awaitable<void> relay_forwarder(std::shared_ptr<RelayConnection> conn, RelaySender queue) {
  for (;;) {
    auto msg = co_await async_pop(*queue);
    if (!msg) break;
    if (auto ok = co_await conn->write(*msg); !ok) {
      queue->close();
      co_return;
    }
  }
  // Everything queued has been written (a viewer's bye included); the relay
  // treats the end of the connection like a close, so no close handshake
  // that a silent relay could stall.
  conn->abort();
}

std::string host_register_message(std::string_view secret, std::string_view name) {
  return "{\"t\":\"host_register\",\"secret\":\"" + std::string(secret) + "\",\"name\":\"" +
         std::string(name) + "\"}";
}

Status seal_and_queue(RecordCipher& cipher, const RelaySender& relay, ByteView plaintext) {
  std::lock_guard lock(cipher.mutex);
  auto sealed = seal_record(cipher, plaintext);
  if (!sealed) return fail(sealed.error());
  return relay_send(relay, WsMessage::binary(std::move(*sealed)));
}

std::string connect_message(std::string_view entered_id) {
  std::string digits;
  for (char c : entered_id)
    if (c >= '0' && c <= '9') digits += c;
  return "{\"t\":\"connect\",\"id\":\"" + digits + "\"}";
}

std::string bye_message() {
  return "{\"t\":\"bye\"}";
}

RelayMessage parse_relay_message(std::string_view text) {
  RelayMessage out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return out;
  out.t = t->get<std::string>();
  if (auto id = j.find("id"); id != j.end() && id->is_string()) out.id = id->get<std::string>();
  auto msg = j.find("msg");
  out.msg = (msg != j.end() && msg->is_string()) ? msg->get<std::string>() : "?";
  return out;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

std::string viewer_relay_error_text(std::string_view msg) {
  if (msg == "busy") return "Host hat bereits eine Sitzung";
  if (msg == "offline") return "ID ist nicht online";
  return std::string(msg);
}

}  // namespace ze
