#include "channel/p2p.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <cstdlib>
#include <cstring>

#include "common/async_pop.h"
#include "common/hostport.h"
#include "common/random.h"

// g++ 12 misreads the coroutine frame's sized delete in Asio's recycling
// allocator as a mismatch once the receive loop is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

namespace ze {

namespace {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;

// Fragments sent back to back before a short pause, so one key frame does not
// overrun the receiver's socket buffer in one burst.
constexpr std::size_t fragments_per_burst = 64;
constexpr auto burst_pause = 300us;
constexpr int socket_buffer_bytes = 8 << 20;

const char* env(const char* name) {
  return std::getenv(name);
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = env(name);
  return v && *v ? std::string(v) : fallback;
}

std::string list_text(const std::vector<std::string>& items, bool quoted) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted ? "\"" + items[i] + "\"" : items[i];
  }
  return out + "]";
}

// Raises the socket buffers so one key frame sent in a burst is not dropped;
// the forced variant needs privileges, the plain one is capped by the system.
void widen_socket_buffers(udp::socket& socket) {
  int fd = socket.native_handle();
  int size = socket_buffer_bytes;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int forced = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
  }
}

struct TimedWait {
  bool done = false;
  bool timed_out = false;
};

enum class Received { datagram, timeout, error };

// Waits for one datagram for at most `timeout`. The caller runs on the
// socket's strand, so the timer and the receive never race on the socket.
asio::awaitable<Received> receive_for(udp::socket& socket, asio::mutable_buffer buffer, udp::endpoint& from,
                                      std::size_t& size, std::chrono::milliseconds timeout, error_code& ec) {
  auto state = std::make_shared<TimedWait>();
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([state, &socket](const error_code& e) {
    if (e || state->done) return;
    state->timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  ec = {};
  size = co_await socket.async_receive_from(buffer, from, asio::redirect_error(asio::use_awaitable, ec));
  state->done = true;
  timer.cancel();
  if (!ec) co_return Received::datagram;
  if (state->timed_out && ec == asio::error::operation_aborted) co_return Received::timeout;
  co_return Received::error;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::uint64_t millis_since(P2pClock::time_point origin) {
  auto d = P2pClock::now() - origin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// ------------------------------------------------------------ settings

bool direct_path_disabled() {
  const char* value = env("QX_NOP2P");
  if (value == nullptr) return false;
  // Set to any valid text, the empty text included; broken UTF-8 counts as unset.
  return is_valid_utf8(value);
}

std::vector<std::string> stun_servers() {
  return {env_or("QX_STUN1", "stun.l.google.com:19302"), env_or("QX_STUN2", "stun1.l.google.com:19302"),
          env_or("QX_STUN3", "stun.cloudflare.com:3478")};
}

std::string local_probe_address() {
  return env_or("QX_P2P_PROBE", "8.8.8.8:53");
}

Result<udp::endpoint> stun_mapped_address(ByteView answer) {
  auto mapped = stun_mapped_ipv4(answer);
  if (!mapped) return fail(mapped.error());
  return udp::endpoint(asio::ip::address_v4(mapped->address), mapped->port);
}

std::string no_ipv4_error(std::string_view server) {
  return fmt::format("keine IPv4 fuer {}", server);
}

// ------------------------------------------------------------ the link

P2pLink::P2pLink(asio::any_io_executor strand_, udp::socket socket_, DirectPath path,
                 std::shared_ptr<std::atomic<bool>> stop_, P2pLog log_)
    : strand(std::move(strand_)),
      socket(std::move(socket_)),
      stop(std::move(stop_)),
      stun_servers(ze::stun_servers()),
      log(std::move(log_)),
      path_(std::move(path)) {}

std::optional<udp::endpoint> P2pLink::direct_addr() const {
  auto a = with_path([](const DirectPath& p) { return p.direct_address(); });
  if (!a) return std::nullopt;
  return path_endpoint(*a);
}

std::vector<udp::endpoint> P2pLink::peer_candidates() const {
  auto list = with_path([](const DirectPath& p) { return p.peer_candidates(); });
  std::vector<udp::endpoint> out;
  for (const auto& a : list) out.push_back(path_endpoint(a));
  return out;
}

PathAddress path_address(const udp::endpoint& e) {
  PathAddress a;
  a.port = e.port();
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    auto v6 = e.address().to_v6();
    auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
    a.v6 = true;
    a.scope = static_cast<std::uint32_t>(v6.scope_id());
  }
  return a;
}

udp::endpoint path_endpoint(const PathAddress& a) {
  if (!a.v6) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.ip.begin(), a.ip.begin() + 4, b.begin());
    return udp::endpoint(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.begin(), a.ip.end(), b.begin());
  return udp::endpoint(asio::ip::address_v6(b, a.scope), a.port);
}

Result<std::shared_ptr<P2pLink>> open_p2p_socket(asio::any_io_executor executor, const Key32& session_key,
                                                 bool is_host, std::shared_ptr<std::atomic<bool>> stop,
                                                 P2pLog log) {
  if (direct_path_disabled()) return fail("per QX_NOP2P abgeschaltet");
  auto strand = asio::any_io_executor(asio::make_strand(executor));
  udp::socket socket(strand);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    return fail(ec.message());
  }
  widen_socket_buffers(socket);
  DirectPath path(session_key, is_host ? Role::Host : Role::Viewer, P2pClock::now());
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<P2pLink>(strand, std::move(socket), std::move(path), std::move(stop),
                                   std::move(log));
}

std::optional<asio::ip::address> local_interface_ip() {
  auto target = parse_host_port(local_probe_address());
  if (!target || target->port == 0) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(target->host, ec);
  if (ec) return std::nullopt;
  asio::io_context io;
  udp::socket probe(io);
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) probe.connect(udp::endpoint(address, target->port), ec);
  if (ec) return std::nullopt;
  auto local = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::optional<udp::endpoint> parse_endpoint(std::string_view text) {
  auto parsed = parse_host_port(text);
  if (!parsed) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(parsed->host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, parsed->port);
}

asio::awaitable<Result<udp::endpoint>> stun_query(udp::socket& socket, std::string server,
                                                  std::chrono::milliseconds deadline) {
  StunTransaction id{};
  if (auto ok = random_bytes(id); !ok) co_return fail(ok.error());
  auto request = stun_binding_request(id);

  auto where = parse_host_port(server);
  if (!where || where->port == 0) co_return fail(no_ipv4_error(server));
  error_code ec;
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(where->host, std::to_string(where->port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  std::optional<udp::endpoint> target;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  }
  if (!target) co_return fail(no_ipv4_error(server));

  co_await socket.async_send_to(asio::buffer(request), *target,
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  const auto until = P2pClock::now() + deadline;
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - P2pClock::now());
    if (left <= 0ms) co_return fail("keine Antwort");
    udp::endpoint from;
    std::size_t n = 0;
    auto got = co_await receive_for(socket, asio::buffer(buffer), from, n, left, ec);
    if (got == Received::timeout) co_return fail("deadline has elapsed");
    if (got == Received::error) co_return fail(ec.message());
    ByteView answer(buffer.data(), n);
    if (from != *target || !stun_answer_matches(answer, id)) continue;
    co_return stun_mapped_address(answer);
  }
}

asio::awaitable<std::vector<std::string>> gather_p2p_candidates(std::shared_ptr<P2pLink> link) {
  error_code ec;
  auto local = link->socket.local_endpoint(ec);
  unsigned short port = ec ? 0 : local.port();
  std::vector<std::string> list;
  if (auto ip = local_interface_ip()) list.push_back(endpoint_text(udp::endpoint(*ip, port)));
  for (const auto& server : link->stun_servers) {
    auto mapped = co_await stun_query(link->socket, server, link->stun_deadline);
    if (!mapped) {
      link->write_log(fmt::format("stun {}: {}", server, mapped.error()));
      continue;
    }
    auto text = endpoint_text(*mapped);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    break;
  }
  co_return list;
}

void add_peer_candidates(P2pLink& link, const std::vector<std::string>& texts) {
  std::vector<PathAddress> parsed;
  for (const auto& t : texts)
    if (auto e = parse_endpoint(t)) parsed.push_back(path_address(*e));
  auto kept = link.with_path([&](DirectPath& p) { return p.set_peer_candidates(parsed); });
  std::vector<std::string> shown;
  for (const auto& a : kept) shown.push_back(endpoint_text(path_endpoint(a)));
  link.write_log(fmt::format("p2p Kandidaten der Gegenstelle: {}", list_text(shown, false)));
}

asio::awaitable<FragmentSend> fragment_message(P2pLink& link, ByteView message) {
  auto job = link.with_path([&](DirectPath& p) { return p.begin_message(message); });
  if (!job) co_return FragmentSend::relay;
  const auto to = path_endpoint(job->to);
  // One packet buffer for all fragments: sealing allocates nothing per datagram.
  Bytes packet;
  for (std::size_t i = 0; i < job->count; ++i) {
    if (!link.with_path([&](DirectPath& p) { return p.seal_fragment(*job, i, message, packet); }))
      co_return FragmentSend::failed;
    error_code ec;
    co_await link.socket.async_send_to(asio::buffer(packet), to,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return FragmentSend::failed;
    if ((i + 1) % fragments_per_burst == 0 && i + 1 < job->count) {
      asio::steady_timer pause(co_await asio::this_coro::executor, burst_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  link.with_path([](DirectPath& p) { p.message_sent(); });
  co_return FragmentSend::sent;
}

// ------------------------------------------------------------ tasks

std::string host_path_status_text(bool up, std::uint32_t rtt_ms) {
  return up ? fmt::format("Verbunden - direkter Weg ({} ms)", rtt_ms)
            : std::string("Verbunden - ueber Relay");
}

asio::awaitable<void> start_p2p(std::shared_ptr<P2pLink> link,
                                std::function<void(SessionMessage)> send_message, PathStatusHook status,
                                ReceiveHooks hooks) {
  auto own = co_await gather_p2p_candidates(link);
  link->write_log(fmt::format("p2p eigene Kandidaten: {}", list_text(own, true)));
  if (send_message) send_message(msg::Candidates{own});
  asio::co_spawn(link->strand, p2p_path_task(link, std::move(status), std::move(hooks)), asio::detached);
}

namespace {

// Sends what the machine queued, then hands its events to the log and hooks
// outside the mutex.
asio::awaitable<void> flush_path(P2pLink& link, const PathStatusHook& status, const ReceiveHooks& hooks) {
  for (;;) {
    auto t = link.with_path([](DirectPath& p) { return p.poll_transmit(); });
    if (!t) break;
    error_code ec;
    co_await link.socket.async_send_to(asio::buffer(t->datagram), path_endpoint(t->to),
                                       asio::redirect_error(asio::use_awaitable, ec));
  }
  for (;;) {
    auto e = link.with_path([](DirectPath& p) { return p.poll_event(); });
    if (!e) break;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, path_event::PeerAnswers>) {
            link.write_log(
                fmt::format("p2p: Gegenstelle antwortet von {}", endpoint_text(path_endpoint(ev.from))));
          } else if constexpr (std::is_same_v<T, path_event::CameUp>) {
            link.write_log(fmt::format("p2p: direkter Weg steht ueber {} ({} ms)",
                                       endpoint_text(path_endpoint(ev.via)), ev.rtt_ms));
          } else if constexpr (std::is_same_v<T, path_event::Announced>) {
            if (status) status(true, ev.rtt_ms);
          } else if constexpr (std::is_same_v<T, path_event::Lost>) {
            if (status) status(false, 0);
            link.write_log("p2p: direkte Verbindung verloren");
          } else if constexpr (std::is_same_v<T, path_event::Message>) {
            if (hooks.on_message) hooks.on_message(std::move(ev.bytes));
          } else if constexpr (std::is_same_v<T, path_event::Loss>) {
            if (hooks.on_loss) hooks.on_loss(ev.dropped);
          }
        },
        *e);
  }
}

}  // namespace

asio::awaitable<void> p2p_path_task(std::shared_ptr<P2pLink> link, PathStatusHook status,
                                    ReceiveHooks hooks) {
  link->with_path([](DirectPath& p) { p.start(P2pClock::now()); });
  std::vector<std::uint8_t> buffer(65536);
  while (!link->stopped()) {
    co_await flush_path(*link, status, hooks);
    auto now = P2pClock::now();
    const auto due = link->with_path([](DirectPath& p) { return p.next_timeout(); });
    if (due <= now) {
      link->with_path([&](DirectPath& p) { p.handle_timeout(now); });
      continue;
    }
    udp::endpoint from;
    std::size_t n = 0;
    error_code ec;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    auto got = co_await receive_for(link->socket, asio::buffer(buffer), from, n, wait, ec);
    if (got == Received::datagram) {
      now = P2pClock::now();
      link->with_path(
          [&](DirectPath& p) { p.handle_receive(now, path_address(from), ByteView(buffer.data(), n)); });
    } else if (got == Received::error) {
      if (!link->socket.is_open()) break;
      co_await sleep_for(10ms);  // a lasting error must not spin
    }
  }
}

asio::awaitable<void> p2p_send_task(std::shared_ptr<AsyncQueue<Bytes>> outgoing,
                                    std::shared_ptr<RecordCipher> cipher,
                                    std::function<bool(Bytes)> relay_push, std::shared_ptr<P2pLink> link) {
  for (;;) {
    auto message = co_await async_pop(*outgoing);
    if (!message) co_return;
    if (link && takes_direct_path(*message) && link->up()) {
      // The link's socket belongs to its strand: send from there.
      auto sent =
          co_await asio::co_spawn(link->strand, fragment_message(*link, *message), asio::use_awaitable);
      if (sent == FragmentSend::sent) continue;
    }
    std::lock_guard lock(cipher->mutex);
    auto record = seal_record(*cipher, *message);
    if (!record || !relay_push(std::move(*record))) co_return;
  }
}

// ------------------------------------------------------------ NAT test

asio::awaitable<std::string> check_nat_behaviour(std::vector<std::string> servers) {
  std::string report;
  if (auto ip = local_interface_ip())
    report += fmt::format("lokale Adresse: {}\n", ip->to_string());
  else
    report += "lokale Adresse: unbekannt\n";
  udp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    report += fmt::format("kein UDP-Socket: {}\n", ec.message());
    co_return report;
  }
  auto local = socket.local_endpoint(ec);
  report += fmt::format("UDP-Port: {}\n", ec ? 0 : local.port());

  bool any = false;
  for (const auto& server : servers) {
    auto started = P2pClock::now();
    auto mapped = co_await stun_query(socket, server);
    if (mapped) {
      any = true;
      report += fmt::format("{:<28} -> oeffentlich {} ({} ms)\n", server, endpoint_text(*mapped),
                            millis_since(started));
    } else {
      report += fmt::format("{:<28} -> {}\n", server, mapped.error());
    }
  }
  if (!any) {
    report += "kein STUN erreichbar - direkter Weg nicht ermittelbar\n";
    co_return report;
  }
  std::vector<std::string> seen;
  for (const auto& server : servers) {
    auto mapped = co_await stun_query(socket, server);
    if (!mapped) continue;
    auto text = endpoint_text(*mapped);
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(text);
  }
  if (seen.size() == 1)
    report += "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich\n";
  else
    report += fmt::format("NAT-Verhalten: symmetrisch ({}) - direkter Weg unwahrscheinlich, Relay bleibt\n",
                          list_text(seen, false));
  co_return report;
}

std::string run_nat_test() {
  try {
    asio::io_context io(1);
    std::string report;
    asio::co_spawn(io, check_nat_behaviour(stun_servers()), [&report](std::exception_ptr e, std::string r) {
      report = e ? std::string("keine Laufzeitumgebung: Abbruch\n") : std::move(r);
    });
    io.run();
    return report;
  } catch (const std::exception& e) {
    return fmt::format("keine Laufzeitumgebung: {}\n", e.what());
  }
}

}  // namespace ze
