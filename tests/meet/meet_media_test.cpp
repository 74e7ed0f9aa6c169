// Three participants through the stand-in meeting server's media
// forwarding, all on loopback: two clients on our own WebRTC stack, each
// with its own signalling client, and python3-aiortc as an independent
// third whose signalling the test carries. Each receives the others' audio
// and video; what ours receive from each other is byte for byte what was
// sent, also while one of them loses 5 % of its incoming video and has the
// server repair it; a key-frame request reaches the publisher; the one
// sending a tone is announced as the speaker; a participant that leaves
// disappears from the others' sessions.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "meet/aiortc_process.h"
#include "meet/meetsig.h"
#include "picture/h264mac.h"
#include "rtc/session.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using rtc::Bytes;
using rtc::ByteView;

constexpr char kRoom[] = "medien";
constexpr char kPass[] = "pw";

struct MeetServer {
  test::Child child{{test::server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"}};
  std::string base;
  MeetServer() {
    auto url = test::wait_for_listening_url(child, 10s);
    EXPECT_TRUE(url);
    if (url) base = *url;
  }
};

struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  rtc::Endpoint local;
  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  }
  ~Udp() { close(fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  void send(const rtc::Transmit& t) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(t.destination.ip);
    a.sin_port = htons(t.destination.port);
    (void)sendto(fd, t.data.data(), t.data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

std::uint8_t payload_type(const rtc::Session& s, const std::string& mid, std::string_view name) {
  auto info = s.media(mid);
  if (!info) return 0;
  for (const auto& c : info->codecs)
    if (c.name.size() == name.size() &&
        std::equal(c.name.begin(), c.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return c.pt;
  return 0;
}

struct Track {
  std::uint64_t peer = 0;
  std::string kind;
  bool screen = false;
};

// Signalling events as they come, without waiting.
struct Events {
  SignalingClient client;
  std::vector<MeetingEvent> seen;
  std::size_t handled = 0;
  explicit Events(const std::string& base, const std::string& name) {
    auto started = start_signaling_client(base, kRoom, kPass, name, "", false);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) client = std::move(*started);
  }
  template <class F>
  void each_new(F&& f) {
    while (auto e = client.events->try_pop()) seen.push_back(std::move(*e));
    for (; handled < seen.size(); ++handled) f(seen[handled]);
  }
  std::string ended() const {
    std::string all;
    for (const auto& e : seen) all += to_text(e).substr(0, 80) + " | ";
    return all;
  }
  std::optional<std::uint64_t> speaker() const {
    std::optional<std::uint64_t> s;
    for (const auto& e : seen)
      if (auto* x = std::get_if<ev::Sprecher>(&e)) s = x->peer;
    return s;
  }
};

// One of our participants: the three lines a meeting client offers,
// audio (a tone or silence) and camera video sent, everything received kept.
struct OurClient {
  Events sig;
  Udp udp;
  rtc::Session session = std::move(*rtc::Session::create({}, Clock::now()));
  std::optional<rtc::PendingOffer> pending;
  std::string offer_text, audio_mid, camera_mid, screen_mid;
  bool tone;
  double video_loss;  // share of incoming video RTP dropped once media runs
  std::uint64_t me = 0;
  bool answered = false, connected = false, gone = false;
  std::map<std::string, Track> tracks;  // by our mid
  std::vector<Bytes> sent_units, sent_audio;
  std::map<std::string, std::vector<Bytes>> got;  // by our mid
  int keyframe_requests = 0, dropped = 0, seen_video = 0;

  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> opus{nullptr, opus_encoder_destroy};
  Result<VtEncoder> video = vt_encoder_new(320, 240, 30, 400'000);
  std::uint64_t audio_time = 0, video_time = 0;
  rtc::Instant next_audio{}, next_video{};
  std::mt19937 rng{7};

  OurClient(const std::string& base, const std::string& name, bool tone_, double loss)
      : sig(base, name), tone(tone_), video_loss(loss) {
    int err = 0;
    opus.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
    EXPECT_TRUE(session.add_local_candidate(udp.local));
    auto change = session.sdp_api();
    audio_mid = change.add_media(rtc::MediaKind::Audio, rtc::Direction::SendRecv);
    camera_mid = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
    screen_mid = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
    auto offer = change.apply();
    EXPECT_TRUE(offer);
    offer_text = rtc::write_sdp(offer->first);
    pending = std::move(offer->second);
  }

  void on_event(MeetingEvent& e) {
    if (auto* w = std::get_if<ev::Willkommen>(&e); w && !me) {
      me = w->ich;
      send_raw_message(sig.client, {{"t", "offer"}, {"sdp", offer_text}});
    } else if (auto* s = std::get_if<ev::Spur>(&e)) {
      tracks[s->mid] = {s->peer, s->art, s->bildschirm};
    } else if (auto* d = std::get_if<ev::Sdp>(&e); d && d->art == "answer") {
      auto answer = rtc::parse_sdp(d->sdp, rtc::SdpType::Answer);
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_TRUE(pending);
      auto st = session.accept_answer(std::move(*pending), *answer);
      ASSERT_TRUE(st) << st.error();
      pending.reset();
      answered = true;
      for (auto [mid, screen] : {std::pair{audio_mid, false}, {camera_mid, false}, {screen_mid, true}})
        send_raw_message(sig.client, {{"t", "publish"}, {"mid", mid}, {"screen", screen}});
    } else if (d && d->art == "offer") {
      auto offer = rtc::parse_sdp(d->sdp, rtc::SdpType::Offer);
      ASSERT_TRUE(offer) << offer.error();
      auto answer = session.accept_offer(*offer);
      ASSERT_TRUE(answer) << answer.error();
      send_raw_message(sig.client, {{"t", "answer"}, {"sdp", rtc::write_sdp(*answer)}});
    }
  }

  void send_due(rtc::Instant now) {
    if (now >= next_audio) {
      std::vector<std::int16_t> pcm(960);
      for (int i = 0; i < 960 && tone; ++i)
        pcm[i] =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(audio_time + i) / 48000.0));
      unsigned char packet[1500];
      int n = opus_encode(opus.get(), pcm.data(), 960, packet, sizeof packet);
      if (n > 0) {
        sent_audio.emplace_back(packet, packet + n);
        EXPECT_TRUE(session.write(audio_mid, 111, now, audio_time, sent_audio.back()));
      }
      audio_time += 960;
      next_audio = std::max(next_audio + 20ms, now - 100ms);
    }
    if (now >= next_video && video) {
      std::vector<std::uint8_t> nv12(320 * 240 * 3 / 2);
      for (std::size_t i = 0; i < nv12.size(); ++i)
        nv12[i] = static_cast<std::uint8_t>((i + video_time / 3000 * 4) & 0xff);
      auto units = vt_encode_frame(*video, nv12);
      std::uint8_t pt = payload_type(session, camera_mid, "H264");
      for (std::size_t i = 0; units && pt && i < units->size(); ++i) {
        sent_units.push_back((*units)[i].bytes);
        EXPECT_TRUE(session.write(camera_mid, pt, now, video_time, sent_units.back()));
      }
      video_time += 3000;
      next_video = std::max(next_video + 33ms, now - 100ms);
    }
  }

  bool drop_incoming(ByteView d) {
    if (video_loss == 0 || d.size() < 12 || (d[0] & 0xc0) != 0x80) return false;
    std::uint8_t pt = d[1] & 0x7f;
    if (pt != 127 || ++seen_video <= 60) return false;  // only the first transmission of H.264 packets
    bool lose = std::uniform_real_distribution<>(0, 1)(rng) < video_loss;
    dropped += lose;
    return lose;
  }

  void step() {
    if (gone) return;
    sig.each_new([&](MeetingEvent& e) { on_event(e); });
    auto now = Clock::now();
    if (connected && answered) send_due(now);
    for (;;) {
      rtc::Output o = session.poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&o)) {
        udp.send(*t);
      } else if (auto* e = std::get_if<rtc::Event>(&o)) {
        if (std::holds_alternative<rtc::event::Connected>(*e)) connected = true;
        if (auto* m = std::get_if<rtc::event::MediaData>(e)) got[m->mid].push_back(std::move(m->data));
        if (auto* k = std::get_if<rtc::event::KeyframeRequest>(e); k && k->mid == camera_mid && video) {
          video->force_key_frame = true;
          ++keyframe_requests;
        }
      } else {
        break;
      }
    }
    std::uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
         len = sizeof from) {
      ByteView d(buf, static_cast<std::size_t>(n));
      if (drop_incoming(d)) continue;
      (void)session.handle_receive(Clock::now(), {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)},
                                   udp.local, d);
    }
    session.handle_timeout(Clock::now());
  }

