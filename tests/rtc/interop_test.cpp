// Interop with an independent WebRTC peer (python3-aiortc) over UDP on
// loopback: our stack offers and the peer answers, then the other way
// round. Each side sends Opus and H.264 and decodes what it receives; about
// 5 % of the H.264 packets are dropped in both directions, so both sides'
// NACK and RTX have to repair every access unit, and our key-frame request
// has to reach the peer's video sender. As offerer the peer later offers
// anew with a second video line, which we take on and decode too.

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
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "picture/h264mac.h"
#include "rtc/session.h"
#include "support/support.h"

namespace ze::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kVideoStep = 3000;  // 90 kHz ticks per picture at 30 pictures/s, both sides
constexpr int kPeerVideoTarget = 90;
constexpr int kPeerAudioTarget = 150;
constexpr int kOurPictureTarget = 90;
constexpr int kOurAudioTarget = 150;
constexpr int kAddedPictureTarget = 30;
constexpr int kKeyframeRequestAfter = 30;  // pictures decoded before we ask the peer for a key frame

// The peer script with its standard input and output as pipes. The
// destructor kills and reaps it whatever state the test left it in.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not kill it
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~PeerProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool write_text(const std::string& s) {
    return ::write(to_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Complete lines read so far (non-blocking).
  std::vector<std::string> lines() {
    char buf[4096];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      out.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return out;
  }
  int fd() const { return from_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Endpoint local;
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
  void send(const Transmit& t) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(t.destination.ip);
    a.sin_port = htons(t.destination.port);
    (void)sendto(fd, t.data.data(), t.data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

std::string sdp_lines(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out + "END\n";
}

std::string read_sdp(PeerProcess& peer) {
  std::string text;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    for (const auto& line : peer.lines()) {
      if (line == "END") return text;
      text += line + "\r\n";
    }
    pollfd p{peer.fd(), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return text;
}

struct Media {
  std::string audio_mid, video_mid;
};

std::uint8_t payload_type(const Session& s, const std::string& mid, std::string_view name) {
  auto info = s.media(mid);
  if (!info) return 0;
  for (const auto& c : info->codecs)
    if (c.name.size() == name.size() &&
        std::equal(c.name.begin(), c.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return c.pt;
  return 0;
}

// Drops about 5 % of the H.264 packets (not retransmissions) of one
// direction, judged by the RTP header SRTP leaves in clear. The first
// packets always pass: a receiver can only ask for what follows the first
// packet it has seen.
class Loss {
 public:
  explicit Loss(std::uint32_t seed) : rng_(seed) {}
  bool drop(ByteView d, std::uint8_t video_pt) {
    if (video_pt == 0 || d.size() < 12 || (d[0] & 0xc0) != 0x80 || (d[1] & 0x7f) != video_pt) return false;
    if (++seen_ <= 30) return false;
    bool lose = rng_() % 20 == 0;
    dropped_ += lose;
    return lose;
  }
  int dropped() const { return dropped_; }

 private:
  std::mt19937 rng_;
  int seen_ = 0, dropped_ = 0;
};

// What one run saw on our side.
struct Received {
  bool connected = false;
  int opus_frames = 0;
  int pictures = 0;
  int decode_errors = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> picture_sizes;
  std::set<std::int64_t> video_steps;  // RTP time between consecutive access units
  bool keyframe_requested = false;
  int peer_got_keyframe_requests = 0;  // after ours went out
  int peer_keyframe_requests = 0;
  int dropped_out = 0, dropped_in = 0;
  std::vector<event::MediaAdded> added;  // lines the peer's re-offer brought
  std::map<std::string, int> added_pictures;
  std::vector<std::uint64_t> estimates;  // of our session, as it reported them
  nlohmann::json peer;
};

struct Senders {
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> opus{nullptr, opus_encoder_destroy};
  Result<VtEncoder> video = vt_encoder_new(320, 240, 30, 500'000);
  std::vector<std::int16_t> pcm = std::vector<std::int16_t>(960);
  std::vector<std::uint8_t> nv12 = std::vector<std::uint8_t>(320 * 240 * 3 / 2);
  std::uint64_t audio_time = 0, video_time = 0;
  Instant next_audio{}, next_video{};
  Senders() {
    int err = 0;
    opus.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  }

  // A 440 Hz tone every 20 ms and a moving ramp picture every 33 ms.
  void send_due(Session& session, const Media& media, Instant now) {
    if (now >= next_audio) {
      for (int i = 0; i < 960; ++i)
        pcm[i] =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(audio_time + i) / 48000.0));
      unsigned char packet[1500];
      int n = opus_encode(opus.get(), pcm.data(), 960, packet, sizeof packet);
      std::uint8_t pt = payload_type(session, media.audio_mid, "opus");
      if (n > 0 && pt) {
        EXPECT_TRUE(session.write(media.audio_mid, pt, now, audio_time, ByteView(packet, n)));
      }
      audio_time += 960;
      next_audio = std::max(next_audio + 20ms, now - 100ms);
    }
    if (now >= next_video && video) {
      for (std::size_t i = 0; i < nv12.size(); ++i)
        nv12[i] = static_cast<std::uint8_t>((i + video_time / kVideoStep * 4) & 0xff);
      auto units = vt_encode_frame(*video, nv12);
      std::uint8_t pt = payload_type(session, media.video_mid, "H264");
      for (std::size_t i = 0; units && pt && i < units->size(); ++i) {
        EXPECT_TRUE(session.write(media.video_mid, pt, now, video_time, (*units)[i].bytes));
      }
      video_time += kVideoStep;
      next_video = std::max(next_video + 33ms, now - 100ms);
    }
  }
};

// Runs the session against the peer until the peer has decoded its targets
// and we ours, or the time limit: sends Opus and H.264 (once the peer's
// media shows its keys are up), decodes what comes back, asks once for a
// key frame, and answers the peer's key-frame requests and re-offer (when
// it makes one, pictures on the line it adds count too).
Received run(Session& session, PeerProcess& peer, const Media& media, Udp& udp, bool peer_reoffers) {
  Received r;
  Senders send;
  EXPECT_TRUE(send.opus && send.video);
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> opus_dec(nullptr, opus_decoder_destroy);
  int err = 0;
  opus_dec.reset(opus_decoder_create(48000, 1, &err));
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  std::vector<std::int16_t> pcm(5760);
  std::map<std::string, std::uint32_t> last_video_time;  // by mid
  bool peer_media_seen = false;
  Loss loss_out(1), loss_in(2);
  std::uint8_t buf[2048];
  std::map<std::string, VtDecoder> added_decoders;
  std::optional<std::string> reoffer;  // its text while it comes in
  auto ours_done = [&] {
    bool added_done =
        !peer_reoffers || (!r.added.empty() && r.added_pictures[r.added[0].mid] >= kAddedPictureTarget);
    bool remb_seen =
        std::any_of(r.estimates.begin(), r.estimates.end(), [](auto e) { return e < 2'000'000; });
    return r.opus_frames >= kOurAudioTarget && r.pictures >= kOurPictureTarget &&
           r.peer_got_keyframe_requests > 0 && added_done && remb_seen;
  };

  auto on_media = [&](event::MediaData& m) {
    peer_media_seen = true;
    if (m.mid == media.audio_mid) {
      int k = opus_decode(opus_dec.get(), m.data.data(), static_cast<opus_int32>(m.data.size()), pcm.data(),
                          5760, 0);
      if (k == 960) ++r.opus_frames;
      return;
    }
    // Every video line: consecutive pictures one picture interval apart.
    if (auto last = last_video_time.find(m.mid); last != last_video_time.end())
      r.video_steps.insert(std::int64_t{static_cast<std::int32_t>(m.rtp_time - last->second)});
    last_video_time[m.mid] = m.rtp_time;
    bool main_line = m.mid == media.video_mid;
    auto pic = vt_decode_frame(main_line ? decoder : added_decoders[m.mid], m.data, rgba);
    if (!pic) ++r.decode_errors;
    if (pic && *pic) {
      ++(main_line ? r.pictures : r.added_pictures[m.mid]);
      r.picture_sizes.insert({(*pic)->width, (*pic)->height});
    }
    if (r.pictures == kKeyframeRequestAfter && !r.keyframe_requested)
      r.keyframe_requested = session.request_keyframe(media.video_mid);
  };

  for (auto deadline = Clock::now() + 40s; Clock::now() < deadline && !(r.peer.is_object() && ours_done());) {
    auto now = Clock::now();
    if (r.connected && peer_media_seen) send.send_due(session, media, now);
    Instant wake = now + 20ms;
    for (bool more = true; more;) {
      Output o = session.poll_output();
      if (auto* t = std::get_if<Transmit>(&o)) {
        if (!loss_out.drop(t->data, payload_type(session, media.video_mid, "H264"))) udp.send(*t);
      } else if (auto* e = std::get_if<Event>(&o)) {
        if (std::holds_alternative<event::Connected>(*e)) r.connected = true;
        // The first offer's lines come as added lines too; only the re-offer's count here.
        if (auto* a = std::get_if<event::MediaAdded>(e);
            a && a->mid != media.audio_mid && a->mid != media.video_mid)
          r.added.push_back(*a);
        if (auto* m = std::get_if<event::MediaData>(e)) on_media(*m);
        if (auto* b = std::get_if<event::BandwidthEstimate>(e)) r.estimates.push_back(b->bps);
        if (auto* k = std::get_if<event::KeyframeRequest>(e); k && k->mid == media.video_mid && send.video) {
          send.video->force_key_frame = true;
          ++r.peer_keyframe_requests;
        }
      } else {
        wake = std::min(wake, std::get<Instant>(o));
        more = false;
      }
    }
    if (r.connected && peer_media_seen) wake = std::min({wake, send.next_audio, send.next_video});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.fd(), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::clamp<long>(wait, 0, 20)));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
         len = sizeof from) {
      ByteView d(buf, static_cast<std::size_t>(n));
      if (loss_in.drop(d, payload_type(session, media.video_mid, "H264"))) continue;
      Endpoint src{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      auto st = session.handle_receive(Clock::now(), src, udp.local, d);
      EXPECT_TRUE(st) << st.error();
    }
    session.handle_timeout(Clock::now());
    for (const auto& line : peer.lines()) {
      if (line.rfind("RESULT ", 0) == 0) r.peer = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (line == "KEYFRAME_REQUEST video" && r.keyframe_requested) ++r.peer_got_keyframe_requests;
      if (reoffer && line == "END") {
        auto offer = parse_sdp(*reoffer, SdpType::Offer);
        EXPECT_TRUE(offer) << offer.error() << "\n" << *reoffer;
        auto answer = offer ? session.accept_offer(*offer) : Result<Sdp>(fail("unlesbar"));
        EXPECT_TRUE(answer) << answer.error();
        if (answer) {
          EXPECT_TRUE(peer.write_text(sdp_lines(write_sdp(*answer))));
        }
        reoffer.reset();
      } else if (reoffer) {
        *reoffer += line + "\r\n";
      } else if (line == "REOFFER") {
        reoffer.emplace();
      }
    }
  }
  r.dropped_out = loss_out.dropped();
  r.dropped_in = loss_in.dropped();
  return r;
}

void expect_media(const Received& r) {
  EXPECT_TRUE(r.connected);
  ASSERT_TRUE(r.peer.is_object()) << "no report from the peer";
  EXPECT_EQ(r.peer.value("state", ""), "connected");
  EXPECT_GT(r.dropped_out, 0);
  EXPECT_GT(r.dropped_in, 0);
  // The peer decoded our Opus and every one of our 320x240 pictures in a row.
  const auto& audio = r.peer["audio"];
  const auto& video = r.peer["video"];
  EXPECT_GE(audio.value("frames", 0), kPeerAudioTarget) << r.peer.dump();
  EXPECT_EQ(audio.value("sizes", nlohmann::json()), nlohmann::json::parse("[[960,48000]]")) << r.peer.dump();
  EXPECT_GE(video.value("frames", 0), kPeerVideoTarget) << r.peer.dump();
  EXPECT_EQ(video.value("sizes", nlohmann::json()), nlohmann::json::parse("[[320,240]]")) << r.peer.dump();
  EXPECT_EQ(video.value("steps", nlohmann::json()), nlohmann::json::parse("[3000]")) << r.peer.dump();
  // Our receiver reports let the peer measure the round trip on loopback.
  for (const char* kind : {"audio", "video"}) {
    double rtt = r.peer["rtt"].value(kind, -1.0);
    EXPECT_GE(rtt, 0.0) << kind << " " << r.peer.dump();
  }
  // We decoded the peer's Opus and every one of its 640x480 pictures in a row.
  EXPECT_GE(r.opus_frames, kOurAudioTarget);
  EXPECT_GE(r.pictures, kOurPictureTarget);
  EXPECT_EQ(r.decode_errors, 0);
  EXPECT_EQ(r.picture_sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{640, 480}}));
  // The peer's pictures follow its picture clock; a busy machine may make
  // its sender skip one.
  ASSERT_FALSE(r.video_steps.empty());
  for (std::int64_t step : r.video_steps) EXPECT_TRUE(step > 0 && step % kVideoStep == 0) << step;
  // The peer estimates what it receives from our abs-send-time and sends
  // REMB (it has no transport-wide feedback); our estimate starts at 2
  // Mbit/s, comes down to what the peer allows, and without feedback of
  // its own never goes above where it started.
  ASSERT_GE(r.estimates.size(), 2u);
  EXPECT_EQ(r.estimates.front(), 2'000'000u);
  EXPECT_LT(*std::min_element(r.estimates.begin(), r.estimates.end()), 2'000'000u);
  // How far down depends on how busy the machine is; never below the floor.
  EXPECT_GE(*std::min_element(r.estimates.begin(), r.estimates.end()), 50'000u);
  EXPECT_LE(*std::max_element(r.estimates.begin(), r.estimates.end()), 2'000'000u);
  // Our key-frame request reached the peer's video sender.
  EXPECT_TRUE(r.keyframe_requested);
  EXPECT_GE(r.peer_got_keyframe_requests, 1);
}

std::vector<std::string> peer_command(const char* role) {
  return {"/usr/bin/python3", (test::source_dir() / "tests/rtc/aiortc_peer.py").string(), role,
          std::to_string(kPeerAudioTarget), std::to_string(kPeerVideoTarget)};
}

TEST(AiortcInterop, WeOfferThePeerAnswers) {
  Udp udp;
  auto session = Session::create({}, Clock::now());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->add_local_candidate(udp.local));
  // Audio and camera both ways and a screen line we only receive. The peer
  // routes retransmissions by payload type alone, so it could not tell two
  // video lines it receives on apart (we send the mid extension with every
  // packet, retransmissions included, as bundled streams are told apart).
  auto change = session->sdp_api();
  Media media{change.add_media(MediaKind::Audio, Direction::SendRecv),
              change.add_media(MediaKind::Video, Direction::SendRecv)};
  std::string screen = change.add_media(MediaKind::Video, Direction::RecvOnly);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  PeerProcess peer(peer_command("answer"));
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.write_text(sdp_lines(write_sdp(offer->first))));
  std::string answer_text = read_sdp(peer);
  auto answer = parse_sdp(answer_text, SdpType::Answer);
  ASSERT_TRUE(answer) << answer.error() << "\n" << answer_text;
  auto st = session->accept_answer(std::move(offer->second), *answer);
  ASSERT_TRUE(st) << st.error();
  // The peer has nothing to send on the screen line.
  ASSERT_TRUE(session->media(screen));
  EXPECT_EQ(session->media(screen)->direction, Direction::Inactive);
  expect_media(run(*session, peer, media, udp, false));
}

// The peer offers, and once media flows it offers anew with a second video
// line: the re-offer brings a line (its own transport in the offer, bundled
// by our answer) whose pictures we decode as well.
TEST(AiortcInterop, ThePeerOffersWeAnswer) {
  Udp udp;
  auto session = Session::create({}, Clock::now());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->add_local_candidate(udp.local));
  PeerProcess peer(peer_command("offer"));
  ASSERT_TRUE(peer.started());
  std::string offer_text = read_sdp(peer);
  auto offer = parse_sdp(offer_text, SdpType::Offer);
  ASSERT_TRUE(offer) << offer.error() << "\n" << offer_text;
  auto answer = session->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error();
  Media media;
  for (const auto& m : offer->media) (m.kind == MediaKind::Audio ? media.audio_mid : media.video_mid) = m.mid;
  ASSERT_TRUE(peer.write_text(sdp_lines(write_sdp(*answer))));
  auto r = run(*session, peer, media, udp, true);
  expect_media(r);
  ASSERT_EQ(r.added.size(), 1u);
  EXPECT_EQ(r.added[0].kind, MediaKind::Video);
  EXPECT_NE(r.added[0].mid, media.video_mid);
  EXPECT_GE(r.added_pictures[r.added[0].mid], kAddedPictureTarget);
}

}  // namespace
}  // namespace ze::rtc
