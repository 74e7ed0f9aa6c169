// An end-to-end encrypted meeting of three media threads through the
// stand-in server's forwarder, all on loopback: each participant sees the
// others' camera and screen units exactly as sent and hears their audio,
// while everything the server gets (taken off as it arrives, after SRTP) is
// sealed: no plain unit byte run, every audio frame a sealed frame, every
// video NAL body a sealed piece. No two of those share a nonce under one
// key: each participant seals under its own sender id, and a sender never
// uses a counter twice, camera and screen drawing from one counter. A
// fourth participant with another room key shows nothing of the others,
// and they nothing of it.
//
// Then two of ours with python3-aiortc as an independent third, which seals
// and checks with a second implementation of the sealed formats: each gets
// the others' audio and video, the payloads the third takes off the wire are
// byte for byte those the senders put on it, and one who leaves is gone from
// the others' sessions.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/asio.h"
#include "media/meetrtc.h"
#include "media/meetseal.h"
#include "meet/aiortc_process.h"
#include "meet/mediaport.h"
#include "picture/h264mac.h"
#include "rtc/h264pack.h"
#include "rtc/sdp.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPlain[] = "KLARTEXT";  // the body of every unit sent, over and over

// The server's media half on its own io thread; calls into the forwarder
// are made on that thread.
class Server {
 public:
  Server() {
    auto port = standin::MediaPort::open(io_, "127.0.0.1:0", [this](standin::SignalOut s) {
      std::lock_guard lock(mutex_);
      signals_.push_back(std::move(s));
    });
    EXPECT_TRUE(port) << port.error();
    port_ = std::move(*port);
    port_->forwarder().set_tap([this](std::uint64_t from, const std::string& mid, const rtc::RtpPacket& p) {
      std::lock_guard lock(mutex_);
      wire_.push_back({from, mid, p});
    });
    port_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  auto on_io(F f) {
    std::packaged_task<decltype(f(port_->forwarder()))()> task([&] {
      auto r = f(port_->forwarder());
      port_->flush();
      return r;
    });
    auto done = task.get_future();
    asio::post(io_, [&] { task(); });
    return done.get();
  }
  std::optional<standin::SignalOut> next_signal() {
    std::lock_guard lock(mutex_);
    if (signals_.empty()) return std::nullopt;
    auto s = std::move(signals_.front());
    signals_.erase(signals_.begin());
    return s;
  }
  struct Seen {
    std::uint64_t from;
    std::string mid;
    rtc::RtpPacket packet;
  };
  std::vector<Seen> wire() {
    std::lock_guard lock(mutex_);
    return wire_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::unique_ptr<standin::MediaPort> port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<standin::SignalOut> signals_;
  std::vector<Seen> wire_;
};

struct Participant {
  std::uint64_t id;
  MeetRtc rtc;
  std::vector<Bytes> camera_sent, screen_sent;
  std::map<std::uint64_t, std::vector<Bytes>> camera_got, screen_got;
  std::map<std::uint64_t, int> audio_got;
  std::vector<std::string> warnings;
  std::string answer;  // its latest answer to a re-offer of the server
  std::uint64_t frame = 0;

  Participant(std::uint64_t id_, const MeetingKeys& keys) : id(id_) {
    auto r = start_meeting_rtc(keys, {.probe = "127.0.0.1:9"});
    EXPECT_TRUE(r) << r.error();
    if (r) rtc = std::move(*r);
  }
  ~Participant() {
    if (!rtc.stop) return;
    rtc.stop->store(true);
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline)
      if (auto e = rtc.events->pop_for(10ms); e && std::holds_alternative<rtcevent::Ended>(*e)) break;
  }

  Bytes make_unit(bool key) {
    Bytes u{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    std::string body = std::to_string(id) + ":" + std::to_string(frame) + ":";
    while (body.size() < 1500) body += kPlain;
    u.insert(u.end(), body.begin(), body.end());
    return u;
  }
  // 20 ms of a tone, a camera unit every step and a screen unit every third.
  void send() {
    std::vector<std::int16_t> pcm(960);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(6000 * std::sin(0.0575 * double(frame * 960 + i)));
    rtc.audio_frames->push(std::move(pcm));
    camera_sent.push_back(make_unit(frame % 30 == 0));
    rtc.camera_units->push(camera_sent.back());
    if (frame % 3 == 0) {
      screen_sent.push_back(make_unit(frame % 60 == 0));
      rtc.screen_units->push(screen_sent.back());
    }
    ++frame;
  }
  void take_events() {
    while (auto e = rtc.events->try_pop()) {
      if (auto* v = std::get_if<rtcevent::Video>(&*e))
        (v->screen ? screen_got : camera_got)[v->participant].push_back(std::move(v->unit));
      if (auto* a = std::get_if<rtcevent::Audio>(&*e)) ++audio_got[a->participant];
      if (auto* w = std::get_if<rtcevent::Warning>(&*e)) warnings.push_back(w->text);
      if (auto* x = std::get_if<rtcevent::Ended>(&*e)) ADD_FAILURE() << id << " ended: " << x->text;
    }
  }
};

// The received units are a run of the sent ones, in order, none missing.
bool run_of(const std::vector<Bytes>& sent, const std::vector<Bytes>& got, std::size_t at_least) {
  if (got.size() < at_least) return false;
  auto at = std::find(sent.begin(), sent.end(), got.front());
  if (at == sent.end() || sent.end() - at < static_cast<std::ptrdiff_t>(got.size())) return false;
  return std::equal(got.begin(), got.end(), at);
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool contains(const rtc::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(MeetE2e, ThreeSealedParticipantsThroughTheForwarder) {
  auto keys = new_meeting_keys();
  ASSERT_TRUE(keys) << keys.error();
  Server server;
  std::vector<std::unique_ptr<Participant>> people;
  for (std::uint64_t id = 1; id <= 3; ++id) people.push_back(std::make_unique<Participant>(id, *keys));
  while (take_rtc_slot()) {
  }
  auto by_id = [&](std::uint64_t id) -> Participant* {
    for (auto& p : people)
      if (p->id == id) return p.get();
    return nullptr;
  };

  // The server's messages; a re-offer is answered before the next message
  // is looked at, so the process-wide answer list holds one answer at a time.
  auto handle_signals = [&] {
    while (auto s = server.next_signal()) {
      std::string t = s->message["t"];
      Participant* p = by_id(s->peer);
      if (!p) continue;
      if (t == "track") {
        register_track(*p->rtc.tracks, s->message["mid"].get<std::string>(), s->message["peer"],
                       s->message["screen"]);
      } else if (t == "offer") {
        send_remote_offer(p->rtc, s->message["sdp"].get<std::string>());
        std::optional<std::string> answer;
        for (auto deadline = Clock::now() + 20s; !answer && Clock::now() < deadline;
             std::this_thread::sleep_for(2ms))
          answer = take_rtc_slot();
        ASSERT_TRUE(answer) << "no answer from " << p->id;
        auto st = server.on_io([&](standin::Forwarder& f) { return f.answer(p->id, *answer); });
        ASSERT_TRUE(st) << st.error();
      }
    }
  };

  auto join = [&](Participant& p) {
    auto answer =
        server.on_io([&](standin::Forwarder& f) { return f.offer(p.id, "r", p.rtc.offer, Clock::now()); });
    ASSERT_TRUE(answer) << answer.error();
    send_remote_answer(p.rtc, *answer);
    for (auto [mid, screen] :
         {std::pair{p.rtc.audio_mid, false}, {p.rtc.camera_mid, false}, {p.rtc.screen_mid, true}})
      ASSERT_TRUE(server.on_io([&](standin::Forwarder& f) { return f.publish(p.id, mid, screen); }));
    handle_signals();
  };
  for (auto& p : people) join(*p);
  // Media every 20 ms until done() holds, at most 60 s.
  auto next = Clock::now();
  auto run_until = [&](const std::function<bool()>& done) {
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      handle_signals();
      if (Clock::now() >= next) {
        for (auto& p : people) p->send();
        next += 20ms;
      }
      std::this_thread::sleep_for(2ms);
      for (auto& p : people) p->take_events();
      if (done()) return true;
    }
    return false;
  };

  auto everybody_has_everybody = [&] {
    for (auto& to : people)
      for (auto& from : people) {
        if (to == from) continue;
        if (!run_of(from->camera_sent, to->camera_got[from->id], 60)) return false;
        if (!run_of(from->screen_sent, to->screen_got[from->id], 20)) return false;
        if (to->audio_got[from->id] < 100) return false;
      }
    return true;
  };
  bool flowing = run_until(everybody_has_everybody);
  for (auto& to : people) {
    for (auto& from : people) {
      if (to == from) continue;
      EXPECT_TRUE(run_of(from->camera_sent, to->camera_got[from->id], 60) &&
                  run_of(from->screen_sent, to->screen_got[from->id], 20) && to->audio_got[from->id] >= 100)
          << from->id << " to " << to->id << ": camera " << to->camera_got[from->id].size() << ", screen "
          << to->screen_got[from->id].size() << ", audio " << to->audio_got[from->id];
    }
  }
  ASSERT_TRUE(flowing);
  for (auto& p : people) EXPECT_TRUE(p->warnings.empty()) << p->warnings.front();

  // What the server got: group each video line's packets into units.
  struct Line {
    std::uint64_t from;
    bool audio;
    std::map<std::uint16_t, rtc::RtpPacket> packets;  // within a run of fewer than 2^15
  };
  std::map<std::pair<std::uint64_t, std::string>, Line> lines;
  std::set<std::tuple<SenderId, int, std::uint64_t>> nonces;  // sender, key kind, nonce tail
  std::map<std::uint64_t, std::set<SenderId>> senders;
  std::size_t audio_frames = 0, pieces = 0, repeats = 0;
  for (const auto& seen : server.wire()) {
    Participant* p = by_id(seen.from);
    ASSERT_TRUE(p);
    bool audio = seen.mid == p->rtc.audio_mid;
    const auto& payload = seen.packet.payload;
    EXPECT_FALSE(contains(payload, kPlain)) << "plain bytes on " << seen.mid;
    if (audio) {
      ASSERT_GT(payload.size(), 38u);
      ASSERT_EQ(payload[0], kSealedAudioMarker);
      std::uint32_t counter = be32(&payload[2]);
      SenderId sender;
      std::copy_n(payload.begin() + 6, 16, sender.begin());
      senders[seen.from].insert(sender);
      repeats += !nonces.insert({sender, 1, counter}).second;
      ++audio_frames;
      continue;
    }
    auto& line = lines[{seen.from, seen.mid}];
    line.from = seen.from;
    line.packets[seen.packet.seq] = seen.packet;
  }
  for (auto& [key, line] : lines) {
    // Whole units only: from a packet after a marker up to the next marker.
    std::vector<rtc::ByteView> unit;
    std::optional<std::uint32_t> ts;
    bool started = false;
    std::uint16_t expect = line.packets.begin()->first;
    for (const auto& [seq, packet] : line.packets) {
      if (seq != expect) {
        started = false;  // a gap: what was lost before it came in never reached the tap in order
        unit.clear();
      }
      expect = static_cast<std::uint16_t>(seq + 1);
      if (!started) {
        started = packet.marker;
        continue;
      }
      if (ts && *ts != packet.timestamp) unit.clear();
      ts = packet.timestamp;
      unit.emplace_back(packet.payload);
      if (!packet.marker) continue;
      auto au = rtc::depacketize_h264(unit);
      unit.clear();
      ASSERT_TRUE(au);
      auto nals = split_nal_units(*au);
      ASSERT_TRUE(nals);
      for (const auto& nal : *nals) {
        MediaBytes piece;
        unescape_piece(piece, MediaView(au->data() + nal.header + 1, au->data() + nal.end));
        ASSERT_GT(piece.size(), kSealedPieceHeader + kSealTag) << "a NAL body is no sealed piece";
        std::uint64_t index = piece[0];
        std::uint32_t counter = be32(&piece[1]);
        SenderId sender;
        std::copy_n(piece.begin() + 5, 16, sender.begin());
        senders[line.from].insert(sender);
        repeats += !nonces.insert({sender, 2, std::uint64_t(counter) << 8 | index}).second;
        ++pieces;
      }
    }
  }
  EXPECT_GE(audio_frames, 300u);  // at least 100 of each sender
  EXPECT_GT(pieces, 200u);
  EXPECT_EQ(repeats, 0u) << "a nonce was used twice under one key";
  // One sender id per participant, and no two participants share one.
  std::set<SenderId> all;
  for (const auto& [from, ids] : senders) {
    EXPECT_EQ(ids.size(), 1u) << from;
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(senders.size(), 3u);
  EXPECT_EQ(all.size(), 3u);

  // A participant with another room key: what it sends reaches the server
  // and the others, and nothing of it is shown on either side.
  auto other_keys = new_meeting_keys();
  ASSERT_TRUE(other_keys);
  people.push_back(std::make_unique<Participant>(4, *other_keys));
  Participant& stranger = *people.back();
  join(stranger);
  auto wire_from_stranger = [&] {
    std::size_t n = 0;
    for (const auto& seen : server.wire()) n += seen.from == stranger.id;
    return n;
  };
  std::size_t camera_before = people[0]->camera_got[2].size();
  EXPECT_TRUE(run_until(
      [&] { return wire_from_stranger() > 600 && people[0]->camera_got[2].size() > camera_before + 100; }));
  // Every video unit the stranger got was refused and counted, and its
  // audio frames with them (well over a hundred more).
  EXPECT_TRUE(run_until([&] {
    auto s = rtc_stats_snapshot(*stranger.rtc.stats);
    return s.video_received >= 100 && s.sealed_refused >= s.video_received + 100;
  })) << "stranger: video "
      << rtc_stats_snapshot(*stranger.rtc.stats).video_received << ", refused "
      << rtc_stats_snapshot(*stranger.rtc.stats).sealed_refused;
  EXPECT_EQ(rtc_stats_snapshot(*stranger.rtc.stats).audio_received, 0u);
  EXPECT_TRUE(stranger.camera_got.empty() && stranger.screen_got.empty() && stranger.audio_got.empty());
  for (auto& p : people) {
    if (p.get() == &stranger) continue;
    EXPECT_TRUE(p->camera_got[stranger.id].empty() && p->screen_got[stranger.id].empty() &&
                p->audio_got[stranger.id] == 0)
        << p->id;
    // The stranger's media is refused and counted; nothing came twice.
    auto s = rtc_stats_snapshot(*p->rtc.stats);
    EXPECT_GE(s.sealed_refused, 100u) << p->id;
    EXPECT_EQ(s.sealed_replayed, 0u) << p->id;
  }
}

// The first 128 bits of a payload's SHA-256 in hex, as the aiortc
// participant reports what it received.
std::string digest_hex(const rtc::Bytes& payload) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(payload.data(), payload.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Whether every line of the SDP text with one of the mids is ended.
bool lines_ended(const std::string& sdp_text, const std::vector<std::string>& mids) {
  auto sdp = rtc::parse_sdp(sdp_text, rtc::SdpType::Answer);
  if (!sdp || mids.empty()) return false;
  for (const auto& mid : mids) {
    auto it = std::find_if(sdp->media.begin(), sdp->media.end(), [&](const auto& m) { return m.mid == mid; });
    if (it != sdp->media.end() && it->port != 0 && it->direction != rtc::Direction::Inactive) return false;
  }
  return true;
}

TEST(MeetE2e, TwoSealedClientsAndAiortcThroughTheForwarder) {
  using json = nlohmann::json;
  auto keys = new_meeting_keys();
  ASSERT_TRUE(keys) << keys.error();
  Server server;
  std::vector<std::unique_ptr<Participant>> ours;
  for (std::uint64_t id = 1; id <= 2; ++id) ours.push_back(std::make_unique<Participant>(id, *keys));
  while (take_rtc_slot()) {
  }
  constexpr std::uint64_t kAio = 3;
  test::AiortcProcess aio({"--room-key", room_key_to_text(*keys)});
  std::map<std::string, std::uint64_t> aio_tracks;  // its mid -> publisher
  json report;
  bool aio_joined = false;

  auto find = [&](std::uint64_t id) -> Participant* {
    for (auto& p : ours)
      if (p->id == id) return p.get();
    return nullptr;
  };
  auto answer_of_aio = [&](const std::string& sdp) {
    auto st = server.on_io([&](standin::Forwarder& f) { return f.answer(kAio, sdp); });
    EXPECT_TRUE(st) << st.error();
  };
  auto handle_aio = [&] {
    for (auto& [tag, text] : aio.messages()) {
      if (tag == "ANSWER") answer_of_aio(text);
      if (tag.rfind("REPORT ", 0) == 0) report = json::parse(tag.substr(7), nullptr, false);
      if (tag == "OFFER" && !aio_joined) {
        auto answer =
            server.on_io([&](standin::Forwarder& f) { return f.offer(kAio, "r", text, Clock::now()); });
        ASSERT_TRUE(answer) << answer.error();
        aio.send_sdp("ANSWER", *answer);
        for (const char* mid : {"0", "1"})
          ASSERT_TRUE(server.on_io([&](standin::Forwarder& f) { return f.publish(kAio, mid, false); }));
        aio_joined = true;
      }
    }
  };
  auto handle_signals = [&] {
    handle_aio();
    while (auto s = server.next_signal()) {
      std::string t = s->message["t"];
      if (s->peer == kAio) {
        if (t == "track") aio_tracks[s->message["mid"]] = s->message["peer"];
        if (t == "offer") aio.send_sdp("OFFER", s->message["sdp"]);
        continue;
      }
      Participant* p = find(s->peer);
      if (!p) continue;
      if (t == "track") {
        register_track(*p->rtc.tracks, s->message["mid"].get<std::string>(), s->message["peer"],
                       s->message["screen"]);
      } else if (t == "offer") {
        send_remote_offer(p->rtc, s->message["sdp"].get<std::string>());
        std::optional<std::string> answer;
        for (auto deadline = Clock::now() + 20s; !answer && Clock::now() < deadline;
             std::this_thread::sleep_for(2ms))
          answer = take_rtc_slot();
        ASSERT_TRUE(answer) << "no answer from " << p->id;
        p->answer = *answer;
        auto st = server.on_io([&](standin::Forwarder& f) { return f.answer(p->id, *answer); });
        ASSERT_TRUE(st) << st.error();
      }
    }
  };
  for (auto& p : ours) {
    auto answer =
        server.on_io([&](standin::Forwarder& f) { return f.offer(p->id, "r", p->rtc.offer, Clock::now()); });
    ASSERT_TRUE(answer) << answer.error();
    send_remote_answer(p->rtc, *answer);
    for (auto [mid, screen] :
         {std::pair{p->rtc.audio_mid, false}, {p->rtc.camera_mid, false}, {p->rtc.screen_mid, true}})
      ASSERT_TRUE(server.on_io([&](standin::Forwarder& f) { return f.publish(p->id, mid, screen); }));
    handle_signals();
  }

  auto next = Clock::now();
  auto next_report = Clock::now();
  auto run_until = [&](const std::function<bool()>& done) {
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      handle_signals();
      if (Clock::now() >= next) {
        for (auto& p : ours) p->send();
        next += 20ms;
      }
      if (Clock::now() >= next_report) {
        aio.write_text("REPORT\n");
        next_report = Clock::now() + 500ms;
      }
      std::this_thread::sleep_for(2ms);
      for (auto& p : ours) p->take_events();
      if (done()) return true;
    }
    return false;
  };
  // What aiortc took off the wire, per its mid.
  auto sealed_at_aio = [&](const std::string& mid) {
    return report.is_object() ? report["sealed"].value(mid, json::object()) : json::object();
  };
  auto aio_packets_from = [&](std::uint64_t publisher) {
    std::size_t least = SIZE_MAX, lines = 0;
    for (const auto& [mid, from] : aio_tracks)
      if (from == publisher) {
        least = std::min<std::size_t>(least, sealed_at_aio(mid).value("packets", 0));
        ++lines;
      }
    return lines == 3 ? least : 0;
  };
  auto everybody_has_everybody = [&] {
    for (auto& to : ours) {
      for (auto& from : ours)
        if (to != from &&
            (!run_of(from->camera_sent, to->camera_got[from->id], 60) ||
             !run_of(from->screen_sent, to->screen_got[from->id], 20) || to->audio_got[from->id] < 100))
          return false;
      if (to->camera_got[kAio].size() < 30 || to->audio_got[kAio] < 50) return false;
      if (aio_packets_from(to->id) < 60) return false;
    }
    return true;
  };
  bool flowing = run_until(everybody_has_everybody);
  for (auto& to : ours)
    EXPECT_TRUE(to->camera_got[kAio].size() >= 30 && to->audio_got[kAio] >= 50)
        << to->id << " from aiortc: camera " << to->camera_got[kAio].size() << ", audio "
        << to->audio_got[kAio];
  ASSERT_TRUE(flowing) << "1 from 2: camera " << ours[0]->camera_got[2].size() << "; 2 from 1: camera "
                       << ours[1]->camera_got[1].size() << "; aiortc from 1: " << aio_packets_from(1)
                       << ", from 2: " << aio_packets_from(2) << "; report " << report.dump().substr(0, 2000);
  for (auto& p : ours) EXPECT_TRUE(p->warnings.empty()) << p->warnings.front();

  // aiortc's video opened by ours is a real stream: it decodes to pictures.
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  int pictures = 0;
  for (const auto& unit : ours[0]->camera_got[kAio]) {
    auto pic = vt_decode_frame(decoder, unit, rgba);
    pictures += pic && *pic;
  }
  EXPECT_GE(pictures, 10);

  // Every payload aiortc took is one its publisher sent, unchanged; the audio
  // frames open under the room key in the other implementation too.
  std::map<std::uint64_t, std::set<std::string>> sent_digests;
  std::map<std::uint64_t, std::set<SenderId>> audio_senders;
  for (const auto& seen : server.wire()) {
    sent_digests[seen.from].insert(digest_hex(seen.packet.payload));
    if (seen.from == kAio && seen.packet.payload.size() > 22 &&
        seen.packet.payload[0] == kSealedAudioMarker) {
      SenderId sender;
      std::copy_n(seen.packet.payload.begin() + 6, 16, sender.begin());
      audio_senders[seen.from].insert(sender);
    }
  }
  for (const auto& [mid, from] : aio_tracks) {
    if (from == kAio) continue;
    json got = sealed_at_aio(mid);
    std::size_t unchanged = 0, hashes = 0;
    for (const auto& h : got.value("hashes", json::array())) {
      ++hashes;
      unchanged += sent_digests[from].count(h.get<std::string>());
    }
    EXPECT_GE(hashes, 60u) << mid;
    EXPECT_EQ(unchanged, hashes) << "payloads changed on the way from " << from << " (aiortc's mid " << mid
                                 << ")";
    if (got.value("opened", 0) > 0) {  // the audio line
      EXPECT_EQ(got.value("opened", 0), got.value("packets", -1)) << mid;
    }
  }
  std::size_t audio_lines = 0;
  for (const auto& [mid, from] : aio_tracks)
    audio_lines += from != kAio && sealed_at_aio(mid).value("opened", 0) > 0;
  EXPECT_EQ(audio_lines, 2u) << "aiortc opened the sealed audio of both";
  // aiortc seals its audio under one sender id of its own.
  ASSERT_EQ(audio_senders[kAio].size(), 1u);

  // Participant 2 leaves: its lines end in 1's session and in aiortc's, while
  // media between the two who stay keeps flowing.
  std::vector<std::string> mids_of_2_at_1, mids_of_2_at_aio;
  {
    std::lock_guard lock(ours[0]->rtc.tracks->mutex);
    for (const auto& [mid, label] : ours[0]->rtc.tracks->entries)
      if (label.participant == 2) mids_of_2_at_1.push_back(mid);
  }
  for (const auto& [mid, from] : aio_tracks)
    if (from == 2) mids_of_2_at_aio.push_back(mid);
  ASSERT_EQ(mids_of_2_at_1.size(), 3u);
  ASSERT_EQ(mids_of_2_at_aio.size(), 3u);
  server.on_io([](standin::Forwarder& f) {
    f.leave(2);
    return true;
  });
  ours.erase(ours.begin() + 1);
  Participant& one = *ours[0];
  std::size_t one_from_aio = one.camera_got[kAio].size(), aio_from_one = aio_packets_from(1);
  auto aio_direction = [&](const std::string& mid) {
    return report.is_object() ? report["directions"].value(mid, std::string("?")) : "?";
  };
  EXPECT_TRUE(run_until([&] {
    for (const auto& mid : mids_of_2_at_aio)
      if (aio_direction(mid) != "inactive") return false;
    return lines_ended(one.answer, mids_of_2_at_1) && one.camera_got[kAio].size() > one_from_aio + 30 &&
           aio_packets_from(1) > aio_from_one + 30;
  })) << "1's answer:\n"
      << one.answer << "\naiortc: " << report["directions"].dump();

  // aiortc leaves too: its lines end in 1's session.
  std::vector<std::string> mids_of_aio_at_1;
  {
    std::lock_guard lock(one.rtc.tracks->mutex);
    for (const auto& [mid, label] : one.rtc.tracks->entries)
      if (label.participant == kAio) mids_of_aio_at_1.push_back(mid);
  }
  ASSERT_EQ(mids_of_aio_at_1.size(), 2u);
  server.on_io([](standin::Forwarder& f) {
    f.leave(kAio);
    return true;
  });
  EXPECT_TRUE(run_until([&] { return lines_ended(one.answer, mids_of_aio_at_1); })) << one.answer;
}

}  // namespace
}  // namespace ze
