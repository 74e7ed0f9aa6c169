// The direct path's state machine on a manual clock: two sides in one
// process joined by a simulated network with latency and loss, no sockets
// and no sleeping. Probing, coming up, loss after silence, round-trip times,
// reassembly with its loss reports, and which messages take the path.
#include "channel/p2ppath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "channel/codec.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

Key32 session_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return k;
}

const PathAddress host_addr = ipv4_path_address(0x0A000001, 1000);
const PathAddress viewer_addr = ipv4_path_address(0x0A000002, 2000);
const PathAddress nowhere_a = ipv4_path_address(0xC0000201, 3000);
const PathAddress nowhere_b = ipv4_path_address(0xC0000202, 4000);

struct Sent {
  Ms at;
  PathAddress to;
};

struct Side {
  Side(Role role, PathAddress addr, SteadyTime now) : path(session_key(), role, now), addr(addr) {}
  DirectPath path;
  PathAddress addr;
  std::vector<Sent> sent;
  std::vector<std::pair<Ms, PathEvent>> events;

  template <class T>
  std::vector<std::pair<Ms, T>> events_of() const {
    std::vector<std::pair<Ms, T>> out;
    for (const auto& [at, e] : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back({at, *t});
    return out;
  }
  std::size_t sent_to(const PathAddress& to, Ms from, Ms until) const {
    return std::count_if(sent.begin(), sent.end(),
                         [&](const Sent& s) { return s.to == to && s.at >= from && s.at < until; });
  }
};

// Host and viewer with a one-way latency between them; `drop` decides per
// datagram (sender, time) whether the network loses it.
struct Net {
  ManualClock clock{SteadyTime(std::chrono::hours(5))};
  const SteadyTime t0 = clock.now();
  Side host{Role::Host, host_addr, t0};
  Side viewer{Role::Viewer, viewer_addr, t0};
  Ms latency{20};
  std::function<bool(const Side& from, Ms at)> drop = [](const Side&, Ms) { return false; };

  struct Flight {
    SteadyTime at;
    Side* to;
    PathAddress from;
    Bytes datagram;
  };
  std::vector<Flight> flights;

  Ms elapsed() const { return std::chrono::duration_cast<Ms>(clock.now() - t0); }
  Side* side_at(const PathAddress& a) {
    return a == host.addr ? &host : a == viewer.addr ? &viewer : nullptr;
  }

  void start_both() {
    host.path.start(clock.now());
    viewer.path.start(clock.now());
  }

  void collect(Side& s) {
    while (auto t = s.path.poll_transmit()) {
      s.sent.push_back({elapsed(), t->to});
      Side* to = side_at(t->to);
      if (to && !drop(s, elapsed()))
        flights.push_back({clock.now() + latency, to, s.addr, std::move(t->datagram)});
    }
    while (auto e = s.path.poll_event()) s.events.push_back({elapsed(), std::move(*e)});
  }

