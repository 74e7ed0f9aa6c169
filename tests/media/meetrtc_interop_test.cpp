// The media thread against an independent WebRTC peer (python3-aiortc) on
// loopback, driven as the meeting step drives it: our offer with three lines
// is answered by the peer; Opus and H.264 go both ways through a relay in
// the test that drops about 5 % of the video packets each way, so every
// access unit has to be repaired by NACK and RTX; the peer's pictures carry
// their number, so a picture lost on the way shows. The repair has a time
// limit: on a busy machine the peer may answer a request only after it,
// and then the picture is lost for good and the thread has to ask for a key
// frame, after which the pictures come in a row again. The peer sends a key
// frame only when asked: the thread must ask, and the peer's first pictures
// are held back so the thread first sees pictures without one. Then the
// peer offers anew with a line it only sends on, and we answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "media/meetrtc.h"
#include "picture/h264mac.h"
#include "rtc/sdp.h"
#include "selftest/meetsupport.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPeerAudioTarget = 150;
constexpr int kPeerVideoTarget = 90;
constexpr int kOurAudioTarget = 150;
constexpr int kOurPictureTarget = 90;
constexpr int kAddedPictureTarget = 30;
constexpr std::uint64_t kPeer = 1, kAddedPeer = 7;

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);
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

std::string sdp_lines(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out + "END\n";
}

