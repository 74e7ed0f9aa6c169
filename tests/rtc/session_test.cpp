// Two sessions in one process over a simulated network: negotiation, the
// connection coming up, media in both directions, repair of lost packets,
// key-frame requests, re-offers and refusals.

#include "rtc/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "rtc/h264pack.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "sim_net.h"

namespace ze::rtc::test {
namespace {

Peer make_peer(const char* ip, std::uint16_t port, Instant now) {
  auto s = Session::create({}, now);
  EXPECT_TRUE(s) << s.error();
  Peer p{std::move(*s), *parse_endpoint(ip, port), {}, {}};
  EXPECT_TRUE(p.session.add_local_candidate(p.address));
  return p;
}

struct Mids {
  std::string audio, camera, screen;
};

// a offers three send-receive lines, b answers through SDP text.
Mids negotiate(Peer& a, Peer& b) {
  auto change = a.session.sdp_api();
  Mids m{change.add_media(MediaKind::Audio, Direction::SendRecv),
         change.add_media(MediaKind::Video, Direction::SendRecv),
         change.add_media(MediaKind::Video, Direction::SendRecv)};
  auto offer = change.apply();
  EXPECT_TRUE(offer);
  auto parsed_offer = parse_sdp(write_sdp(offer->first), SdpType::Offer);
  EXPECT_TRUE(parsed_offer) << parsed_offer.error();
  auto answer = b.session.accept_offer(*parsed_offer);
  EXPECT_TRUE(answer) << answer.error();
  auto parsed_answer = parse_sdp(write_sdp(*answer), SdpType::Answer);
  EXPECT_TRUE(parsed_answer) << parsed_answer.error();
  auto st = a.session.accept_answer(std::move(offer->second), *parsed_answer);
  EXPECT_TRUE(st) << st.error();
  return m;
}

template <class E>
std::vector<E> events_of(const Peer& p) {
  std::vector<E> out;
  for (const auto& e : p.events)
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

// An access unit of random NAL units; a key frame starts with SPS and PPS.
Bytes make_access_unit(std::mt19937& rng, bool key, std::size_t size) {
  Bytes au;
  auto nal = [&](std::uint8_t header, std::size_t n) {
    for (std::uint8_t b : {0, 0, 0, 1}) au.push_back(b);
    au.push_back(header);
    // Non-zero bytes cannot form a start code inside the NAL unit.
    for (std::size_t i = 0; i < n; ++i) au.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  };
  if (key) {
    nal(0x67, 12);
    nal(0x68, 4);
    nal(0x65, size);
  } else {
    nal(0x41, size);
  }
  return au;
}

std::uint8_t h264_pt(const Session& s, const std::string& mid) {
  auto info = s.media(mid);
  for (const auto& c : info->codecs)
    if (c.name == "H264") return c.pt;
  return 0;
}

struct Pair {
  Instant start{std::chrono::seconds(1000)};
  Peer a = make_peer("10.0.0.1", 5000, start);
  Peer b = make_peer("10.0.0.2", 6000, start);
  Mids mids = negotiate(a, b);
};

TEST(SessionPair, ConnectsAndCarriesAudioBothWays) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  ASSERT_EQ(events_of<event::Connected>(p.a).size(), 1u);
  ASSERT_EQ(events_of<event::Connected>(p.b).size(), 1u);
  EXPECT_TRUE(p.a.session.is_alive());

  auto audio = p.a.session.media(p.mids.audio);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->codecs.front().pt, 111);
  for (int i = 0; i < 50; ++i) {
    Bytes frame(40 + i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(p.a.session.write(p.mids.audio, 111, net.now(), 960u * i, frame));
    ASSERT_TRUE(p.b.session.write(p.mids.audio, 111, net.now(), 960u * i, frame));
    net.run_for(20ms);
  }
  net.run_for(200ms);
  for (Peer* peer : {&p.a, &p.b}) {
    auto got = events_of<event::MediaData>(*peer);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(got[i].mid, p.mids.audio);
      EXPECT_EQ(got[i].data, Bytes(40 + i, static_cast<std::uint8_t>(i)));
      EXPECT_EQ(got[i].rtp_time - got[0].rtp_time, 960u * i);
    }
  }
}

// Under 5 % loss on the media with varying delay, retransmissions bring
// every access unit across intact and in order.
TEST(SessionPair, LossIsRepairedForEveryAccessUnit) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Pair p;
    SimNet net(p.a, p.b, {.media_loss = 0.05, .min_delay = 15ms, .max_delay = 45ms}, seed);
    net.run_for(2s);
    ASSERT_EQ(events_of<event::Connected>(p.a).size(), 1u);
    std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
    ASSERT_EQ(pt, 127);
    std::mt19937 rng(seed);
    std::vector<Bytes> sent;
    // A loss at the very end of the stream only shows when a later packet
    // comes, as it always does in a running stream: a few more units follow
    // the 150 that are checked.
    for (int i = 0; i < 155; ++i) {
      sent.push_back(make_access_unit(rng, i % 50 == 0, i % 50 == 0 ? 40000 : 500 + rng() % 6000));
      ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 3000u * i, sent.back()));
      net.run_for(33ms);
    }
    net.run_for(1500ms);
    EXPECT_GT(net.dropped(), 20u);
    auto got = events_of<event::MediaData>(p.b);
    sent.resize(150);
    ASSERT_GE(got.size(), sent.size()) << "seed " << seed;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].mid, p.mids.camera);
      EXPECT_EQ(got[i].data, sent[i]) << "unit " << i;
      EXPECT_EQ(got[i].keyframe, i % 50 == 0);
    }
  }
}

