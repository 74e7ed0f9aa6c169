/*
 * Decides when to ping the peer, when the direct path counts as up or lost, and which address
 * H.264 messages go to. handle_receive and handle_timeout change the state and only queue their
 * results, so the caller drains poll_transmit and poll_event afterwards. An outgoing message
 * passes through begin_message once, then seal_fragment for each index below the job's count.
 * Pings, pongs and fragments share one cipher. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "channel/p2ppath.h"

#include <algorithm>

namespace ze {

namespace {

// The tag byte of an encoded H264Frame: the only kind that takes the path.
constexpr std::uint8_t h264_frame_tag = 0x25;

}  // namespace

bool takes_direct_path(ByteView message) {
  return !message.empty() && message[0] == h264_frame_tag;
}

PathAddress ipv4_path_address(std::uint32_t ip, std::uint16_t port) {
  PathAddress a;
  // The highest byte comes first: 0xC0000201 becomes 192, 0, 2, 1. The other twelve bytes stay
  // zero, so equal addresses compare equal.
  for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<std::uint8_t>(ip >> (24 - 8 * i));
  a.port = port;
  return a;
}

DirectPath::DirectPath(const Key32& session_key, Role role, SteadyTime now, PathTimings timings)
    : cipher_(std::make_unique<DatagramCipher>(session_key, role)), timings_(timings), last_heard_(now) {}

void DirectPath::start(SteadyTime now) {
  started_ = true;
  origin_ = now;
  // Already due, so the first handle_timeout pings without waiting an interval.
  next_ping_ = now;
  quiet_until_ = now + timings_.receive_wait;
}

std::vector<PathAddress> DirectPath::set_peer_candidates(const std::vector<PathAddress>& candidates) {
  std::vector<PathAddress> kept;
  for (const auto& c : candidates) {
    if (kept.size() == max_peer_candidates) break;
    if (c.port != 0) kept.push_back(c);
  }
  candidates_ = kept;
  return kept;
}

std::uint64_t DirectPath::millis_since_start(SteadyTime now) const {
  // A negative difference cast to unsigned would become a huge value, so times before the origin
  // give 0.
  if (now <= origin_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - origin_).count());
}

void DirectPath::queue_control(const PathAddress& to, DatagramKind kind, std::uint64_t value) {
  auto sealed = seal_datagram(*cipher_, control_plaintext(kind, value));
  // A datagram that can't be sealed is skipped; a missing ping is made up for by the next round.
  if (sealed) transmits_.push_back({to, std::move(*sealed)});
}

SteadyTime DirectPath::next_timeout() const {
  if (!started_) return SteadyTime::max();
  return std::min(next_ping_, quiet_until_);
}

void DirectPath::handle_timeout(SteadyTime now) {
  if (!started_) return;
  if (now >= next_ping_) ping_round(now);
  if (now >= quiet_until_) {
    expire(now);
    quiet_until_ = now + timings_.receive_wait;
  }
}

// While searching every candidate is pinged; once up only the direct address.
// The loss check follows the pings, so one round can still send to a path it
// then declares lost.
void DirectPath::ping_round(SteadyTime now) {
  // Remembered from before the loss check: the round that loses the path still waits up_interval,
  // and searching starts with the round after it.
  const bool was_up = up_;
  std::vector<PathAddress> targets;
  if (was_up) {
    if (direct_) targets.push_back(*direct_);
  } else {
    targets = candidates_;
  }
  const std::uint64_t value = millis_since_start(now);
  for (const auto& target : targets) queue_control(target, DatagramKind::ping, value);

  bool lost = false;
  // Any datagram that opens refreshes last_heard_, not just pongs. With the defaults a silence of
  // exactly 3000 ms still keeps the path.
  if (was_up && now - last_heard_ > timings_.lost_after) {
    lost = true;
    up_ = false;
    // Cleared so that the next ping or pong may choose a different address.
    direct_.reset();
    announced_ = false;
    events_.push_back(path_event::Lost{});
  }
  if (was_up && !lost && !announced_) {
    announced_ = true;
    events_.push_back(path_event::Announced{rtt_ms_});
  }
  next_ping_ = now + (was_up ? timings_.up_interval : timings_.search_interval);
}

void DirectPath::report_loss(std::size_t dropped) {
  if (dropped == 0) return;
  counters_.lost_messages += dropped;
  events_.push_back(path_event::Loss{dropped});
}

void DirectPath::expire(SteadyTime now) {
  report_loss(expire_partial_messages(table_, now, timings_.partial_max_age));
}

void DirectPath::handle_receive(SteadyTime now, const PathAddress& from, ByteView datagram) {
  if (!started_) return;
  // Any datagram, even one that does not open, ends a quiet period.
  quiet_until_ = now + timings_.receive_wait;
  auto plain = open_datagram(*cipher_, datagram);
  // Returning before last_heard_ is set means datagrams that fail to open can't keep a silent path
  // up.
  if (!plain || plain->empty()) return;
  last_heard_ = now;
  switch (static_cast<DatagramKind>((*plain)[0])) {
    case DatagramKind::ping:
      queue_control(from, DatagramKind::pong, read_control_value(*plain));
      // A ping only shows that the peer reaches this side, so it picks the address but leaves up_
      // alone; a pong is needed for that.
      if (!direct_) {
        direct_ = from;
        events_.push_back(path_event::PeerAnswers{from});
      }
      break;
    case DatagramKind::pong: {
      const std::uint64_t elapsed = millis_since_start(now);
      const std::uint64_t sent = read_control_value(*plain);
      // The pong returns the millisecond value of our own ping: sent at 5000 and back at 5040
      // gives 40. A value ahead of our clock gives 0 instead of wrapping.
      const std::uint64_t rtt = elapsed > sent ? elapsed - sent : 0;
      rtt_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, UINT32_MAX));
      if (!direct_) direct_ = from;
      if (!up_) {
        up_ = true;
        events_.push_back(path_event::CameUp{from, rtt});
      }
      break;
    }
    case DatagramKind::fragment: {
      auto outcome = accept_fragment(table_, *plain, now);
      report_loss(outcome.dropped);
      if (outcome.message) events_.push_back(path_event::Message{std::move(*outcome.message)});
      // Steady traffic keeps pushing quiet_until_ ahead, so the timeout alone might not get to
      // expire old partial messages.
      if (outcome.taken) expire(now);
      break;
    }
    default:
      break;
  }
}

std::optional<PathTransmit> DirectPath::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<PathEvent> DirectPath::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<FragmentJob> DirectPath::begin_message(ByteView message) {
  if (!takes_direct_path(message) || !up_ || !direct_) return std::nullopt;
  const std::uint32_t id = next_message_id_++;
  auto count = fragment_count(message.size());
  if (!count) return std::nullopt;
  // The job holds its own copy of the address, so losing the path midway doesn't change where the
  // remaining fragments go.
  return FragmentJob{*direct_, id, *count};
}

bool DirectPath::seal_fragment(const FragmentJob& job, std::size_t index, ByteView message, Bytes& packet) {
  if (index >= job.count) return false;
  // With 1200 bytes per fragment, index 2 of a 3000-byte message covers bytes 2400 to 2999.
  const std::size_t begin = index * max_fragment_data;
  const std::size_t end = std::min(message.size(), begin + max_fragment_data);
  if (begin > end) return false;
  const auto head = fragment_header(job.id, static_cast<std::uint16_t>(index), job.count);
  if (!seal_datagram(*cipher_, head, message.subspan(begin, end - begin), packet)) return false;
  counters_.udp_bytes_sent += packet.size();
  return true;
}

}  // namespace ze
