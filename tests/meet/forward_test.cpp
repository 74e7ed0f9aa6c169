// The meeting server's forwarder in one process: participants' sessions and
// the forwarder joined by an in-memory network on a simulated clock. Lines
// are added by re-offers with "track" before them, payloads arrive as sent,
// late joiners get what is already published, a leaver's lines end, the
// loudest participant is announced, and bad input is refused with a text.

#include "meet/forward.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "rtc/sdp.h"

namespace ze::standin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using rtc::Bytes;

const rtc::Endpoint kServer{0x0a000064, 5000};  // 10.0.0.100

struct Member {
  std::uint64_t id;
  rtc::Endpoint address;
  rtc::Session session;
  std::string audio{}, camera{};
  std::map<std::string, json> tracks{};  // by our mid
  std::vector<rtc::event::MediaData> media{};
  std::vector<std::string> keyframe_requests{};
  std::optional<std::uint64_t> speaker{};
  std::string server_ufrag{};
  std::size_t offered_lines = 0;  // m-sections of the server's latest offer
  bool hold_offers = false;       // leave the server's offers unanswered
  std::vector<std::string> held{};
};

class Meeting {
 public:
  rtc::Instant now{std::chrono::seconds(1000)};
  Forwarder fwd{kServer};
  std::map<std::uint64_t, Member> members;
  // Drops a datagram on the way when it says so.
  std::function<bool(const rtc::Transmit&)> lose{};
  // RTCP the server sent, by receiver and kind (first byte, packet type):
  // the first 8 bytes of an SRTCP packet stay readable.
  std::map<std::pair<rtc::Endpoint, std::pair<int, int>>, int> server_rtcp{};

  Member& join(std::uint64_t id, const std::string& room = "r") {
    auto s = rtc::Session::create({}, now);
    EXPECT_TRUE(s);
    Member& m =
        members.emplace(id, Member{id, {0x0a000000u + std::uint32_t(id), 6000}, std::move(*s)}).first->second;
    EXPECT_TRUE(m.session.add_local_candidate(m.address));
    auto change = m.session.sdp_api();
    m.audio = change.add_media(rtc::MediaKind::Audio, rtc::Direction::SendRecv);
    m.camera = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
    auto offer = change.apply();
    auto answer = fwd.offer(id, room, rtc::write_sdp(offer->first), now);
    EXPECT_TRUE(answer) << answer.error();
    auto parsed = rtc::parse_sdp(*answer, rtc::SdpType::Answer);
    EXPECT_TRUE(parsed);
    m.server_ufrag = parsed->ufrag();
    EXPECT_TRUE(m.session.accept_answer(std::move(offer->second), *parsed));
    return m;
  }
  void publish(Member& m) {
    EXPECT_TRUE(fwd.publish(m.id, m.audio, false));
    EXPECT_TRUE(fwd.publish(m.id, m.camera, false));
  }

  void on_signal(const SignalOut& s) {
    for (auto& [id, m] : members) {
      if (s.peer && s.peer != id) continue;
      std::string t = s.message["t"];
      if (t == "track") m.tracks[s.message["mid"]] = s.message;
      if (t == "speaker" && s.message["peer"].is_number()) m.speaker = s.message["peer"];
      if (t == "offer") {
        if (m.hold_offers) {
          m.held.push_back(s.message["sdp"]);
          continue;
        }
        auto offer = rtc::parse_sdp(s.message["sdp"].get<std::string>(), rtc::SdpType::Offer);
        ASSERT_TRUE(offer) << offer.error();
        m.offered_lines = offer->media.size();
        auto answer = m.session.accept_offer(*offer);
        ASSERT_TRUE(answer) << answer.error();
        auto st = fwd.answer(id, rtc::write_sdp(*answer));
        ASSERT_TRUE(st) << st.error();
      }
    }
  }

  // Runs everything in 1 ms steps; datagrams arrive in the next step.
  void run_for(std::chrono::milliseconds d) {
    for (auto end = now + d; now < end; now += 1ms) {
      std::vector<rtc::Transmit> flight;
      for (auto& [id, m] : members) {
        m.session.handle_timeout(now);
        for (;;) {
          auto o = m.session.poll_output();
          if (auto* t = std::get_if<rtc::Transmit>(&o)) {
            flight.push_back(std::move(*t));
          } else if (auto* e = std::get_if<rtc::Event>(&o)) {
            if (auto* md = std::get_if<rtc::event::MediaData>(e)) m.media.push_back(std::move(*md));
            if (auto* k = std::get_if<rtc::event::KeyframeRequest>(e)) m.keyframe_requests.push_back(k->mid);
          } else {
            break;
          }
        }
      }
      fwd.timeout(now);
      while (auto t = fwd.poll_transmit()) flight.push_back(std::move(*t));
      while (auto s = fwd.poll_signal()) on_signal(*s);
      for (auto& t : flight) {
        if (lose && lose(t)) continue;
        if (t.source == kServer && is_rtcp(t.data)) ++server_rtcp[{t.destination, {t.data[0], t.data[1]}}];
        if (t.destination == kServer) {
          fwd.receive(now, t.source, t.data);
          continue;
        }
        for (auto& [id, m] : members)
          if (m.address == t.destination)
            (void)m.session.handle_receive(now, t.source, t.destination, t.data);
      }
    }
  }