TEST(SessionPair, KeyframeRequestReachesTheSender) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  std::mt19937 rng(7);
  std::uint8_t pt = h264_pt(p.a.session, p.mids.screen);
  // Nothing arrives on a line yet: there is no stream to ask.
  EXPECT_FALSE(p.b.session.request_keyframe(p.mids.screen));
  ASSERT_TRUE(p.a.session.write(p.mids.screen, pt, net.now(), 0, make_access_unit(rng, false, 3000)));
  net.run_for(100ms);
  ASSERT_TRUE(p.b.session.request_keyframe(p.mids.screen));
  net.run_for(100ms);
  auto req = events_of<event::KeyframeRequest>(p.a);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].mid, p.mids.screen);
  // The owner answers with a key frame; it arrives as one.
  ASSERT_TRUE(p.a.session.write(p.mids.screen, pt, net.now(), 3000, make_access_unit(rng, true, 3000)));
  net.run_for(1s);
  auto got = events_of<event::MediaData>(p.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].keyframe);
  EXPECT_TRUE(got[1].keyframe);
}

TEST(SessionPair, FrameLostForGoodAsksForKeyframe) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  std::mt19937 rng(9);
  std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
  // Every RTP datagram of the second unit and all retransmissions (RTX
  // payload type 121) vanish.
  bool blackout = false;
  net.filter = [&](const Transmit& t) {
    bool rtp = t.data[0] >= 128 && t.data[1] < 192;
    return rtp && (blackout || (t.data[1] & 0x7f) == 121);
  };
  ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 0, make_access_unit(rng, true, 5000)));
  net.run_for(50ms);
  blackout = true;
  ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 3000, make_access_unit(rng, false, 5000)));
  net.run_for(50ms);
  blackout = false;
  ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 6000, make_access_unit(rng, false, 5000)));
  net.run_for(2s);
  EXPECT_GE(events_of<event::KeyframeRequest>(p.a).size(), 1u);
  auto got = events_of<event::MediaData>(p.b);
  ASSERT_EQ(got.size(), 2u);  // the lost one is skipped, the one after it still comes
  EXPECT_TRUE(got[0].keyframe);
}

// A key-frame request lost on the way is made again with a later frame,
// about once a second, until a key frame comes; then no more are made.
TEST(SessionPair, KeyframeRequestIsRepeatedUntilAKeyFrameComes) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  std::mt19937 rng(11);
  std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
  // The second unit vanishes for good (with every retransmission, RTX
  // payload type 121), and so do the requests (RTCP type 206) for a while.
  bool blackout = false, requests_lost = true;
  net.filter = [&](const Transmit& t) {
    bool rtp = t.data[0] >= 128 && t.data[1] < 192;
    bool picture_feedback = t.data[1] == 206;
    return (rtp && (blackout || (t.data[1] & 0x7f) == 121)) || (picture_feedback && requests_lost);
  };
  std::uint32_t media_time = 0;
  auto send_units = [&](int count, bool key) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(
          p.a.session.write(p.mids.camera, pt, net.now(), media_time, make_access_unit(rng, key, 3000)));
      media_time += 3000;
      net.run_for(33ms);
    }
  };
  send_units(1, true);
  blackout = true;
  send_units(1, false);
  blackout = false;
  // The loss is given up after about a second; that request and the one a
  // second later are lost.
  send_units(70, false);
  EXPECT_TRUE(events_of<event::KeyframeRequest>(p.a).empty());
  requests_lost = false;
  send_units(45, false);
  EXPECT_GE(events_of<event::KeyframeRequest>(p.a).size(), 1u);
  send_units(1, true);
  const std::size_t asked = events_of<event::KeyframeRequest>(p.a).size();
  send_units(100, false);
  EXPECT_EQ(events_of<event::KeyframeRequest>(p.a).size(), asked);
  auto got = events_of<event::MediaData>(p.b);
  ASSERT_EQ(got.size(), 217u);  // all but the lost one
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.keyframe; }), 2);
}

