#include "meet/meetconnect.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <cstdlib>

// g++ 12 misreads the coroutine frame's sized delete in Asio's recycling
// allocator as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ze {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string signaling_ws_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.starts_with("https://")) return fmt::format("wss://{}/ws", base.substr(8));
  if (base.starts_with("http://")) return fmt::format("ws://{}/ws", base.substr(7));
  return fmt::format("wss://{}/ws", base);
}

std::string address_without_scheme_error(std::string_view address) {
  return fmt::format("Adresse ohne Schema: {}", address);
}

Result<WsAddress> split_ws_address(std::string_view address) {
  WsAddress out;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    out.tls = true;
    out.port = 443;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    out.tls = false;
    out.port = 80;
    rest = address.substr(5);
  } else {
    return fail(address_without_scheme_error(address));
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(rest.substr(slash));
  out.host = std::string(authority);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view digits = authority.substr(colon + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return out;
  out.host = std::string(authority.substr(0, colon));
  // No digits, or a number past 65535, gives 443 whatever the scheme.
  unsigned long port = 0;
  bool too_big = digits.empty() || digits.size() > 5;
  if (!too_big) port = std::stoul(std::string(digits));
  out.port = (too_big || port > 65535) ? 443 : static_cast<std::uint16_t>(port);
  return out;
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

namespace {

bool is_public_ipv4(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

}  // namespace

std::vector<tcp::endpoint> sort_addresses_public_first(std::vector<tcp::endpoint> addresses) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const tcp::endpoint& e) { return is_public_ipv4(e.address()); });
  return addresses;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

namespace {

// One connection attempt and its watchdog; shared so a late timer never
// touches a socket that has moved on.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool done = false;
  bool timed_out = false;
};

asio::awaitable<Result<tcp::socket>> try_address(asio::any_io_executor ex, tcp::endpoint endpoint,
                                                 std::chrono::milliseconds limit) {
  auto attempt = std::make_shared<Attempt>(ex);
  attempt->timer.expires_after(limit);
  attempt->timer.async_wait([attempt](const error_code& ec) {
    if (ec || attempt->done) return;
    attempt->timed_out = true;
    error_code ignored;
    attempt->socket.close(ignored);
  });
  error_code ec;
  co_await attempt->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  attempt->done = true;
  attempt->timer.cancel();
  if (attempt->timed_out) co_return fail(fmt::format("{} : keine Antwort", endpoint_text(endpoint)));
  if (ec) co_return fail(fmt::format("{} : {}", endpoint_text(endpoint), ec.message()));
  co_return std::move(attempt->socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_two_passes(asio::any_io_executor ex,
                                                        std::vector<tcp::endpoint> addresses,
                                                        std::string host, ConnectTiming timing) {
  std::string last_failure;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      asio::steady_timer pause(ex, timing.pause);
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    for (const auto& endpoint : addresses) {
      auto socket = co_await try_address(ex, endpoint, timing.per_address);
      if (socket) co_return std::move(*socket);
      last_failure = socket.error();
    }
  }
  co_return fail(fmt::format("keine Verbindung zu {} ({})", host, last_failure));
}

bool plain_password_allowed(const asio::ip::address& peer) {
  if (peer.is_loopback()) return true;
  if (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback())
    return true;
  const char* allow = std::getenv("QX_ALLOW_INSECURE_RELAY");
  return allow && std::string_view(allow) == "1";
}

std::string plain_password_refused_error(std::string_view host) {
  return fmt::format(
      "Meeting-Passwort wird nicht unverschluesselt (ws://) an {} gesendet - wss:// verwenden oder "
      "QX_ALLOW_INSECURE_RELAY=1 setzen",
      host);
}

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> open_signaling_connection(asio::any_io_executor ex,
                                                                                    std::string address,
                                                                                    bool sends_password,
                                                                                    ConnectTiming timing) {
  auto parsed = split_ws_address(address);
  if (!parsed) co_return fail(parsed.error());
  const WsAddress& a = *parsed;
  // Brackets belong to the address text only, not to the resolver.
  std::string name = bare_host(a.host);
  std::string port = std::to_string(a.port);

  tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(name, port, tcp::resolver::flags(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  if (endpoints.empty()) co_return fail(fmt::format("Name {} liefert keine Adresse", a.host));
  if (endpoints.size() > 1) endpoints = sort_addresses_public_first(std::move(endpoints));

  auto socket = co_await connect_two_passes(ex, std::move(endpoints), a.host, timing);
  if (!socket) co_return fail(socket.error());
  if (!a.tls && sends_password && !plain_password_allowed(socket->remote_endpoint(ec).address()))
    co_return fail(plain_password_refused_error(a.host));

  bool default_port = a.port == (a.tls ? 443 : 80);
  std::string host_header = default_port ? a.host : fmt::format("{}:{}", a.host, a.port);
  auto conn =
      co_await open_websocket(std::move(*socket), a.tls, name, host_header, a.target, kMaxSignalingMessage);
  // Every signalling message is text; SDP offers run to many kilobytes.
  if (conn) (*conn)->set_text_limit(kMaxSignalingMessage);
  co_return conn;
}

}  // namespace ze