  // Runs both sides until `until` after t0, jumping from one due moment to the next.
  void run_until(Ms until) {
    const SteadyTime end = t0 + until;
    for (;;) {
      collect(host);
      collect(viewer);
      SteadyTime next = std::min(host.path.next_timeout(), viewer.path.next_timeout());
      for (const auto& f : flights) next = std::min(next, f.at);
      if (next > end) {
        clock.advance(end - clock.now());
        return;
      }
      if (next > clock.now()) clock.advance(next - clock.now());
      const auto now = clock.now();
      auto due =
          std::stable_partition(flights.begin(), flights.end(), [&](const Flight& f) { return f.at > now; });
      std::vector<Flight> arriving(std::make_move_iterator(due), std::make_move_iterator(flights.end()));
      flights.erase(due, flights.end());
      for (auto& f : arriving) f.to->path.handle_receive(now, f.from, f.datagram);
      for (Side* s : {&host, &viewer})
        if (s->path.next_timeout() <= now) s->path.handle_timeout(now);
    }
  }
};

TEST(DirectPathProbing, PingsAllCandidatesUntilUpThenOnlyTheDirectAddressOncePerSecond) {
  Net net;
  // Only the host learnt the viewer's candidates; the network is dead for the first second.
  net.host.path.set_peer_candidates({nowhere_a, viewer_addr, nowhere_b});
  net.drop = [](const Side&, Ms at) { return at < 1000ms; };
  net.start_both();
  net.run_until(5000ms);

  // Searching: every candidate four times a second, at 0, 250, 500, 750 and 1000 ms.
  for (const auto& c : {nowhere_a, viewer_addr, nowhere_b}) EXPECT_EQ(net.host.sent_to(c, 0ms, 1001ms), 5u);
  // The pong to the 1000 ms ping arrives at 1040 ms: up, announced at the next round (1250 ms).
  auto came_up = net.host.events_of<path_event::CameUp>();
  ASSERT_EQ(came_up.size(), 1u);
  EXPECT_EQ(came_up[0].first, 1040ms);
  EXPECT_EQ(came_up[0].second.via, viewer_addr);
  EXPECT_EQ(came_up[0].second.rtt_ms, 40u);
  auto announced = net.host.events_of<path_event::Announced>();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first, 1250ms);
  EXPECT_EQ(announced[0].second.rtt_ms, 40u);
  EXPECT_TRUE(net.host.path.up());
  EXPECT_EQ(net.host.path.rtt_ms(), 40u);
  // Up: only the direct address, once a second (1250, 2250, 3250, 4250 ms).
  EXPECT_EQ(net.host.sent_to(nowhere_a, 1001ms, 5000ms) + net.host.sent_to(nowhere_b, 1001ms, 5000ms), 0u);
  EXPECT_EQ(net.host.sent_to(viewer_addr, 1001ms, 5000ms), 4u);

  // The viewer only answers: it takes the host's address but never comes up.
  EXPECT_FALSE(net.viewer.path.up());
  ASSERT_EQ(net.viewer.path.direct_address(), host_addr);
  auto answers = net.viewer.events_of<path_event::PeerAnswers>();
  ASSERT_EQ(answers.size(), 1u) << "logged once, for the first ping";
  EXPECT_EQ(answers[0].second.from, host_addr);
  EXPECT_TRUE(net.viewer.events_of<path_event::Announced>().empty());
  EXPECT_EQ(net.viewer.sent.size(), net.host.sent_to(viewer_addr, 1000ms, 5000ms)) << "one pong per ping";
}

TEST(DirectPathProbing, BothSidesComeUpWithTheRoundTripTime) {
  Net net;
  net.latency = 35ms;
  net.host.path.set_peer_candidates({viewer_addr});
  net.viewer.path.set_peer_candidates({host_addr});
  net.start_both();
  net.run_until(3000ms);
  for (Side* s : {&net.host, &net.viewer}) {
    EXPECT_TRUE(s->path.up());
    auto announced = s->events_of<path_event::Announced>();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].second.rtt_ms, 70u);
    EXPECT_TRUE(s->events_of<path_event::Lost>().empty());
  }
}

TEST(DirectPathProbing, SilenceOfMoreThanThreeSecondsLosesThePathOnce) {
  Net net;
  net.host.path.set_peer_candidates({viewer_addr, nowhere_a});
  net.viewer.path.set_peer_candidates({host_addr});
  // The viewer falls silent after 1.5 s (its last datagram reaches the host by 1.52 s).
  net.drop = [](const Side& from, Ms at) { return from.addr == viewer_addr && at >= 1500ms; };
  net.start_both();
  net.run_until(7900ms);

  auto lost = net.host.events_of<path_event::Lost>();
  ASSERT_EQ(lost.size(), 1u);
  const Ms last_heard = std::chrono::duration_cast<Ms>(net.host.path.last_heard() - net.t0);
  EXPECT_LT(last_heard, 1520ms);
  EXPECT_GT(lost[0].first - last_heard, 3000ms);
  EXPECT_LE(lost[0].first - last_heard, 4000ms) << "checked once per one-second round";
  EXPECT_FALSE(net.host.path.up());
  EXPECT_FALSE(net.host.path.direct_address());
  // Searching again: the round that found the loss began up and waits 1 s;
  // from the next one every candidate every 250 ms.
  EXPECT_EQ(net.host.sent_to(viewer_addr, lost[0].first + 1ms, lost[0].first + 1000ms), 0u);
  const Ms from = lost[0].first + 1000ms;
  EXPECT_EQ(net.host.sent_to(nowhere_a, from, from + 1000ms), 4u);
  EXPECT_EQ(net.host.sent_to(viewer_addr, from, from + 1000ms), 4u);
  EXPECT_EQ(net.host.events_of<path_event::Announced>().size(), 1u) << "no new announcement without a pong";

  // A pong brings it back up and the new period is announced again.
  net.drop = [](const Side&, Ms) { return false; };
  net.latency = 5ms;
  net.run_until(10000ms);
  EXPECT_TRUE(net.host.path.up());
  auto announced = net.host.events_of<path_event::Announced>();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].second.rtt_ms, 10u);
  EXPECT_EQ(net.host.events_of<path_event::Lost>().size(), 1u);
}