TEST(SessionPair, ReofferAddsReceiveLines) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  // b (in the role of a forwarding server) adds a line it sends on.
  auto change = p.b.session.sdp_api();
  std::string mid = change.add_media(MediaKind::Video, Direction::SendOnly);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  auto parsed = parse_sdp(write_sdp(offer->first), SdpType::Offer);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->media.back().direction, Direction::SendOnly);
  EXPECT_EQ(parsed->media.back().ssrcs.size(), 2u);
  auto answer = p.a.session.accept_offer(*parsed);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->media.back().direction, Direction::RecvOnly);
  net.run_for(10ms);
  auto added = events_of<event::MediaAdded>(p.a);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].mid, mid);
  EXPECT_FALSE(p.a.session.has_writer(mid));
  ASSERT_TRUE(
      p.b.session.accept_answer(std::move(offer->second), *parse_sdp(write_sdp(*answer), SdpType::Answer)));
  ASSERT_TRUE(p.b.session.has_writer(mid));
  std::mt19937 rng(3);
  Bytes unit = make_access_unit(rng, true, 9000);
  ASSERT_TRUE(p.b.session.write(mid, h264_pt(p.b.session, mid), net.now(), 0, unit));
  net.run_for(200ms);
  auto got = events_of<event::MediaData>(p.a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mid, mid);
  EXPECT_EQ(got[0].data, unit);
}

// b sends on a line of its own in a's session: the offer, a's answer.
std::string add_send_line(Peer& from, Peer& to, MediaKind kind) {
  auto change = from.session.sdp_api();
  std::string mid = change.add_media(kind, Direction::SendOnly);
  auto offer = change.apply();
  EXPECT_TRUE(offer);
  auto answer = to.session.accept_offer(*parse_sdp(write_sdp(offer->first), SdpType::Offer));
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(
      from.session.accept_answer(std::move(offer->second), *parse_sdp(write_sdp(*answer), SdpType::Answer)));
  return mid;
}

Peer make_forwarder(const char* ip, std::uint16_t port, Instant now) {
  auto s = Session::create({.forward_rtp = true}, now);
  EXPECT_TRUE(s) << s.error();
  Peer p{std::move(*s), *parse_endpoint(ip, port), {}, {}};
  EXPECT_TRUE(p.session.add_local_candidate(p.address));
  return p;
}

// A forwarding session (b) hands every packet a sends it back to a on a
// line of its own, as a forwarding server would to another participant:
// under 5 % loss both ways b repairs what it lost from a, a repairs what it
// lost from b out of b's history, and a assembles exactly the access units
// and Opus packets it wrote. b never sees a packet twice.
TEST(SessionPair, ForwardingKeepsPayloadsAndRepairsBothLegs) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    Instant start{std::chrono::seconds(1000)};
    Peer a = make_peer("10.0.0.1", 5000, start);
    Peer b = make_forwarder("10.0.0.2", 6000, start);
    Mids mids = negotiate(a, b);
    SimNet net(a, b, {.min_delay = 15ms, .max_delay = 45ms}, seed);
    // 5 % of the media lost, once the stream's first packets are through (a
    // receiver can only ask for what follows the first packet it has seen).
    std::mt19937 loss(seed);
    int media = 0;
    net.filter = [&](const Transmit& t) {
      bool rtp = !t.data.empty() && t.data[0] >= 128 && t.data[0] <= 191;
      return rtp && ++media > 60 && loss() % 20 == 0;
    };
    net.run_for(2s);
    ASSERT_EQ(events_of<event::Connected>(a).size(), 1u);
    std::map<std::string, std::string> back{{mids.camera, add_send_line(b, a, MediaKind::Video)},
                                            {mids.audio, add_send_line(b, a, MediaKind::Audio)}};
    net.run_for(100ms);

    std::size_t seen = 0;
    std::set<std::pair<std::string, std::uint16_t>> forwarded;
    auto forward_new = [&] {
      for (; seen < b.events.size(); ++seen) {
        auto* in = std::get_if<event::RtpIn>(&b.events[seen]);
        if (!in) continue;
        EXPECT_TRUE(forwarded.insert({in->mid, in->packet.seq}).second) << "twice: " << in->packet.seq;
        auto out = back.find(in->mid);
        ASSERT_NE(out, back.end());
        ASSERT_TRUE(b.session.forward(out->second, in->packet.pt, net.now(), in->packet));
      }
    };
    std::mt19937 rng(seed);
    std::vector<Bytes> units, opus;
    std::uint8_t pt = h264_pt(a.session, mids.camera);
    for (int i = 0; i < 125; ++i) {
      units.push_back(make_access_unit(rng, i % 50 == 0, i % 50 == 0 ? 20000 : 500 + rng() % 4000));
      ASSERT_TRUE(a.session.write(mids.camera, pt, net.now(), 3000u * i, units.back()));
      opus.push_back(Bytes(30 + i % 40, static_cast<std::uint8_t>(i)));
      ASSERT_TRUE(a.session.write(mids.audio, 111, net.now(), 960u * i, opus.back()));
      for (int step = 0; step < 6; ++step) {
        net.run_for(5ms);
        forward_new();
      }
    }
    for (int step = 0; step < 300; ++step) {
      net.run_for(5ms);
      forward_new();
    }
    EXPECT_GT(net.dropped(), 20u);
    // Nothing of a's own lines comes back; the units on b's video line are a's.
    std::vector<Bytes> video, audio;
    for (const auto& m : events_of<event::MediaData>(a)) {
      ASSERT_TRUE(m.mid == back[mids.camera] || m.mid == back[mids.audio]) << m.mid;
      (m.mid == back[mids.camera] ? video : audio).push_back(m.data);
    }
    units.resize(120);
    ASSERT_GE(video.size(), units.size()) << "seed " << seed;
    video.resize(units.size());
    EXPECT_TRUE(video == units) << "seed " << seed;
    // Audio is neither repaired nor reordered: what came, came once and unchanged.
    EXPECT_GT(audio.size(), 90u);
    std::set<Bytes> distinct(audio.begin(), audio.end());
    EXPECT_EQ(distinct.size(), audio.size());
    for (const auto& got : audio) EXPECT_NE(std::find(opus.begin(), opus.end(), got), opus.end());
    EXPECT_TRUE(events_of<event::MediaData>(b).empty());
  }
}