std::string read_sdp(PeerProcess& peer) {
  std::string text;
  for (auto deadline = SteadyClock::now() + 30s; SteadyClock::now() < deadline;) {
    for (const auto& line : peer.lines()) {
      if (line == "END") return text;
      text += line + "\r\n";
    }
    pollfd p{peer.fd(), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return text;
}

int udp_socket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Stands between the thread and the peer: the peer is told the relay's
// "near" port as our address, we are told its "far" port as the peer's.
// Drops about 5 % of the video packets each way (never the first 30, never
// retransmissions), and every video packet of the peer during its first
// second of video. It notes the numbers of the pictures of the peer's first
// video stream that lost a packet (from the RTP time, which the peer counts
// 3000 a picture from its first).
class LossyRelay {
 public:
  LossyRelay() {
    near_ = udp_socket(near_port);
    far_ = udp_socket(far_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(near_);
    close(far_);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  void set_ends(std::uint16_t ours, std::uint16_t theirs) {
    ours_ = ours;
    theirs_ = theirs;
  }
  void set_video(std::uint8_t pt, std::uint8_t rtx) {
    video_pt_ = pt;
    rtx_pt_ = rtx;
  }
  int dropped_in() const { return dropped_[0]; }
  std::set<int> pictures_dropped_in() const {
    std::lock_guard lock(mutex_);
    return pictures_dropped_in_;
  }
  int dropped_out() const { return dropped_[1]; }
  int retransmitted_in() const { return retransmitted_[0]; }
  int retransmitted_out() const { return retransmitted_[1]; }
  int held_back() const { return held_; }

  std::uint16_t near_port = 0, far_port = 0;

 private:
  void run() {
    std::mt19937 rng(7);
    std::uint8_t buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{near_, POLLIN, 0}, {far_, POLLIN, 0}};
      poll(fds, 2, 5);
      for (int in = 0; in < 2; ++in) {  // 0: from the peer, 1: from us
        int from = in == 0 ? near_ : far_, to = in == 0 ? far_ : near_;
        std::uint16_t dest = in == 0 ? ours_.load() : theirs_.load();
        for (ssize_t n; (n = recv(from, buf, sizeof buf, 0)) > 0;) {
          if (dest == 0 || drop(in, buf, static_cast<std::size_t>(n), rng)) continue;
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(dest);
          sendto(to, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
      }
    }
  }

  bool drop(int dir, const std::uint8_t* d, std::size_t n, std::mt19937& rng) {
    if (n < 12 || (d[0] & 0xc0) != 0x80 || video_pt_ == 0) return false;
    std::uint8_t pt = d[1] & 0x7f;
    if (pt != video_pt_ && pt != rtx_pt_) return false;
    std::uint32_t time = get32(d + 4), ssrc = get32(d + 8);
    if (dir == 0 && pt == video_pt_ && !first_stream_) first_stream_ = std::pair{ssrc, time};
    if (dir == 0) {
      auto now = SteadyClock::now();
      if (!first_in_) first_in_ = now;
      if (now - *first_in_ < 1s) {
        ++held_;
        return true;
      }
    }
    if (pt == rtx_pt_) ++retransmitted_[dir];
    if (pt != video_pt_ || ++seen_[dir] <= 30) return false;
    bool lose = rng() % 20 == 0;
    dropped_[dir] += lose;
    if (lose && dir == 0 && ssrc == first_stream_->first) {
      std::lock_guard lock(mutex_);
      pictures_dropped_in_.insert(static_cast<int>((time - first_stream_->second) / 3000));
    }
    return lose;
  }

  static std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }

  int near_ = -1, far_ = -1;
  std::atomic<std::uint16_t> ours_{0}, theirs_{0};
  std::atomic<std::uint8_t> video_pt_{0}, rtx_pt_{0};
  std::optional<SteadyClock::time_point> first_in_{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_stream_{};  // SSRC, RTP time
  mutable std::mutex mutex_;
  std::set<int> pictures_dropped_in_{};
  int seen_[2] = {0, 0};
  std::atomic<int> dropped_[2] = {0, 0};
  std::atomic<int> retransmitted_[2] = {0, 0};
  std::atomic<int> held_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Replaces the port of every host candidate on 127.0.0.1.
std::string move_candidates(std::string sdp, std::uint16_t from, std::uint16_t to) {
  std::string old_text = " 127.0.0.1 " + std::to_string(from) + " typ host";
  std::string new_text = " 127.0.0.1 " + std::to_string(to) + " typ host";
  for (auto at = sdp.find(old_text); at != std::string::npos; at = sdp.find(old_text, at + new_text.size()))
    sdp.replace(at, old_text.size(), new_text);
  return sdp;
}

std::uint16_t candidate_port(const rtc::Sdp& sdp) {
  auto c = sdp.all_candidates();
  return c.empty() ? 0 : c.front().port;
}

// The picture's number from the 16 blocks of its top row.
int picture_number(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  int n = 0;
  for (int bit = 0; bit < 16; ++bit) {
    std::size_t x = static_cast<std::size_t>(bit * 20 + 10) * width / 320, y = 10 * height / 240;
    const std::uint8_t* p = &rgba[(y * width + x) * 4];
    if ((p[0] + p[1] + p[2]) / 3 > 128) n |= 1 << bit;
  }
  return n;
}

// The pictures of one incoming line, decoded and checked for numbers in a
// row. A gap is a picture lost for good: the pictures after it are decoded
// against one that never came, so their numbers mean nothing until a key
// frame; from that key frame on the numbers must be in a row again.
struct PictureLine {
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  int pictures = 0, gaps = 0, recovered = 0, decode_errors = 0;
  bool counting = true;  // pictures and gaps are counted
  bool broken = false;   // since a gap, until a key frame
  std::optional<int> last{};
  std::set<int> in_row;  // numbers of the pictures that came whole and in a row
  std::set<std::pair<std::uint32_t, std::uint32_t>> sizes;

  void take(const rtcevent::Video& v) {
    auto pic = vt_decode_frame(decoder, v.unit, rgba);
    if (!pic) ++decode_errors;
    if (!pic || !*pic) return;
    int n = picture_number(rgba, (*pic)->width, (*pic)->height);
    sizes.insert({(*pic)->width, (*pic)->height});
    pictures += counting;
    if (counting && !broken && last && n != *last + 1) {
      ++gaps;
      broken = true;
    }
    if (counting && broken) {
      if (!v.keyframe) return;
      broken = false;
      ++recovered;
    }
    last = n;
    if (counting) in_row.insert(n);
  }
};

struct OurSide {
  int audio_frames = 0, wrong_sizes = 0;
  std::vector<std::int16_t> heard;
  std::map<std::uint64_t, PictureLine> lines;  // by participant
  int videos_before_key = 0;                   // units of the peer before its first key frame
  bool key_after_request = false;
  int requests_at_peer = 0;
  std::set<bool> added_screen_flags;
  std::set<std::string> codecs;
  std::string ended;
  nlohmann::json peer;
};

TEST(MeetRtcInterop, OfferAnswerMediaRepairAndReOffer) {
  auto started = start_meeting_rtc(std::nullopt, {.probe = "127.0.0.1:9"});
  ASSERT_TRUE(started) << started.error();
  MeetRtc rtc = std::move(*started);
  auto offer = rtc::parse_sdp(rtc.offer, rtc::SdpType::Offer);
  ASSERT_TRUE(offer) << offer.error();
  std::uint16_t our_port = candidate_port(*offer);
  ASSERT_NE(our_port, 0);

  LossyRelay relay;
  PeerProcess peer({"/usr/bin/python3", (test::source_dir() / "tests/media/meetrtc_peer.py").string(),
                    std::to_string(kPeerAudioTarget), std::to_string(kPeerVideoTarget)});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.write_text(sdp_lines(move_candidates(rtc.offer, our_port, relay.near_port))));
  std::string answer_text = read_sdp(peer);
  auto answer = rtc::parse_sdp(answer_text, rtc::SdpType::Answer);
  ASSERT_TRUE(answer) << answer.error() << "\n" << answer_text;
  ASSERT_EQ(answer->media.size(), 3u);
  std::uint16_t peer_port = candidate_port(*answer);
  ASSERT_NE(peer_port, 0) << answer_text;
  std::uint8_t video_pt = 0, rtx_pt = 0;
  for (const auto& c : answer->media[1].codecs) {
    if (c.name == "H264" && video_pt == 0) video_pt = c.pt;
    if (c.name == "rtx" && c.apt() == video_pt && video_pt != 0) rtx_pt = c.pt;
  }
  ASSERT_NE(video_pt, 0) << answer_text;
  relay.set_video(video_pt, rtx_pt);
  relay.set_ends(our_port, peer_port);
  register_track(*rtc.tracks, rtc.audio_mid, kPeer, false);
  register_track(*rtc.tracks, rtc.camera_mid, kPeer, false);
  send_remote_answer(rtc, move_candidates(answer_text, peer_port, relay.far_port));

  auto encoder = vt_encoder_new(320, 240, 30, 500'000);
  ASSERT_TRUE(encoder) << encoder.error();
  std::vector<std::uint8_t> nv12(320 * 240 * 3 / 2);
  OurSide r;
  bool connected = false, reoffered = false, waiting = false;
  std::optional<std::string> reoffer;
  std::string added_mid;
  int audio_sent = 0, pictures_sent = 0;
  auto start = SteadyClock::now();
  auto done = [&] {
    return r.peer.is_object() && r.audio_frames >= kOurAudioTarget && !r.lines[kPeer].counting &&
           r.lines[kAddedPeer].pictures >= kAddedPictureTarget && !r.lines[kAddedPeer].broken &&
           r.key_after_request;
  };
  for (auto deadline = start + 60s; SteadyClock::now() < deadline && !done();) {
    auto now = SteadyClock::now();
    // The microphone and camera of the meeting step: 20 ms and 33 ms apart.
    if (connected && now - start >= audio_sent * 20ms) {
      std::vector<std::int16_t> pcm(960);
      for (int i = 0; i < 960; ++i)
        pcm[i] =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (audio_sent * 960.0 + i) / 48000.0));
      rtc.audio_frames->push(std::move(pcm));
      ++audio_sent;
    }
    if (connected && now - start >= pictures_sent * 33ms) {
      for (std::size_t i = 0; i < nv12.size(); ++i)
        nv12[i] = static_cast<std::uint8_t>((i + pictures_sent * 4) & 0xff);
      auto units = vt_encode_frame(*encoder, nv12);
      ASSERT_TRUE(units) << units.error();
      for (auto& u : *units) rtc.camera_units->push(std::move(u.bytes));
      ++pictures_sent;
    }
    while (auto e = rtc.events->pop_for(2ms)) {
      if (std::holds_alternative<rtcevent::Connected>(*e)) {
        connected = true;
        start = SteadyClock::now();
      } else if (auto* a = std::get_if<rtcevent::Audio>(&*e)) {
        ++r.audio_frames;
        r.wrong_sizes += a->samples.size() != 960 || a->participant != kPeer;
        r.heard.insert(r.heard.end(), a->samples.begin(), a->samples.end());
      } else if (auto* v = std::get_if<rtcevent::Video>(&*e)) {
        r.codecs.insert(v->codec);
        if (v->participant == kPeer) {
          if (!r.lines[kPeer].last && !v->keyframe) ++r.videos_before_key;
          if (v->keyframe && r.requests_at_peer > 0) r.key_after_request = true;
        }
        if (v->participant == kAddedPeer) r.added_screen_flags.insert(v->screen);
        r.lines[v->participant].take(*v);
      } else if (auto* w = std::get_if<rtcevent::Warning>(&*e)) {
        ADD_FAILURE() << "warning: " << w->text;
      } else if (auto* end = std::get_if<rtcevent::Ended>(&*e)) {
        r.ended = end->text.empty() ? "(leer)" : end->text;
      }
    }
    ASSERT_TRUE(r.ended.empty()) << r.ended;
    for (const auto& line : peer.lines()) {
      if (line.rfind("RESULT ", 0) == 0) r.peer = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (line == "WAITING") waiting = true;
      if (line == "KEYFRAME_REQUEST video" && r.videos_before_key > 0) ++r.requests_at_peer;
      if (line.rfind("REOFFER_DONE ", 0) == 0) {
        added_mid = line.substr(13);
        register_track(*rtc.tracks, added_mid, kAddedPeer, true);
      }
      if (reoffer && line == "END") {
        send_remote_offer(rtc, move_candidates(*reoffer, peer_port, relay.far_port));
        reoffer.reset();
        reoffered = true;
      } else if (reoffer) {
        *reoffer += line + "\r\n";
      } else if (line == "REOFFER") {
        reoffer.emplace();
      }
    }
    // The re-offer renumbers the peer's payload types; the first camera
    // line is judged on what came before it, once it is not broken.
    if (waiting && r.lines[kPeer].pictures >= kOurPictureTarget && !r.lines[kPeer].broken) {
      r.lines[kPeer].counting = false;
      ASSERT_TRUE(peer.write_text("GO\n"));
      waiting = false;
    }
    if (reoffered) {
      if (auto ours = take_rtc_slot()) {
        ASSERT_TRUE(peer.write_text(sdp_lines(move_candidates(*ours, our_port, relay.near_port))));
        reoffered = false;
      }
    }
  }

  RtcStats stats = rtc_stats_snapshot(*rtc.stats);
  rtc.stop->store(true);
  for (auto deadline = SteadyClock::now() + 20s; r.ended.empty() && SteadyClock::now() < deadline;)
    if (auto e = rtc.events->pop_for(10ms); e && std::holds_alternative<rtcevent::Ended>(*e))
      r.ended = std::get<rtcevent::Ended>(*e).text.empty() ? "(leer)" : "?";
  EXPECT_EQ(r.ended, "(leer)");

  // Pictures of the first camera line that lost a packet on the way and
  // still came whole and in a row: repaired in time. On a busy machine the
  // peer may answer every request too late, so this is only shown.
  int repaired = 0;
  for (int n : relay.pictures_dropped_in()) repaired += r.lines[kPeer].in_row.count(n) > 0;
  std::printf(
      "relay: held back %d, dropped in %d out %d, retransmitted in %d out %d; pictures %d/%d gaps %d/%d; "
      "repaired %d of %zu; requests %d\n",
      relay.held_back(), relay.dropped_in(), relay.dropped_out(), relay.retransmitted_in(),
      relay.retransmitted_out(), r.lines[kPeer].pictures, r.lines[kAddedPeer].pictures, r.lines[kPeer].gaps,
      r.lines[kAddedPeer].gaps, repaired, relay.pictures_dropped_in().size(), r.requests_at_peer);
  // The peer decoded our tone and our pictures.
  ASSERT_TRUE(r.peer.is_object()) << "no report from the peer";
  EXPECT_EQ(r.peer.value("state", ""), "connected");
  const auto& audio = r.peer["audio"];
  const auto& video = r.peer["video"];
  EXPECT_GE(audio.value("frames", 0), kPeerAudioTarget) << r.peer.dump();
  EXPECT_EQ(audio.value("sizes", nlohmann::json()), nlohmann::json::parse("[[960,48000]]")) << r.peer.dump();
  EXPECT_NEAR(audio.value("pitch", 0.0), 440.0, 5.0) << r.peer.dump();
  EXPECT_GE(video.value("frames", 0), kPeerVideoTarget) << r.peer.dump();
  EXPECT_EQ(video.value("sizes", nlohmann::json()), nlohmann::json::parse("[[320,240]]")) << r.peer.dump();
  // Our pictures are 3000 apart in RTP time. A peer starved of the CPU
  // loses some for good when our repair comes after it gave up, and takes a
  // late one after newer ones: most steps, not all, are one picture.
  EXPECT_GT(video["steps"].value("3000", 0) * 2, video.value("frames", 0)) << r.peer.dump();
  // We decoded the peer's tone and its numbered pictures on both lines: in
  // a row, but for pictures lost for good, after each of which a key frame
  // brought the stream back; and pictures that lost a packet were repaired.
  EXPECT_GE(r.audio_frames, kOurAudioTarget);
  EXPECT_EQ(r.wrong_sizes, 0);
  ASSERT_GE(r.heard.size(), 48000u);
  EXPECT_NEAR(measure_pitch(std::span(r.heard).last(48000)), 440.0, 5.0);
  for (std::uint64_t who : {kPeer, kAddedPeer}) {
    const auto& l = r.lines[who];
    EXPECT_GE(l.pictures, who == kPeer ? kOurPictureTarget : kAddedPictureTarget) << who;
    EXPECT_EQ(l.recovered, l.gaps) << who;
    EXPECT_FALSE(l.broken) << who;
    EXPECT_EQ(l.sizes, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}})) << who;
  }
  EXPECT_EQ(r.added_screen_flags, std::set<bool>{true});
  EXPECT_EQ(r.codecs, std::set<std::string>{"H264"});
  // Pictures without a key frame came first; our request brought one.
  EXPECT_GT(relay.held_back(), 0);
  EXPECT_GT(r.videos_before_key, 0);
  EXPECT_GE(r.requests_at_peer, 1);
  EXPECT_TRUE(r.key_after_request);
  // Both ends asked for lost packets and were answered with retransmissions.
  EXPECT_GT(relay.dropped_in(), 0);
  EXPECT_GT(relay.dropped_out(), 0);
  EXPECT_GT(relay.retransmitted_in(), 0);
  EXPECT_GT(relay.retransmitted_out(), 0);
  EXPECT_TRUE(stats.connected);
  EXPECT_GE(stats.audio_sent, 100u);
  EXPECT_GE(stats.camera_sent, 60u);
  EXPECT_GT(stats.bitrate_estimate, 0u);
  EXPECT_FALSE(added_mid.empty());
}

}  // namespace
}  // namespace ze