  // The newest of the lines announced to `to` for that publisher's kind.
  std::string mid_at(const Member& to, std::uint64_t from, const std::string& kind) {
    std::string newest;
    for (const auto& [mid, t] : to.tracks)
      if (t["peer"] == from && t["kind"] == kind && to.session.media(mid) &&
          (newest.empty() || std::stoi(mid) > std::stoi(newest)))
        newest = mid;
    return newest;
  }

  // The payloads that arrived at `to` on its line `mid`.
  static std::vector<Bytes> received(const Member& to, const std::string& mid) {
    std::vector<Bytes> out;
    for (const auto& m : to.media)
      if (m.mid == mid) out.push_back(m.data);
    return out;
  }

  // How many RTCP packets of that kind the server sent to m.
  int rtcp_to(const Member& m, std::pair<int, int> kind) const {
    auto it = server_rtcp.find({m.address, kind});
    return it == server_rtcp.end() ? 0 : it->second;
  }
  static bool is_rtcp(const Bytes& d) {
    return d.size() >= 8 && (d[0] & 0xc0) == 0x80 && d[1] >= 192 && d[1] <= 223;
  }
  static bool is_rtp(const Bytes& d) { return d.size() >= 12 && (d[0] & 0xc0) == 0x80 && !is_rtcp(d); }
};

// RTCP kinds as they stand in the first two bytes.
constexpr std::pair<int, int> kNack{0x81, 205}, kTransportFeedback{0x8F, 205};

Bytes unit(std::mt19937& rng, bool key) {
  Bytes au{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  for (int i = 0; i < 3000; ++i) au.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  return au;
}

TEST(Forwarder, PublishedLinesReachEveryoneUnchangedUntilThePublisherLeaves) {
  Meeting mt;
  Member& ann = mt.join(1);
  Member& bob = mt.join(2);
  mt.run_for(1s);
  mt.publish(ann);
  mt.run_for(200ms);
  // Bob was told of ann's two lines and took them on in a re-offer.
  ASSERT_EQ(bob.tracks.size(), 2u);
  std::string video_at_bob = mt.mid_at(bob, 1, "video"), audio_at_bob = mt.mid_at(bob, 1, "audio");
  ASSERT_FALSE(video_at_bob.empty());
  EXPECT_EQ(bob.tracks[video_at_bob]["screen"], false);
  ASSERT_TRUE(bob.session.media(video_at_bob));
  EXPECT_EQ(bob.session.media(video_at_bob)->direction, rtc::Direction::RecvOnly);
  EXPECT_TRUE(ann.tracks.empty());
  mt.publish(bob);
  mt.run_for(100ms);

  std::mt19937 rng(5);
  std::vector<Bytes> sent, sounds;
  auto send = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      sent.push_back(unit(rng, sent.size() % 30 == 0));
      ASSERT_TRUE(ann.session.write(ann.camera, 127, mt.now, 3000 * sent.size(), sent.back()));
      sounds.push_back(Bytes(300, static_cast<std::uint8_t>(sounds.size())));  // as long as voice codes to
      ASSERT_TRUE(ann.session.write(ann.audio, 111, mt.now, 960 * sounds.size(), sounds.back()));
      // Bob's silence is shorter: he never takes the floor.
      ASSERT_TRUE(bob.session.write(bob.audio, 111, mt.now, 960 * sounds.size(), Bytes(60, 1)));
      mt.run_for(33ms);
    }
  };
  send(40);
  std::vector<Bytes> video, audio;
  for (const auto& m : bob.media) {
    if (m.mid == video_at_bob) video.push_back(m.data);
    if (m.mid == audio_at_bob) audio.push_back(m.data);
  }
  ASSERT_GE(video.size(), 38u);
  EXPECT_TRUE(std::equal(video.begin(), video.end(), sent.begin()));
  ASSERT_GE(audio.size(), 38u);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), sounds.begin()));
  EXPECT_EQ(bob.speaker, 1u);
  EXPECT_EQ(ann.speaker, 1u);

  // A late joiner gets ann's lines at once, and ann a key frame request for it.
  std::size_t requests = ann.keyframe_requests.size();
  Member& cid = mt.join(3);
  mt.run_for(500ms);
  EXPECT_GT(ann.keyframe_requests.size(), requests);
  std::string video_at_cid = mt.mid_at(cid, 1, "video");
  ASSERT_FALSE(video_at_cid.empty());
  std::size_t before = sent.size();
  send(10);
  std::vector<Bytes> cid_video;
  for (const auto& m : cid.media)
    if (m.mid == video_at_cid) cid_video.push_back(m.data);
  ASSERT_FALSE(cid_video.empty());
  EXPECT_TRUE(std::equal(cid_video.rbegin(), cid_video.rend(), sent.rbegin()));
  EXPECT_GE(before + cid_video.size(), sent.size() - 1);

  // A receiver's key-frame request reaches the publisher's camera line.
  requests = ann.keyframe_requests.size();
  mt.run_for(600ms);
  ASSERT_TRUE(bob.session.request_keyframe(video_at_bob));
  mt.run_for(50ms);
  ASSERT_GT(ann.keyframe_requests.size(), requests);
  EXPECT_EQ(ann.keyframe_requests.back(), ann.camera);

  // Ann leaves: her lines end in both other sessions.
  mt.fwd.leave(1);
  mt.run_for(100ms);
  for (Member* m : {&bob, &cid})
    for (const auto& [mid, t] : m->tracks)
      EXPECT_EQ(m->session.media(mid)->direction == rtc::Direction::Inactive, t["peer"] == 1) << mid;
  EXPECT_FALSE(mt.fwd.has_session(1));
}