// What a forwarding session passes on is numbered transport-wide like what
// it writes itself, so the receiver's feedback shows it its link to that
// receiver: behind a 600 kbit/s bottleneck from the forwarder to a, with a
// sending 1.2 Mbit/s, the forwarder's estimate comes down to what passes.
TEST(SessionPair, ForwardedPacketsFeedTheForwardersEstimate) {
  Instant start{std::chrono::seconds(1000)};
  Peer a = make_peer("10.0.0.1", 5000, start);
  Peer b = make_forwarder("10.0.0.2", 6000, start);
  Mids mids = negotiate(a, b);
  SimNet net(a, b, {.min_delay = 20ms, .max_delay = 20ms, .rate_back_bps = 600'000});
  net.run_for(2s);
  ASSERT_EQ(events_of<event::Connected>(a).size(), 1u);
  std::string back = add_send_line(b, a, MediaKind::Video);
  net.run_for(100ms);
  std::size_t seen = 0, forwarded = 0;
  std::mt19937 rng(9);
  std::uint8_t pt = h264_pt(a.session, mids.camera);
  std::optional<std::chrono::milliseconds> came_down{};
  for (int i = 0; i < 180 && !came_down; ++i) {
    ASSERT_TRUE(a.session.write(mids.camera, pt, net.now(), 3000u * i, make_access_unit(rng, i == 0, 4500)));
    net.run_for(33ms);
    for (; seen < b.events.size(); ++seen)
      if (auto* in = std::get_if<event::RtpIn>(&b.events[seen]))
        forwarded += b.session.forward(back, in->packet.pt, net.now(), in->packet) ? 1 : 0;
    if (b.session.bandwidth_estimate() < 800'000) came_down = i * 33ms;
  }
  EXPECT_GT(forwarded, 100u);
  ASSERT_TRUE(came_down) << "estimate " << b.session.bandwidth_estimate();
  EXPECT_FALSE(events_of<event::MediaData>(a).empty());
}

// A removed line goes out with port 0 and inactive; the peer ends it, and
// nothing can be sent on it any more.
TEST(SessionPair, RemovedLineEndsOnBothSides) {
  Instant start{std::chrono::seconds(1000)};
  Peer a = make_peer("10.0.0.1", 5000, start);
  Peer b = make_forwarder("10.0.0.2", 6000, start);
  Mids mids = negotiate(a, b);
  SimNet net(a, b, {});
  net.run_for(2s);
  std::string keep = add_send_line(b, a, MediaKind::Video);
  std::string gone = add_send_line(b, a, MediaKind::Video);
  ASSERT_TRUE(b.session.has_writer(gone));

  auto change = b.session.sdp_api();
  change.remove_media(gone);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  auto parsed = parse_sdp(write_sdp(offer->first), SdpType::Offer);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->media.size(), 5u);
  EXPECT_EQ(parsed->media[4].port, 0);
  EXPECT_EQ(parsed->media[4].direction, Direction::Inactive);
  EXPECT_EQ(parsed->bundle, (std::vector<std::string>{mids.audio, mids.camera, mids.screen, keep}));
  auto answer = a.session.accept_offer(*parsed);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(a.session.media(gone)->direction, Direction::Inactive);
  EXPECT_EQ(a.session.media(keep)->direction, Direction::RecvOnly);
  // Even an answer that still lists the line with a port keeps it ended.
  auto parsed_answer = parse_sdp(write_sdp(*answer), SdpType::Answer);
  ASSERT_TRUE(parsed_answer);
  parsed_answer->media[4].port = 9;
  ASSERT_TRUE(b.session.accept_answer(std::move(offer->second), *parsed_answer));
  EXPECT_FALSE(b.session.has_writer(gone));
  EXPECT_TRUE(b.session.has_writer(keep));
  EXPECT_FALSE(b.session.forward(gone, 127, net.now(), RtpPacket{.pt = 127, .payload = {1, 2}}));
  // A change that removes an unknown line only still makes an offer of the same lines.
  auto again = b.session.sdp_api();
  again.remove_media("nix");
  auto second = again.apply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.media.size(), 5u);
  EXPECT_EQ(second->first.media[4].port, 0);
}

// A line the peer offered keeps the peer's payload types in our later
// offers, so what it sends stays readable after the re-negotiation.
TEST(SessionPair, ReofferKeepsThePeersPayloadTypes) {
  Instant start{std::chrono::seconds(1000)};
  SessionConfig own;
  own.codecs = {{MediaKind::Audio, "opus", 48000, 2, 100, std::nullopt, "minptime=10;useinbandfec=1"},
                {MediaKind::Video, "H264", 90000, 0, 101, 102,
                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"}};
  auto created = Session::create(own, start);
  ASSERT_TRUE(created);
  Peer a{std::move(*created), *parse_endpoint("10.0.0.1", 5000), {}, {}};
  ASSERT_TRUE(a.session.add_local_candidate(a.address));
  Peer b = make_peer("10.0.0.2", 6000, start);
  Mids mids = negotiate(a, b);
  SimNet net(a, b, {});
  net.run_for(2s);
  add_send_line(b, a, MediaKind::Video);
  auto camera = b.session.media(mids.camera);
  ASSERT_TRUE(camera);
  ASSERT_FALSE(camera->codecs.empty());
  for (const auto& c : camera->codecs) EXPECT_TRUE(c.pt == 101 || c.pt == 102) << int(c.pt);
  std::mt19937 rng(4);
  Bytes unit = make_access_unit(rng, true, 5000);
  ASSERT_TRUE(a.session.write(mids.camera, 101, net.now(), 0, unit));
  net.run_for(200ms);
  auto got = events_of<event::MediaData>(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pt, 101);
  EXPECT_EQ(got[0].data, unit);
}

// A peer may number a line's payload types anew in a re-offer. Both sides
// then send under the new numbers, and what is lost is repaired under the
// new retransmission numbers: every access unit arrives once, unchanged.
TEST(SessionPair, RenumberingReofferKeepsRepairsRight) {
  // Renumbered: H.264 127 and VP8 96 swap numbers; their retransmission
  // numbers (121 and 97) stay and repair the other number now.
  const std::map<std::uint8_t, std::uint8_t> renumber{{127, 96}, {96, 127}};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    Pair p;
    SimNet net(p.a, p.b, {.min_delay = 15ms, .max_delay = 30ms}, seed);
    std::mt19937 loss(seed);
    int media = 0;
    net.filter = [&](const Transmit& t) {
      bool rtp = classify(t.data) == DatagramKind::Rtp;
      return rtp && ++media > 60 && loss() % 20 == 0;
    };
    net.run_for(2s);
    ASSERT_EQ(events_of<event::Connected>(p.a).size(), 1u);
    std::mt19937 rng(seed);
    // Some units first, so that the retransmission streams are known.
    std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
    ASSERT_EQ(pt, 127);
    std::vector<Bytes> a_units, b_units;
    for (int i = 0; i < 20; ++i) {
      a_units.push_back(make_access_unit(rng, i == 0, 6000));
      ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 3000u * i, a_units.back()));
      net.run_for(33ms);
    }
    net.run_for(1s);

    auto change = p.b.session.sdp_api();
    change.add_media(MediaKind::Audio, Direction::SendOnly);
    auto offer = change.apply();
    ASSERT_TRUE(offer);
    for (Sdp* sdp : {&offer->first, &offer->second.offer})
      for (auto& m : sdp->media) {
        if (m.mid != p.mids.camera) continue;
        for (auto& c : m.codecs) {
          if (auto to = renumber.find(c.pt); to != renumber.end()) c.pt = to->second;
          if (auto apt = c.apt(); apt && renumber.count(*apt))
            c.fmtp = fmt::format("apt={}", renumber.at(*apt));
        }
      }
    auto parsed = parse_sdp(write_sdp(offer->first), SdpType::Offer);
    ASSERT_TRUE(parsed) << parsed.error();
    auto answer = p.a.session.accept_offer(*parsed);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(
        p.b.session.accept_answer(std::move(offer->second), *parse_sdp(write_sdp(*answer), SdpType::Answer)));

    ASSERT_EQ(h264_pt(p.a.session, p.mids.camera), 96);
    ASSERT_EQ(h264_pt(p.b.session, p.mids.camera), 96);
    for (int i = 0; i < 60; ++i) {
      a_units.push_back(make_access_unit(rng, i % 30 == 0, 500 + rng() % 6000));
      ASSERT_TRUE(p.a.session.write(p.mids.camera, 96, net.now(), 3000u * (20 + i), a_units.back()));
      b_units.push_back(make_access_unit(rng, i % 30 == 0, 500 + rng() % 6000));
      ASSERT_TRUE(p.b.session.write(p.mids.camera, 96, net.now(), 3000u * i, b_units.back()));
      net.run_for(33ms);
    }
    // A last unit without loss shows the receivers the end of the ones before.
    net.filter = nullptr;
    a_units.push_back(make_access_unit(rng, false, 500));
    ASSERT_TRUE(p.a.session.write(p.mids.camera, 96, net.now(), 3000u * 80, a_units.back()));
    b_units.push_back(make_access_unit(rng, false, 500));
    ASSERT_TRUE(p.b.session.write(p.mids.camera, 96, net.now(), 3000u * 60, b_units.back()));
    net.run_for(1500ms);
    EXPECT_GT(net.dropped(), 10u);
    for (auto [to, sent] : {std::pair{&p.b, &a_units}, {&p.a, &b_units}}) {
      std::vector<Bytes> got;
      for (const auto& m : events_of<event::MediaData>(*to)) {
        EXPECT_EQ(m.mid, p.mids.camera);
        // The first 20 of a's went out as 127.
        EXPECT_EQ(m.pt, sent == &a_units && got.size() < 20 ? 127 : 96) << "unit " << got.size();
        got.push_back(m.data);
      }
      EXPECT_TRUE(got == *sent) << "seed " << seed << ": " << got.size() << " units of " << sent->size();
    }
  }
}

