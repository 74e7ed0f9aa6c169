#include "channel/net.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "channel/net_ws.h"
#include "common/async_pop.h"
#include "common/hostport.h"

namespace ze {

std::string net_error_text(const error_code& ec) {
  namespace error = asio::error;
  if (ec == error::connection_refused) return "Verbindung abgelehnt";
  if (ec == error::timed_out || ec == boost::beast::error::timeout)
    return "Zeitueberschreitung der Verbindung";
  if (ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
      ec == error::connection_aborted || ec == error::operation_aborted || ec == error::not_connected ||
      ec == boost::beast::http::error::end_of_stream || ec == boost::beast::websocket::error::closed ||
      ec == asio::ssl::error::stream_truncated)
    return "Verbindung getrennt";
  if (ec == error::host_not_found || ec == error::host_not_found_try_again || ec == error::no_data ||
      ec == error::no_recovery)
    return "Name nicht aufloesbar";
  if (ec == error::network_unreachable || ec == error::host_unreachable || ec == error::network_down)
    return "Netz nicht erreichbar";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return "TLS-Fehler: Zertifikat nicht vertrauenswuerdig";
    return fmt::format("TLS-Fehler ({})", ec.value());
  }
  if (ec.category() == make_error_code(boost::beast::websocket::error::closed).category() ||
      ec.category() == make_error_code(boost::beast::http::error::end_of_stream).category())
    return fmt::format("Gegenstelle spricht kein WebSocket ({})", ec.value());
  return fmt::format("Netzwerkfehler ({})", ec.value());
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
  auto hp = parse_host_port(authority, out.tls ? 443 : 80);
  if (!hp) return fail(hp.error());
  if (hp->port == 0) return fail("invalid port number");
  out.host = std::move(hp->host);
  out.port = std::to_string(hp->port);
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

RelayConnection::RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayConnection::~RelayConnection() = default;

asio::strand<asio::any_io_executor> RelayConnection::strand() const {
  return impl_->strand;
}

void RelayConnection::on_control(std::function<void(WsKind)> callback) {
  impl_->control = std::move(callback);
}

void RelayConnection::abort() {
  error_code ec;
  auto& socket = impl_->ws.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

int RelayConnection::detach_socket() {
  auto& stream = impl_->ws.next_layer();
  int copy = ::dup(stream.socket().native_handle());
  stream.close();
  return copy;
}

asio::awaitable<void> relay_forwarder(std::shared_ptr<RelayConnection> conn, RelaySender queue) {
  for (;;) {
    auto msg = co_await async_pop(queue->items());
    if (!msg) break;
    if (queue->overflowed()) {
      // The link did not drain: nothing more is written, the rest is dropped.
      queue->written(*msg);
      while (auto rest = queue->items().try_pop()) queue->written(*rest);
      conn->abort();
      co_return;
    }
    auto ok = co_await conn->write(*msg);
    queue->written(*msg);
    if (!ok) {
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

asio::any_io_executor blocking_executor() {
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

std::string viewer_relay_error_text(std::string_view msg) {
  if (msg == "busy") return "Host hat bereits eine Sitzung";
  if (msg == "offline") return "ID ist nicht online";
  return std::string(msg);
}

}  // namespace ze
