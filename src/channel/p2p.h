#pragma once
// The direct UDP path of one session beside the relay, the socket side: the
// socket, candidates found through the outgoing interface and STUN, and the
// tasks that drive the path's state machine (channel/p2ppath.h) and send
// pictures on it. Host and viewer run the same code; what differs comes in as
// hooks, so this module needs nothing above the channel.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/codec.h"
#include "channel/crypto.h"
#include "channel/p2ppath.h"
#include "channel/p2pwire.h"
#include "common/asio.h"
#include "common/queue.h"
#include "common/result.h"

namespace ze {

using udp = asio::ip::udp;

// ------------------------------------------------------------ settings

// QX_NOP2P set to any valid text (the empty text too) turns the direct path off.
bool direct_path_disabled();
// The three STUN servers, tried in this order ("host:port"); QX_STUN1..3
// replace them one by one.
std::vector<std::string> stun_servers();
// Where local_interface_ip pretends to send to find the outgoing interface
// ("ip:port", QX_P2P_PROBE). No packet is sent.
std::string local_probe_address();

// The mapped address of a STUN answer (stun_mapped_ipv4) as a socket address.
Result<udp::endpoint> stun_mapped_address(ByteView answer);
std::string no_ipv4_error(std::string_view server);

// ------------------------------------------------------------ the link

using P2pLog = std::function<void(const std::string&)>;

// The socket side of the path: the socket, its strand and the state
// machine behind a mutex, so the session's threads may read it and hand in
// candidates while the path task drives it.
struct P2pLink {
  P2pLink(asio::any_io_executor strand, udp::socket socket, DirectPath path,
          std::shared_ptr<std::atomic<bool>> stop, P2pLog log);

  // Every task of the link runs on this strand; the socket lives on it.
  asio::any_io_executor strand;
  udp::socket socket;
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<std::string> stun_servers;
  std::chrono::milliseconds stun_deadline{1200};
  P2pLog log;  // one capture.log line

  // Runs `f` on the state machine under its mutex; never across a wait.
  template <class F>
  auto with_path(F f) {
    std::lock_guard lock(mutex_);
    return f(path_);
  }
  template <class F>
  auto with_path(F f) const {
    std::lock_guard lock(mutex_);
    return f(path_);
  }
  bool up() const {
    return with_path([](const DirectPath& p) { return p.up(); });
  }
  std::optional<udp::endpoint> direct_addr() const;
  std::vector<udp::endpoint> peer_candidates() const;
  PathCounters counters() const {
    return with_path([](const DirectPath& p) { return p.counters(); });
  }

  bool stopped() const { return stop && stop->load(); }
  void write_log(const std::string& line) const {
    if (log) log(line);
  }

 private:
  mutable std::mutex mutex_;
  DirectPath path_;
};

// Fails with "per QX_NOP2P abgeschaltet" when QX_NOP2P is set (even empty),
// else with the system error of the socket.
Result<std::shared_ptr<P2pLink>> open_p2p_socket(asio::any_io_executor executor, const Key32& session_key,
                                                 bool is_host, std::shared_ptr<std::atomic<bool>> stop,
                                                 P2pLog log = {});

std::optional<asio::ip::address> local_interface_ip();

asio::awaitable<Result<udp::endpoint>> stun_query(
    udp::socket& socket, std::string server,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(1200));

asio::awaitable<std::vector<std::string>> gather_p2p_candidates(std::shared_ptr<P2pLink> link);
void add_peer_candidates(P2pLink& link, const std::vector<std::string>& texts);

// "ip:port", IPv6 in brackets.
std::string endpoint_text(const udp::endpoint& e);
std::optional<udp::endpoint> parse_endpoint(std::string_view text);

// Conversions between socket addresses and the state machine's.
PathAddress path_address(const udp::endpoint& e);
udp::endpoint path_endpoint(const PathAddress& a);

// Sends `message` as fragments when the path takes it (an H.264 picture while
// the path is up); `relay` when it does not, `failed` when a send failed after
// some fragments left. Runs on the link's strand.
enum class FragmentSend { sent, relay, failed };
asio::awaitable<FragmentSend> fragment_message(P2pLink& link, ByteView message);

// ------------------------------------------------------------ tasks

// The side's reaction to the path coming up or being lost.
using PathStatusHook = std::function<void(bool up, std::uint32_t rtt_ms)>;

struct ReceiveHooks {
  // A reassembled message (viewer: the picture path). Host: leave empty.
  std::function<void(Bytes)> on_message;
  // Partial messages were dropped (viewer: ask for a key frame once).
  std::function<void(std::size_t dropped)> on_loss;
};

// The host's session status text for the path.
std::string host_path_status_text(bool up, std::uint32_t rtt_ms);

// Gathers the own candidates, logs them, hands a Candidates message to
// `send_message`, then starts p2p_path_task on the link's strand.
asio::awaitable<void> start_p2p(std::shared_ptr<P2pLink> link,
                                std::function<void(SessionMessage)> send_message, PathStatusHook status,
                                ReceiveHooks hooks);

// Drives the link's state machine until the stop flag is set: receives with
// the machine's next timeout, sends what it hands out and turns its events
// into log lines and hook calls. Notices the stop flag within 500 ms.
asio::awaitable<void> p2p_path_task(std::shared_ptr<P2pLink> link, PathStatusHook status, ReceiveHooks hooks);

// The host's sender: H264Frame messages over the direct path while it is up,
// everything else sealed under the record cipher's mutex and handed to
// `relay_push` before the mutex is released. `relay_push` returns false when
// the relay channel is closed, which ends the task.
asio::awaitable<void> p2p_send_task(std::shared_ptr<AsyncQueue<Bytes>> outgoing,
                                    std::shared_ptr<RecordCipher> cipher,
                                    std::function<bool(Bytes)> relay_push, std::shared_ptr<P2pLink> link);

// ------------------------------------------------------------ NAT test

// The NAT behaviour report on a runtime of its own.
std::string run_nat_test();
asio::awaitable<std::string> check_nat_behaviour(std::vector<std::string> servers);

}  // namespace ze