TEST(SessionPair, RefusalsAndBadInput) {
  Pair p;
  // A second answer has no pending offer any more.
  auto change = p.a.session.sdp_api();
  change.add_media(MediaKind::Audio, Direction::SendRecv);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  Sdp bad_answer = offer->first;
  bad_answer.type = SdpType::Answer;
  EXPECT_FALSE(p.a.session.accept_answer(PendingOffer{offer->first, offer->second.id + 1}, bad_answer));
  // An answer without the offered mids is refused.
  Sdp empty_answer = bad_answer;
  empty_answer.media.clear();
  EXPECT_FALSE(p.a.session.accept_answer(std::move(offer->second), empty_answer));
  // Writes with a payload type that was not agreed are refused.
  EXPECT_FALSE(p.a.session.write(p.mids.audio, 127, p.start, 0, Bytes{1, 2, 3}));
  EXPECT_FALSE(p.a.session.write("nope", 111, p.start, 0, Bytes{1, 2, 3}));
  // Datagrams of no known kind and RTP before the connection are errors, not crashes.
  Endpoint from{1, 2}, to = p.a.address;
  EXPECT_FALSE(p.a.session.handle_receive(p.start, from, to, Bytes{}));
  EXPECT_FALSE(p.a.session.handle_receive(p.start, from, to, Bytes{99, 1, 2}));
  EXPECT_FALSE(p.a.session.handle_receive(p.start, from, to, Bytes(40, 0x80)));
  EXPECT_TRUE(p.a.session.is_alive());

  // An offer without a fingerprint cannot be authenticated: the fresh session gives up.
  auto c = make_peer("10.0.0.3", 7000, p.start);
  auto d = make_peer("10.0.0.4", 8000, p.start);
  auto ch = c.session.sdp_api();
  ch.add_media(MediaKind::Audio, Direction::SendRecv);
  auto o = ch.apply();
  Sdp no_fp = o->first;
  for (auto& m : no_fp.media) m.fingerprint.clear();
  EXPECT_FALSE(d.session.accept_offer(no_fp));
  EXPECT_FALSE(d.session.is_alive());
  Sdp no_media = o->first;
  no_media.media.clear();
  EXPECT_FALSE(c.session.accept_offer(no_media));
}