  // Our mids of the other participant's lines of one kind.
  std::vector<std::string> mids_of(std::uint64_t peer, const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& [mid, t] : tracks)
      if (t.peer == peer && t.kind == kind) out.push_back(mid);
    return out;
  }
  std::size_t received(std::uint64_t peer, const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& mid : mids_of(peer, kind))
      if (auto it = got.find(mid); it != got.end()) n += it->second.size();
    return n;
  }
  bool line_active(const std::string& mid) const {
    auto info = session.media(mid);
    return info && info->direction != rtc::Direction::Inactive;
  }
};

// The aiortc participant as the test drives it: its signalling client, its
// SDP carried to and from the process, and its reports.
struct TheirClient {
  Events sig;
  test::AiortcProcess peer;
  std::uint64_t me = 0;
  std::optional<std::string> offer_text;
  json report;
  std::map<std::string, Track> tracks;

  explicit TheirClient(const std::string& base) : sig(base, "Aio") {}

  void step() {
    for (auto& [tag, text] : peer.messages()) {
      if (tag == "OFFER") offer_text = text;
      if (tag == "ANSWER") send_raw_message(sig.client, {{"t", "answer"}, {"sdp", text}});
      if (tag.rfind("REPORT ", 0) == 0) report = json::parse(tag.substr(7), nullptr, false);
    }
    sig.each_new([&](MeetingEvent& e) {
      if (auto* w = std::get_if<ev::Willkommen>(&e); w && !me) me = w->ich;
      if (auto* s = std::get_if<ev::Spur>(&e)) tracks[s->mid] = {s->peer, s->art, s->bildschirm};
      if (auto* d = std::get_if<ev::Sdp>(&e)) {
        peer.send_sdp(d->art == "answer" ? "ANSWER" : "OFFER", d->sdp);
        if (d->art == "answer")
          for (const char* mid : {"0", "1"})
            send_raw_message(sig.client, {{"t", "publish"}, {"mid", mid}, {"screen", false}});
      }
    });
    if (me && offer_text) {
      send_raw_message(sig.client, {{"t", "offer"}, {"sdp", *offer_text}});
      offer_text.reset();
    }
  }
  std::size_t frames(std::uint64_t from, const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& [mid, t] : tracks)
      if (t.peer == from && t.kind == kind && report.is_object())
        n += report["frames"].value(mid, json::object()).value("frames", 0);
    return n;
  }
  std::string direction(const std::string& mid) const {
    return report.is_object() ? report["directions"].value(mid, std::string("?")) : "?";
  }
};