// Lost packets are repaired leg by leg: what the server lost on its way to a
// receiver comes again from the server's own history (the publisher hears
// no request), what the publisher lost on its way to the server the server
// asks the publisher for; the receiver gets every unit either way. The
// publisher gets transport-wide feedback from the server all along.
TEST(Forwarder, LossIsRepairedOnEachLegAndThePublisherGetsFeedback) {
  Meeting mt;
  Member& ann = mt.join(1);
  Member& bob = mt.join(2);
  mt.run_for(1s);
  mt.publish(ann);
  mt.run_for(200ms);
  const std::string video_at_bob = mt.mid_at(bob, 1, "video");
  ASSERT_FALSE(video_at_bob.empty());

  struct Leg {
    const char* name;
    rtc::Endpoint from, to;
    bool server_asks_ann;
  };
  const Leg legs[] = {{"server to bob", kServer, bob.address, false},
                      {"ann to server", ann.address, kServer, true}};
  std::mt19937 rng(11);
  std::vector<Bytes> sent;
  std::uint64_t frame = 0;
  for (const Leg& leg : legs) {
    int rtp = 0, dropped = 0;
    mt.lose = [&](const rtc::Transmit& t) {
      if (t.source != leg.from || t.destination != leg.to || !Meeting::is_rtp(t.data)) return false;
      bool drop = ++rtp % 20 == 0;
      dropped += drop;
      return drop;
    };
    const int nacks_to_ann = mt.rtcp_to(ann, kNack);
    for (int i = 0; i < 60; ++i) {
      sent.push_back(unit(rng, frame % 30 == 0));
      ASSERT_TRUE(ann.session.write(ann.camera, 127, mt.now, 3000 * ++frame, sent.back()));
      mt.run_for(33ms);
    }
    mt.lose = {};
    mt.run_for(500ms);
    EXPECT_GE(dropped, 8) << leg.name;
    const std::vector<Bytes> got = Meeting::received(bob, video_at_bob);
    EXPECT_EQ(got.size(), sent.size()) << leg.name;
    EXPECT_TRUE(got == sent) << leg.name << ": units arrived changed or out of order";
    EXPECT_EQ(mt.rtcp_to(ann, kNack) > nacks_to_ann, leg.server_asks_ann) << leg.name;
  }
  EXPECT_GT(mt.rtcp_to(ann, kTransportFeedback), 20);
}

// The server only receives on a participant's own lines and says so; the
// places of a leaver's lines are taken by the next joiner's, so the
// descriptions do not grow with every coming and going, and the
// participant forgets the ended lines whose places were taken.
TEST(Forwarder, AnswersReceiveOnlyAndReusesThePlacesOfEndedLines) {
  Meeting mt;
  Member& ann = mt.join(1);
  EXPECT_EQ(ann.session.media(ann.audio)->direction, rtc::Direction::SendOnly);
  EXPECT_EQ(ann.session.media(ann.camera)->direction, rtc::Direction::SendOnly);
  mt.run_for(1s);
  std::mt19937 rng(3);
  std::uint64_t frame = 0;
  for (std::uint64_t id = 2; id <= 4; ++id) {
    Member& other = mt.join(id);
    mt.run_for(1s);
    mt.publish(other);
    mt.run_for(300ms);
    std::string video = mt.mid_at(ann, id, "video");
    ASSERT_FALSE(video.empty()) << "participant " << id;
    EXPECT_EQ(ann.offered_lines, 4u) << "participant " << id;
    // Media of the newcomer arrives on the line that took the old place.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(other.session.write(other.camera, 127, mt.now, 3000 * ++frame, unit(rng, i == 0)));
      mt.run_for(40ms);
    }
    mt.run_for(1s);  // the receiver may look for the stream's start first
    EXPECT_EQ(Meeting::received(ann, video).size(), 5u) << "participant " << id;
    std::string gone_video = video;
    mt.fwd.leave(id);
    mt.members.erase(id);
    mt.run_for(300ms);
    EXPECT_EQ(ann.session.media(gone_video)->direction, rtc::Direction::Inactive);
  }
  std::size_t known = 0;
  for (const auto& [mid, t] : ann.tracks) known += ann.session.media(mid) ? 1 : 0;
  EXPECT_EQ(known, 2u) << "ended lines whose places were taken are forgotten";
}