TEST(SessionPair, WrongFingerprintNeverConnects) {
  Instant start{std::chrono::seconds(1000)};
  Peer a = make_peer("10.0.0.1", 5000, start);
  Peer b = make_peer("10.0.0.2", 6000, start);
  auto change = a.session.sdp_api();
  change.add_media(MediaKind::Audio, Direction::SendRecv);
  auto offer = change.apply();
  auto answer = b.session.accept_offer(offer->first);
  ASSERT_TRUE(answer);
  // Someone in between swapped the certificate hash.
  for (auto& m : answer->media) m.fingerprint[0] = m.fingerprint[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(a.session.accept_answer(std::move(offer->second), *answer));
  SimNet net(a, b, {});
  net.run_for(3s);
  EXPECT_TRUE(events_of<event::Connected>(a).empty());
  EXPECT_FALSE(a.session.is_alive());
}

TEST(SessionPair, SilentPeerEndsTheConnection) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  ASSERT_EQ(events_of<event::Connected>(p.a).size(), 1u);
  // From now on nothing gets through: consent runs out.
  net.filter = [](const Transmit&) { return true; };
  net.run_for(40s);
  auto states = events_of<event::IceStateChanged>(p.a);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, IceState::Disconnected);
  EXPECT_FALSE(p.a.session.is_alive());
}

