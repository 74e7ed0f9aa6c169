#pragma once
// The direct UDP path of one session beside the relay: the socket with its
// datagram cipher, candidates found through the outgoing interface and STUN,
// ping/pong/fragment datagrams with reassembly, and the tasks that find, keep
// and use the path. Host and viewer run the same code; what differs comes in
// as hooks, so this module needs nothing above the channel.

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
#include <unordered_map>
#include <vector>

#include "channel/codec.h"
#include "channel/crypto.h"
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

// Intervals of the path tasks. Tests shorten them; sessions use the defaults.
struct P2pTimings {
  std::chrono::milliseconds search_interval{250};
  std::chrono::milliseconds up_interval{1000};
  std::chrono::milliseconds lost_after{3000};  // silence longer than this loses the path
  std::chrono::milliseconds receive_wait{500};
  std::chrono::milliseconds partial_max_age{400};
  std::chrono::milliseconds stun_deadline{1200};
};

// The same, as a socket address.
Result<udp::endpoint> stun_mapped_address(ByteView answer);
// Peer candidates taken in at most.
inline constexpr std::size_t max_peer_candidates = 8;

std::string no_ipv4_error(std::string_view server);

// ------------------------------------------------------------ the link

using P2pLog = std::function<void(const std::string&)>;

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

struct P2pLink {
  P2pLink(asio::any_io_executor strand, udp::socket socket, std::shared_ptr<DatagramCipher> cipher,
          bool is_host, std::shared_ptr<std::atomic<bool>> stop, P2pLog log);

  // Every task of the link runs on this strand; the socket lives on it.
  asio::any_io_executor strand;
  udp::socket socket;
  std::shared_ptr<DatagramCipher> cipher;
  bool is_host;
  std::atomic<bool> up{false};
  std::shared_ptr<std::atomic<bool>> stop;
  Guarded<std::optional<udp::endpoint>> direct_addr;
  Guarded<std::vector<udp::endpoint>> peer_candidates;
  Guarded<P2pClock::time_point> last_heard;
  std::atomic<std::uint32_t> rtt_ms{0};
  std::atomic<std::uint32_t> next_message_id{0};
  std::atomic<std::uint64_t> udp_messages_sent{0};
  std::atomic<std::uint64_t> udp_bytes_sent{0};
  std::atomic<std::uint64_t> lost_messages{0};
  P2pTimings timings;
  std::vector<std::string> stun_servers;
  P2pLog log;  // one capture.log line

  bool stopped() const { return stop && stop->load(); }
  void write_log(const std::string& line) const {
    if (log) log(line);
  }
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

asio::awaitable<void> send_p2p_control(P2pLink& link, udp::endpoint to, DatagramKind kind,
                                       std::uint64_t value);

enum class FragmentSend { sent, too_large, failed };
asio::awaitable<FragmentSend> fragment_message(P2pLink& link, udp::endpoint to, ByteView message);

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
// `send_message`, then starts the ping and receive tasks on the link's strand.
asio::awaitable<void> start_p2p(std::shared_ptr<P2pLink> link,
                                std::function<void(SessionMessage)> send_message, PathStatusHook status,
                                ReceiveHooks hooks);

asio::awaitable<void> p2p_ping_task(std::shared_ptr<P2pLink> link, PathStatusHook status);
asio::awaitable<void> p2p_receive_task(std::shared_ptr<P2pLink> link, ReceiveHooks hooks);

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