// One side driven by hand, the peer's datagrams sealed by a cipher of the other role.
struct Alone {
  const SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  DirectPath path{session_key(), Role::Host, t0};
  DatagramCipher peer{session_key(), Role::Viewer};

  SteadyTime at(Ms ms) const { return t0 + ms; }
  void receive(Ms when, const Bytes& plain, const PathAddress& from = viewer_addr) {
    path.handle_receive(at(when), from, *seal_datagram(peer, plain));
  }
  std::vector<PathEvent> events() {
    std::vector<PathEvent> out;
    while (auto e = path.poll_event()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<PathTransmit> transmits() {
    std::vector<PathTransmit> out;
    while (auto t = path.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
};

TEST(DirectPathSilence, ExactlyThreeSecondsIsNotYetLost) {
  Alone a;
  a.path.set_peer_candidates({viewer_addr});
  a.path.start(a.t0);
  a.path.handle_timeout(a.t0);                                // round at 0 ms: ping value 0
  a.receive(10ms, control_plaintext(DatagramKind::pong, 0));  // up, rtt 10
  EXPECT_EQ(a.path.next_timeout(), a.at(250ms));
  a.path.handle_timeout(a.at(250ms));  // announced; next round at 1250 ms
  a.receive(1250ms, control_plaintext(DatagramKind::ping, 77));
  for (Ms round : {1250ms, 2250ms, 3250ms, 4250ms}) {
    ASSERT_EQ(a.path.next_timeout() <= a.at(round), true) << round.count();
    a.path.handle_timeout(a.at(round));
  }
  EXPECT_TRUE(a.path.up()) << "4250 ms is exactly 3 s after the last datagram";
  a.path.handle_timeout(a.at(5250ms));
  EXPECT_FALSE(a.path.up());
  std::size_t lost = 0;
  for (const auto& e : a.events()) lost += std::holds_alternative<path_event::Lost>(e);
  EXPECT_EQ(lost, 1u);
}

TEST(DirectPathDatagrams, ControlValuesRoundTripTimesAndWhatIsIgnored) {
  Alone a;
  a.path.set_peer_candidates({viewer_addr});
  // Before start nothing is sent and nothing is taken in.
  EXPECT_EQ(a.path.next_timeout(), SteadyTime::max());
  a.receive(0ms, control_plaintext(DatagramKind::ping, 5));
  EXPECT_TRUE(a.transmits().empty());
  EXPECT_FALSE(a.path.direct_address());

  a.path.start(a.at(100ms));
  // A ping of only the kind byte is answered with a pong of value 0.
  a.receive(150ms, Bytes{0}, nowhere_a);
  auto pongs = a.transmits();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].to, nowhere_a);
  auto opened = open_datagram(a.peer, pongs[0].datagram);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, control_plaintext(DatagramKind::pong, 0));
  EXPECT_EQ(a.path.direct_address(), nowhere_a) << "the first pinger's address is taken";
  a.receive(160ms, control_plaintext(DatagramKind::ping, 9), viewer_addr);
  EXPECT_EQ(a.path.direct_address(), nowhere_a) << "and kept";
  pongs = a.transmits();
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].to, viewer_addr) << "every ping is answered to its source";
  EXPECT_FALSE(a.path.up()) << "answering does not bring the path up";

  // Garbage, an unknown kind and an empty plaintext change nothing but the quiet period.
  const auto heard = a.path.last_heard();
  a.path.handle_receive(a.at(200ms), viewer_addr, Bytes(40, 0x10));
  a.receive(210ms, Bytes{});
  EXPECT_EQ(a.path.last_heard(), heard);
  a.receive(220ms, Bytes{7, 1, 2});
  EXPECT_EQ(a.path.last_heard(), a.at(220ms));
  EXPECT_TRUE(a.transmits().empty());

  // Pong values are this side's milliseconds since start: 300 ms later, 300 ms round trip;
  // a value from the future gives 0.
  a.receive(500ms, control_plaintext(DatagramKind::pong, 100));
  EXPECT_TRUE(a.path.up());
  EXPECT_EQ(a.path.rtt_ms(), 300u);
  a.receive(600ms, control_plaintext(DatagramKind::pong, 10'000));
  EXPECT_EQ(a.path.rtt_ms(), 0u);
  std::vector<std::string> kinds;
  for (const auto& e : a.events())
    kinds.push_back(std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, path_event::PeerAnswers>) return "answers";
          if constexpr (std::is_same_v<T, path_event::CameUp>) return "up " + std::to_string(v.rtt_ms);
          return "other";
        },
        e));
  EXPECT_EQ(kinds, (std::vector<std::string>{"answers", "up 300"}));
}