TEST(SessionPair, LossLowersTheBandwidthEstimate) {
  Pair p;
  SimNet net(p.a, p.b, {.media_loss = 0.3}, 5);
  net.run_for(2s);
  std::mt19937 rng(5);
  std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        p.a.session.write(p.mids.camera, pt, net.now(), 3000u * i, make_access_unit(rng, false, 3000)));
    net.run_for(33ms);
  }
  auto est = events_of<event::BandwidthEstimate>(p.a);
  ASSERT_GE(est.size(), 2u);
  EXPECT_EQ(est.front().bps, 2'000'000u);
  EXPECT_LT(est.back().bps, 1'500'000u);
  EXPECT_EQ(p.a.session.bandwidth_estimate(), est.back().bps);
}

// Every RTP packet (audio, video, retransmission) carries the next
// transport-wide number; the receiver answers with feedback every 50 ms or
// so while packets come, and stops when they stop.
TEST(SessionPair, TransportWideNumbersAndFeedback) {
  Pair p;
  SimNet net(p.a, p.b, {});
  net.run_for(2s);
  std::vector<std::uint16_t> numbers;
  std::vector<Instant> feedback_at;
  net.filter = [&](const Transmit& t) {
    if (t.source == p.a.address && classify(t.data) == DatagramKind::Rtp) {
      auto rtp = parse_rtp(t.data);  // SRTP leaves the header readable
      EXPECT_TRUE(rtp && rtp->extension(3));
      if (rtp && rtp->extension(3)) numbers.push_back(get16(rtp->extension(3)->data.data()));
      return numbers.size() % 20 == 0;  // losses bring retransmissions
    }
    if (t.source == p.b.address && t.data.size() > 2 && t.data[1] == 205 && (t.data[0] & 0x1f) == 15)
      feedback_at.push_back(net.now());
    return false;
  };
  std::mt19937 rng(4);
  std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(
        p.a.session.write(p.mids.camera, pt, net.now(), 3000u * i, make_access_unit(rng, i == 0, 4000)));
    ASSERT_TRUE(p.a.session.write(p.mids.audio, 111, net.now(), 960u * i, Bytes(60, 1)));
    net.run_for(33ms);
  }
  Instant stopped = net.now();
  net.run_for(1s);
  ASSERT_GT(numbers.size(), 100u);
  EXPECT_GE(net.dropped(), 5u);
  for (std::size_t i = 1; i < numbers.size(); ++i)
    ASSERT_EQ(static_cast<std::uint16_t>(numbers[i] - numbers[i - 1]), 1) << "packet " << i;
  ASSERT_GE(feedback_at.size(), 12u);
  EXPECT_LE(feedback_at.size(), 30u);
  for (std::size_t i = 1; i < feedback_at.size(); ++i) EXPECT_GE(feedback_at[i] - feedback_at[i - 1], 49ms);
  EXPECT_LT(feedback_at.back(), stopped + 200ms);
}

// Sends video as an encoder that follows the estimate would: an access
// unit every 33 ms, sized for the estimate at that moment. each(t) is called
// after every unit with the simulated time since the start.
void follow_estimate(Pair& p, SimNet& net, std::chrono::milliseconds duration, std::mt19937& rng,
                     const std::function<void(std::chrono::milliseconds)>& each) {
  static std::uint32_t frame = 0;
  std::uint8_t pt = h264_pt(p.a.session, p.mids.camera);
  Instant start = net.now();
  while (net.now() < start + duration) {
    std::size_t bytes = p.a.session.bandwidth_estimate() / 8 / 30;
    ASSERT_TRUE(p.a.session.write(p.mids.camera, pt, net.now(), 3000u * frame,
                                  make_access_unit(rng, frame % 300 == 0, bytes)));
    ++frame;
    net.run_for(33ms);
    each(std::chrono::duration_cast<std::chrono::milliseconds>(net.now() - start));
  }
}

