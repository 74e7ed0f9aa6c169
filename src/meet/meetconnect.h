#pragma once
// Opening the signalling WebSocket of a meeting: the address rules, the
// public-first order of the resolved addresses, two connection passes with a
// time limit per address, then TLS and the upgrade. Included by the
// signalling session and its tests only (it brings Asio).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/net.h"
#include "common/asio.h"
#include "common/result.h"
#include "meet/meetsig.h"

namespace ze {

// The WebSocket address of the meeting server's signalling from its base
// address ("https://h/" -> "wss://h/ws", "http://h:1" -> "ws://h:1/ws",
// anything else -> "wss://" + base + "/ws").
std::string signaling_ws_address(std::string_view base);

struct WsAddress {
  bool tls = true;
  std::string host;  // as written, IPv6 brackets included
  std::uint16_t port = 443;
  std::string target = "/";  // path and query
};

std::string address_without_scheme_error(std::string_view address);
// Scheme, host and port of a ws:// or wss:// address; fails with
// address_without_scheme_error for any other beginning.
Result<WsAddress> split_ws_address(std::string_view address);
// The host as the resolver and the TLS server name want it: "[::1]" -> "::1".
std::string bare_host(std::string_view host);

// Public IPv4 first, then IPv6 and the private and loopback IPv4 ranges;
// stable within each group.
std::vector<asio::ip::tcp::endpoint> sort_addresses_public_first(
    std::vector<asio::ip::tcp::endpoint> addresses);
// "1.2.3.4:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// Two passes over the addresses in order; the first connection wins. Fails
// with "keine Verbindung zu HOST (LAST FAILURE)".
asio::awaitable<Result<asio::ip::tcp::socket>> connect_two_passes(
    asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> addresses, std::string host,
    ConnectTiming timing);

// Whether a meeting password may go over a plain ws:// connection to this
// peer: only to loopback, or anywhere with QX_ALLOW_INSECURE_RELAY=1.
bool plain_password_allowed(const asio::ip::address& peer);
std::string plain_password_refused_error(std::string_view host);

// Largest signalling message accepted from the server.
inline constexpr std::size_t kMaxSignalingMessage = 1u << 20;

// The whole set-up; `sends_password` refuses plain ws:// to a peer that
// plain_password_allowed rejects.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> open_signaling_connection(asio::any_io_executor ex,
                                                                                    std::string address,
                                                                                    bool sends_password,
                                                                                    ConnectTiming timing);

}  // namespace ze