TEST(DirectPathCandidates, PortZeroDroppedFirstEightKeptAndReplaced) {
  Alone a;
  std::vector<PathAddress> many{ipv4_path_address(0x0A000009, 0)};
  for (std::uint32_t i = 1; i <= 12; ++i) many.push_back(ipv4_path_address(0x0A000000 + i, 1000));
  auto kept = a.path.set_peer_candidates(many);
  ASSERT_EQ(kept.size(), max_peer_candidates);
  EXPECT_EQ(kept.front(), many[1]);
  EXPECT_EQ(kept.back(), many[8]);
  EXPECT_EQ(a.path.peer_candidates(), kept);
  a.path.set_peer_candidates({nowhere_a});
  EXPECT_EQ(a.path.peer_candidates(), std::vector<PathAddress>{nowhere_a}) << "earlier ones are forgotten";
}

// ------------------------------------------------------------ pictures

Bytes picture(std::size_t unit_size, std::uint8_t seed) {
  Bytes unit(unit_size);
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(seed + i * 13);
  return encode_session_message(msg::H264Frame{640, 480, true, unit});
}

// Sends `message` from the host as fragments, leaving out the indices in `skip`.
void send_fragments(Net& net, const Bytes& message, std::vector<std::size_t> skip = {}) {
  auto job = net.host.path.begin_message(message);
  ASSERT_TRUE(job);
  for (std::size_t i = 0; i < job->count; ++i) {
    Bytes sealed;
    ASSERT_TRUE(net.host.path.seal_fragment(*job, i, message, sealed));
    if (std::find(skip.begin(), skip.end(), i) == skip.end())
      net.flights.push_back({net.clock.now() + net.latency, &net.viewer, net.host.addr, std::move(sealed)});
  }
  if (skip.empty()) net.host.path.message_sent();
}