// The estimate as the sender follows it through a 2.5 Mbit/s bottleneck
// (20 ms each way, a queue of 100 ms at that rate): it reaches the link's
// rate and then swings around it as additive increase and multiplicative
// decrease do, without ever filling the queue. When the link drops to
// 600 kbit/s it follows within 2 s, and the queue built meanwhile drains.
TEST(SessionPair, EstimateFollowsABottleneck) {
  constexpr double kLink = 2'500'000, kLow = 600'000;
  Pair p;
  SimNet net(p.a, p.b, {.min_delay = 20ms, .max_delay = 20ms, .rate_bps = 2'500'000, .queue_bytes = 32'000});
  net.run_for(2s);
  std::mt19937 rng(11);
  double weighted = 0, lowest = kLink, highest = 0;
  std::optional<std::chrono::milliseconds> within_10{};
  follow_estimate(p, net, 15s, rng, [&](std::chrono::milliseconds t) {
    auto e = static_cast<double>(p.a.session.bandwidth_estimate());
    if (!within_10 && std::abs(e - kLink) < 0.1 * kLink) within_10 = t;
    if (t < 5s) return;
    weighted += e;
    lowest = std::min(lowest, e);
    highest = std::max(highest, e);
  });
  ASSERT_TRUE(within_10);
  EXPECT_LT(*within_10, 5s);
  double mean = weighted / std::floor(10s / 33ms);
  EXPECT_NEAR(mean, kLink, 0.1 * kLink);
  EXPECT_GT(lowest, 0.8 * kLink);
  EXPECT_LT(highest, 1.15 * kLink);
  EXPECT_EQ(net.dropped(), 0u) << "the queue overflowed";

  net.set_rate(600'000);
  std::optional<std::chrono::milliseconds> below{}, drained{};
  double after_drain_lowest = kLow;
  follow_estimate(p, net, 10s, rng, [&](std::chrono::milliseconds t) {
    auto e = static_cast<double>(p.a.session.bandwidth_estimate());
    if (!below && e < 700'000) below = t;
    if (below && !drained && net.queue_delay() < 100ms) drained = t;
    if (drained && net.queue_delay() >= 100ms) ADD_FAILURE() << "queue full again at " << t.count() << " ms";
    if (drained) after_drain_lowest = std::min(after_drain_lowest, e);
  });
  ASSERT_TRUE(below);
  EXPECT_LT(*below, 2s);
  ASSERT_TRUE(drained);
  EXPECT_LT(*drained, 4s);
  EXPECT_GT(after_drain_lowest, 0.5 * kLow) << "the estimate collapsed";
  EXPECT_EQ(p.a.session.bandwidth_estimate(), events_of<event::BandwidthEstimate>(p.a).back().bps);
}

// Random loss of 2 % is no reason to send less: through a 2.5 Mbit/s
// bottleneck the estimate stays above 80 % of the link; without one it
// keeps growing from where it starts.
TEST(SessionPair, RandomLossDoesNotCollapseTheEstimate) {
  struct Case {
    const char* name;
    std::uint64_t rate;
    double floor;  // the estimate from 3 s on stays above this
  };
  const Case cases[] = {{"2.5 Mbit/s bottleneck", 2'500'000, 0.8 * 2'500'000},
                        {"no bottleneck", 0, 0.8 * 2'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    SimNet net(
        p.a, p.b,
        {.media_loss = 0.02, .min_delay = 20ms, .max_delay = 20ms, .rate_bps = c.rate, .queue_bytes = 32'000},
        7);
    net.run_for(2s);
    std::mt19937 rng(12);
    double lowest = 1e12;
    follow_estimate(p, net, 12s, rng, [&](std::chrono::milliseconds t) {
      if (t >= 3s) lowest = std::min(lowest, static_cast<double>(p.a.session.bandwidth_estimate()));
    });
    EXPECT_GT(net.dropped(), 30u);
    EXPECT_GT(lowest, c.floor);
    if (!c.rate) {
      EXPECT_GT(p.a.session.bandwidth_estimate(), 2'000'000u);
    }
  }
}

TEST(SessionPair, BundleUsesOnlyTheFirstLinesTransport) {
  // An offerer may give each bundled line a transport of its own until the
  // answer accepts the bundle; then only the first line's transport is used,
  // so the other lines' candidates are never checked.
  Instant start{std::chrono::seconds(1000)};
  Peer a = make_peer("10.0.0.1", 5000, start);
  Peer b = make_peer("10.0.0.2", 6000, start);
  auto change = a.session.sdp_api();
  change.add_media(MediaKind::Audio, Direction::SendRecv);
  change.add_media(MediaKind::Video, Direction::SendRecv);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  auto parsed = parse_sdp(write_sdp(offer->first), SdpType::Offer);
  ASSERT_TRUE(parsed) << parsed.error();
  SdpMedia& video = parsed->media.at(1);
  video.ice_ufrag = "othr";
  video.ice_pwd = "anotherpasswordof24chars";
  ASSERT_EQ(video.candidates.size(), 1u);
  video.candidates[0].port = 5002;
  video.candidates[0].priority += 1000;  // would be checked first
  auto answer = b.session.accept_offer(*parsed);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(a.session.accept_answer(std::move(offer->second), *answer));
  SimNet net(a, b, {});
  std::set<std::uint16_t> ports_b_sent_to;
  net.filter = [&](const Transmit& t) {
    if (t.source == b.address) ports_b_sent_to.insert(t.destination.port);
    return false;
  };
  net.run_for(2s);
  EXPECT_EQ(events_of<event::Connected>(b).size(), 1u);
  EXPECT_EQ(ports_b_sent_to, std::set<std::uint16_t>{5000});
}

}  // namespace
}  // namespace ze::rtc::test