// Each received unit is one that was sent, in the order sent, none left out
// after the first; returns how many matched.
std::size_t expect_in_order(const std::vector<Bytes>& sent, const std::vector<Bytes>& got, const char* what) {
  auto at = std::find(sent.begin(), sent.end(), got.empty() ? Bytes{} : got.front());
  EXPECT_NE(at, sent.end()) << what << ": first unit never sent";
  std::size_t matched = 0;
  for (const auto& unit : got) {
    if (at == sent.end() || *at != unit) {
      ADD_FAILURE() << what << ": unit " << matched << " differs from what was sent";
      break;
    }
    ++at;
    ++matched;
  }
  return matched;
}

TEST(MeetMedia, ThreeParticipantsForwardedUnchangedUntilOneLeaves) {
  test::EnvGuard env{{"QX_CONFIG"}};
  test::TempConfig config;
  ::setenv("QX_CONFIG", config.str().c_str(), 1);
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  OurClient ann(server.base, "Ann", true, 0);
  OurClient bob(server.base, "Bob", false, 0.05);
  TheirClient aio(server.base);

  auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit, bool with_bob = true) {
    auto deadline = Clock::now() + limit;
    int report_every = 0;
    while (Clock::now() < deadline) {
      ann.step();
      if (with_bob) bob.step();
      aio.step();
      if (done()) return true;
      if (++report_every % 25 == 0 && aio.me) aio.peer.write_text("REPORT\n");
      pollfd fds[2] = {{ann.udp.fd, POLLIN, 0}, {bob.udp.fd, POLLIN, 0}};
      poll(fds, with_bob ? 2 : 1, 5);
    }
    return false;
  };

  // Everybody receives everybody else's audio and video.
  bool flowing = run_until(
      [&] {
        if (!ann.me || !bob.me || !aio.me) return false;
        for (OurClient* c : {&ann, &bob})
          for (std::uint64_t other : {ann.me, bob.me, aio.me})
            if (other != c->me && (c->received(other, "audio") < 100 || c->received(other, "video") < 60))
              return false;
        return aio.frames(ann.me, "audio") >= 50 && aio.frames(ann.me, "video") >= 30 &&
               aio.frames(bob.me, "audio") >= 50 && aio.frames(bob.me, "video") >= 30;
      },
      60s);
  server.child.wait_for_output("(the whole log)", 500ms);
  ASSERT_TRUE(flowing) << "ann from bob " << ann.received(bob.me, "video") << ", from aio "
                       << ann.received(aio.me, "video") << "; bob from ann " << bob.received(ann.me, "video")
                       << ", from aio " << bob.received(aio.me, "video") << "; aio " << aio.report.dump()
                       << "\n"
                       << "\nann " << ann.sig.ended() << ", bob " << bob.sig.ended() << ", aio "
                       << aio.sig.ended() << "\n"
                       << server.child.output();

  // Tracks were announced per publisher, kind and screen flag.
  for (OurClient* c : {&ann, &bob}) {
    std::uint64_t other = c == &ann ? bob.me : ann.me;
    EXPECT_EQ(c->mids_of(other, "audio").size(), 1u);
    EXPECT_EQ(c->mids_of(other, "video").size(), 2u);
    int screens = 0;
    for (const auto& mid : c->mids_of(other, "video")) screens += c->tracks[mid].screen;
    EXPECT_EQ(screens, 1);
    EXPECT_EQ(c->mids_of(aio.me, "audio").size(), 1u);
    EXPECT_EQ(c->mids_of(aio.me, "video").size(), 1u);
  }
  EXPECT_EQ(aio.tracks.size(), 6u);

  // Ours received exactly the bytes the other sent, bob through 5 % loss.
  auto camera_of = [](OurClient& to, OurClient& from) {
    for (const auto& mid : to.mids_of(from.me, "video"))
      if (!to.tracks[mid].screen) return to.got[mid];
    return std::vector<Bytes>{};
  };
  EXPECT_GE(expect_in_order(ann.sent_units, camera_of(bob, ann), "ann to bob"), 60u);
  EXPECT_GE(expect_in_order(bob.sent_units, camera_of(ann, bob), "bob to ann"), 60u);
  EXPECT_GT(bob.dropped, 0);
  for (auto [to, from] : {std::pair{&ann, &bob}, {&bob, &ann}}) {
    auto audio = to->got[to->mids_of(from->me, "audio").at(0)];
    for (const auto& packet : audio)
      EXPECT_NE(std::find(from->sent_audio.begin(), from->sent_audio.end(), packet), from->sent_audio.end());
  }
  // aiortc's video is a real stream: our decoder makes pictures of it.
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  int pictures = 0;
  for (const auto& unit : ann.got[ann.mids_of(aio.me, "video").at(0)]) {
    auto pic = vt_decode_frame(decoder, unit, rgba);
    pictures += pic && *pic;
  }
  EXPECT_GE(pictures, 30);

  // A key-frame request of a receiver reaches the publisher.
  int before = ann.keyframe_requests;
  std::string ann_camera_at_bob;
  for (const auto& mid : bob.mids_of(ann.me, "video"))
    if (!bob.tracks[mid].screen) ann_camera_at_bob = mid;
  ASSERT_TRUE(bob.session.request_keyframe(ann_camera_at_bob));
  EXPECT_TRUE(run_until([&] { return ann.keyframe_requests > before; }, 10s));

  // Ann sends a tone, the others silence: everybody hears ann speak.
  EXPECT_TRUE(run_until([&] { return ann.sig.speaker() && bob.sig.speaker() && aio.sig.speaker(); }, 10s));
  EXPECT_EQ(ann.sig.speaker(), ann.me);
  EXPECT_EQ(bob.sig.speaker(), ann.me);
  EXPECT_EQ(aio.sig.speaker(), ann.me);

  // Bob leaves: his lines end in ann's session and in aiortc's, while the
  // others' media keeps flowing between them.
  send_leave(bob.sig.client);
  bob.gone = true;
  auto bob_mids_ann = ann.mids_of(bob.me, "audio");
  for (const auto& m : ann.mids_of(bob.me, "video")) bob_mids_ann.push_back(m);
  std::vector<std::string> bob_mids_aio;
  for (const auto& [mid, t] : aio.tracks)
    if (t.peer == bob.me) bob_mids_aio.push_back(mid);
  ASSERT_EQ(bob_mids_aio.size(), 3u);
  std::size_t ann_from_aio = ann.received(aio.me, "video"), aio_from_ann = aio.frames(ann.me, "video");
  bool ended = run_until(
      [&] {
        for (const auto& mid : bob_mids_ann)
          if (ann.line_active(mid)) return false;
        for (const auto& mid : bob_mids_aio)
          if (aio.direction(mid) != "inactive") return false;
        return ann.received(aio.me, "video") > ann_from_aio + 30 &&
               aio.frames(ann.me, "video") > aio_from_ann + 30;
      },
      30s, false);
  EXPECT_TRUE(ended) << aio.report.dump() << "\nann from aio " << ann_from_aio << " -> "
                     << ann.received(aio.me, "video") << "; bob's lines at ann active: "
                     << std::count_if(bob_mids_ann.begin(), bob_mids_ann.end(),
                                      [&](const std::string& m) { return ann.line_active(m); });
  for (const auto& mid : ann.mids_of(aio.me, "video")) EXPECT_TRUE(ann.line_active(mid));
}

}  // namespace
}  // namespace ze