// A participant's offer that crosses the server's re-offer is answered:
// the server withdraws its own and offers the lines again afterwards.
TEST(Forwarder, ACrossingOfferIsAnsweredAndTheLinesOfferedAgain) {
  Meeting mt;
  Member& ann = mt.join(1);
  Member& bob = mt.join(2);
  mt.run_for(1s);
  bob.hold_offers = true;
  mt.publish(ann);
  mt.run_for(100ms);
  ASSERT_EQ(bob.held.size(), 1u);
  // Bob offers a line of his own without having seen the server's offer.
  auto change = bob.session.sdp_api();
  std::string screen = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  auto answer = mt.fwd.offer(2, "r", rtc::write_sdp(offer->first), mt.now);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(
      bob.session.accept_answer(std::move(offer->second), *rtc::parse_sdp(*answer, rtc::SdpType::Answer)));
  EXPECT_EQ(bob.session.media(screen)->direction, rtc::Direction::SendOnly);
  bob.hold_offers = false;
  mt.run_for(200ms);
  std::string video = mt.mid_at(bob, 1, "video");
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(bob.session.media(video)->direction, rtc::Direction::RecvOnly);
  std::mt19937 rng(8);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ann.session.write(ann.camera, 127, mt.now, 3000 * (i + 1), unit(rng, i == 0)));
    mt.run_for(40ms);
  }
  mt.run_for(1s);
  EXPECT_EQ(Meeting::received(bob, video).size(), 5u);
  ASSERT_TRUE(mt.fwd.publish(2, screen, true));
  mt.run_for(200ms);
  EXPECT_FALSE(mt.mid_at(ann, 2, "video").empty());
}

TEST(Forwarder, RoomsAreKeptApart) {
  Meeting mt;
  Member& ann = mt.join(1, "eins");
  Member& bob = mt.join(2, "zwei");
  mt.run_for(1s);
  mt.publish(ann);
  mt.publish(bob);
  mt.run_for(200ms);
  EXPECT_TRUE(ann.tracks.empty());
  EXPECT_TRUE(bob.tracks.empty());
}

TEST(Forwarder, BadInputIsRefusedWithAText) {
  Meeting mt;
  struct Case {
    const char* what;
    std::function<Status()> call;
    const char* text;
  };
  Member& ann = mt.join(1);
  std::vector<Case> cases{
      {"offer that is no SDP",
       [&]() -> Status {
         auto answer = mt.fwd.offer(2, "r", "kein sdp", mt.now);
         if (answer) return {};
         return fail(answer.error());
       },
       "Angebot unlesbar"},
      {"answer without an offer", [&] { return mt.fwd.answer(1, "v=0"); }, "kein offenes Angebot"},
      {"answer of a stranger", [&] { return mt.fwd.answer(9, "v=0"); }, "kein offenes Angebot"},
      {"publish without a session", [&] { return mt.fwd.publish(9, "0", false); }, "kein Medienkanal"},
      {"publish of an unknown line", [&] { return mt.fwd.publish(1, "77", false); }, "mid 77 sendet nichts"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().starts_with(c.text)) << c.what << ": " << st.error();
  }
  EXPECT_FALSE(mt.fwd.has_session(2));
  // Datagrams from an unknown address, and a check with our user fragment
  // but the wrong password, reach no session and move nobody.
  mt.fwd.receive(mt.now, {0x0a0000ff, 1}, Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  rtc::StunMessage check{.type = rtc::stun::kBindingRequest};
  std::string user = ann.server_ufrag + ":x";
  check.add(rtc::stun::kUsername, Bytes(user.begin(), user.end()));
  mt.fwd.receive(mt.now, {0x0a0000ff, 2}, rtc::encode_stun(check, "falsch"));
  EXPECT_FALSE(mt.fwd.poll_transmit());
}

}  // namespace
}  // namespace ze::standin