TEST(DirectPathPictures, OnlyPicturesTakeThePathAndOnlyWhileItIsUp) {
  Net net;
  const Bytes frame = picture(5000, 1);
  EXPECT_FALSE(net.host.path.begin_message(frame)) << "not up";
  net.host.path.set_peer_candidates({viewer_addr});
  net.start_both();
  net.run_until(100ms);
  ASSERT_TRUE(net.host.path.up());

  EXPECT_FALSE(net.host.path.begin_message(encode_session_message(msg::Ping{1})));
  EXPECT_FALSE(net.host.path.begin_message(Bytes{}));
  auto first = net.host.path.begin_message(frame);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, viewer_addr);
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(first->count, *fragment_count(frame.size()));
  // A message the sender may not cut goes to the relay, and its id is skipped.
  // (Only its first byte is ever read, so the rest stays untouched.)
  const std::size_t too_large = std::size_t(max_fragments_sent) * max_fragment_data + 1;
  auto huge = std::make_unique_for_overwrite<std::uint8_t[]>(too_large);
  huge[0] = 0x25;
  EXPECT_FALSE(net.host.path.begin_message(ByteView(huge.get(), too_large)));
  EXPECT_EQ(net.host.path.begin_message(frame)->id, 2u);

  // Sealed sizes are counted per fragment, whole messages once.
  const auto before = net.host.path.counters();
  send_fragments(net, frame);
  const auto after = net.host.path.counters();
  EXPECT_EQ(after.udp_messages_sent, before.udp_messages_sent + 1);
  EXPECT_EQ(after.udp_bytes_sent - before.udp_bytes_sent,
            frame.size() + first->count * (9 + sealed_overhead));
  net.run_until(200ms);
  auto got = net.viewer.events_of<path_event::Message>();
  ASSERT_EQ(got.size(), 1u) << "the viewer takes fragments although its own path is not up";
  EXPECT_EQ(got[0].second.bytes, frame);
}

TEST(DirectPathPictures, LostFragmentExpiresAfterAQuietHalfSecondAndNewerMessagesSupersede) {
  Net net;
  net.host.path.set_peer_candidates({viewer_addr});
  net.start_both();
  net.run_until(100ms);
  ASSERT_TRUE(net.host.path.up());
  // The round at 250 ms is the last one for a minute: from then on nothing but
  // the fragments reaches the viewer.
  net.host.path.set_timings({.up_interval = 60s, .lost_after = 120s});
  net.run_until(1300ms);
  net.viewer.events.clear();

  send_fragments(net, picture(3000, 2), {1});  // arrives at 1320 ms
  net.run_until(1819ms);
  EXPECT_TRUE(net.viewer.events_of<path_event::Loss>().empty())
      << "expiry waits for 500 ms without datagrams";
  net.run_until(1821ms);
  auto loss = net.viewer.events_of<path_event::Loss>();
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0].first, 1820ms);
  EXPECT_EQ(loss[0].second.dropped, 1u);

  // A partial message is dropped at once when a newer one completes.
  send_fragments(net, picture(3000, 3), {0});
  const Bytes complete = picture(100, 4);
  send_fragments(net, complete);
  net.run_until(1900ms);
  loss = net.viewer.events_of<path_event::Loss>();
  ASSERT_EQ(loss.size(), 2u);
  EXPECT_EQ(loss[1].first, 1841ms);
  auto messages = net.viewer.events_of<path_event::Message>();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second.bytes, complete);
  EXPECT_EQ(net.viewer.path.counters().lost_messages, 2u);
}

TEST(DirectPathPictures, ExpiryRunsAfterEveryTakenFragmentButNotAfterPings) {
  Alone a;
  a.path.start(a.t0);
  auto losses = [&] {
    std::size_t n = 0;
    for (const auto& e : a.events())
      if (auto* l = std::get_if<path_event::Loss>(&e)) n += l->dropped;
    return n;
  };
  a.receive(0ms, fragment_plaintext(1, 0, 2, Bytes(10, 1)));
  a.receive(300ms, control_plaintext(DatagramKind::ping, 1));
  a.receive(450ms, control_plaintext(DatagramKind::ping, 2));
  a.path.handle_timeout(a.at(450ms));
  EXPECT_EQ(losses(), 0u) << "pings neither expire nor let the quiet period run out";
  a.receive(460ms, fragment_plaintext(2, 0, 2, Bytes(10, 2)));
  EXPECT_EQ(losses(), 1u) << "the fragment of message 2 expires message 1";
  a.receive(470ms, fragment_plaintext(2, 0, 9, Bytes(10, 2)));
  a.receive(870ms, fragment_plaintext(2, 5, 9, Bytes(10, 2)));
  EXPECT_EQ(losses(), 0u) << "a fragment whose count does not match is not taken";
  a.receive(870ms, fragment_plaintext(3, 0, 2, Bytes(10, 3)));
  EXPECT_EQ(losses(), 1u);
  EXPECT_EQ(a.path.counters().lost_messages, 2u);
}

}  // namespace
}  // namespace ze
