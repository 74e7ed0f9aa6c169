#pragma once
// The direct path of one session side as a state machine without sockets,
// timers or threads: probing the peer's candidates, answering pings, taking
// the path up on a pong and down after silence, the round-trip time,
// reassembly of fragmented messages and the choice of which outgoing message
// may take the path. The caller passes the time and every received datagram
// in and takes out the datagrams to send and what happened; it owns the
// socket and the timer. No Asio here, so it can be fuzzed and driven by a
// manual clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "channel/crypto.h"
#include "channel/p2pwire.h"
#include "common/clock.h"

namespace ze {

// A UDP address as the path sees it; the caller converts to and from its
// socket addresses.
struct PathAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
  std::uint32_t scope = 0;  // IPv6 scope id
  bool operator==(const PathAddress&) const = default;
};

PathAddress ipv4_path_address(std::uint32_t ip, std::uint16_t port);  // ip in host order

// Peer candidates taken in at most.
inline constexpr std::size_t max_peer_candidates = 8;

// Intervals of the path. Tests shorten them; sessions use the defaults.
struct PathTimings {
  std::chrono::milliseconds search_interval{250};  // pings to every candidate while not up
  std::chrono::milliseconds up_interval{1000};     // pings to the direct address once up
  std::chrono::milliseconds lost_after{3000};      // silence longer than this loses the path
  std::chrono::milliseconds receive_wait{500};     // quiet time after which partial messages expire
  std::chrono::milliseconds partial_max_age{400};
};

// One sealed datagram to send.
struct PathTransmit {
  PathAddress to;
  Bytes datagram;
};

namespace path_event {
struct PeerAnswers {  // the first ping from an address while none was chosen
  PathAddress from;
};
struct CameUp {  // the first pong: the path answers
  PathAddress via;
  std::uint64_t rtt_ms;
};
struct Announced {  // once per up period, at the first ping round that begins with the path up
  std::uint32_t rtt_ms;
};
struct Lost {};  // the path was up and fell silent
struct Message {
  Bytes bytes;
};
struct Loss {  // partial messages given up (superseded or expired)
  std::size_t dropped;
};
}  // namespace path_event

using PathEvent = std::variant<path_event::PeerAnswers, path_event::CameUp, path_event::Announced,
                               path_event::Lost, path_event::Message, path_event::Loss>;

struct PathCounters {
  std::uint64_t udp_messages_sent = 0;  // messages whose fragments all went out
  std::uint64_t udp_bytes_sent = 0;     // sealed bytes of those fragments
  std::uint64_t lost_messages = 0;      // partial messages dropped
};

// One message on its way out as fragments.
struct FragmentJob {
  PathAddress to;
  std::uint32_t id = 0;
  std::uint16_t count = 0;
};

// Whether a session message may go on the path at all: only H.264 pictures.
bool takes_direct_path(ByteView message);

class DirectPath {
 public:
  DirectPath(const Key32& session_key, Role role, SteadyTime now, PathTimings timings = {});

  // The path starts probing at `now`; before that it sends nothing and
  // ignores datagrams (the socket still serves the candidate search).
  void start(SteadyTime now);
  // Replaces the peer's candidates: port 0 dropped, the first
  // max_peer_candidates kept and returned.
  std::vector<PathAddress> set_peer_candidates(const std::vector<PathAddress>& candidates);

  void handle_receive(SteadyTime now, const PathAddress& from, ByteView datagram);
  void handle_timeout(SteadyTime now);
  // When handle_timeout wants to run next; never before start.
  SteadyTime next_timeout() const;
  std::optional<PathTransmit> poll_transmit();
  std::optional<PathEvent> poll_event();

  // Outgoing session messages: an H.264 picture takes the path while it is
  // up; empty means the relay. A message too large to cut still uses up an id.
  std::optional<FragmentJob> begin_message(ByteView message);
  // Seals fragment `index` of `message` into packet (its allocation reused)
  // just before it is sent, so datagram counters leave in order with the
  // pings in between; false when it can't be sealed.
  bool seal_fragment(const FragmentJob& job, std::size_t index, ByteView message, Bytes& packet);
  void message_sent() { ++counters_.udp_messages_sent; }

  bool up() const { return up_; }
  std::optional<PathAddress> direct_address() const { return direct_; }
  const std::vector<PathAddress>& peer_candidates() const { return candidates_; }
  std::uint32_t rtt_ms() const { return rtt_ms_; }
  SteadyTime last_heard() const { return last_heard_; }
  const PathCounters& counters() const { return counters_; }
  const PathTimings& timings() const { return timings_; }
  void set_timings(const PathTimings& timings) { timings_ = timings; }

 private:
  std::uint64_t millis_since_start(SteadyTime now) const;
  void queue_control(const PathAddress& to, DatagramKind kind, std::uint64_t value);
  void ping_round(SteadyTime now);
  void expire(SteadyTime now);
  void report_loss(std::size_t dropped);

  std::unique_ptr<DatagramCipher> cipher_;
  PathTimings timings_;
  bool started_ = false;
  SteadyTime origin_{};
  SteadyTime next_ping_{};
  SteadyTime quiet_until_{};  // expiry runs when no datagram came in before this
  bool up_ = false;
  bool announced_ = false;
  std::optional<PathAddress> direct_;
  std::vector<PathAddress> candidates_;
  SteadyTime last_heard_;
  std::uint32_t rtt_ms_ = 0;
  std::uint32_t next_message_id_ = 0;
  ReassemblyTable table_;
  PathCounters counters_;
  std::deque<PathTransmit> transmits_;
  std::deque<PathEvent> events_;
};

}  // namespace ze
