// The shared tables and small rules of the media thread, and the thread
// itself against our own stack as the far side on loopback.

#include "media/meetrtc.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

#include "media/meetrtc_loop.h"
#include "media/meetseal.h"
#include "meetrtc_support.h"
#include "support/env_guard.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::StackPeer;

// --- tables -------------------------------------------------------------------

TEST(MeetRtcTables, TrackTableKeepsTheLastAnnouncementPerMid) {
  TrackTable t;
  EXPECT_EQ(participant_of_mid(t, "3"), 0u);
  EXPECT_FALSE(track_of_mid(t, "3"));
  register_track(t, "3", 7, false);
  register_track(t, "3", 9, true);
  register_track(t, "4", 7, false);
  EXPECT_EQ(participant_of_mid(t, "3"), 9u);
  ASSERT_TRUE(track_of_mid(t, "3"));
  EXPECT_TRUE(track_of_mid(t, "3")->screen);
  EXPECT_EQ(participant_of_mid(t, "4"), 7u);
  EXPECT_EQ(t.entries.size(), 2u);
}

TEST(MeetRtcTables, StatsStartAtZero) {
  SharedRtcStats s;
  RtcStats r = rtc_stats_snapshot(s);
  EXPECT_EQ(r.audio_sent + r.audio_received + r.camera_sent + r.video_received + r.screen_sent +
                r.bytes_sent + r.bytes_received + r.audio_dropped + r.sealed_refused + r.sealed_replayed +
                r.bitrate_estimate + r.audio_queue,
            0u);
  EXPECT_EQ(r.audio_peak, 0.0f);
  EXPECT_FALSE(r.connected);
}

TEST(MeetRtcTables, KeyFrameTest) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    B unit;
    bool keyframe;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0x1f}, true},                    // SPS
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88, 0x80}, true},  // IDR after a delimiter
      {{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x09, 0x10}, false},
      {{0, 0, 1, 0x65}, false},  // too short to be looked at
      {{0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 0, 1, 0x41, 0x65, 0x67}, false},  // 0x65 inside a slice is no header
      {{}, false},
      // At the end of the unit: a four-byte start code may end one byte
      // before its header, a three-byte one needs a byte beyond the header.
      {{0, 0, 0, 1, 0x65}, true},
      {{9, 0, 0, 1, 0x65}, false},
      {{9, 0, 0, 1, 0x65, 0}, true},
      {{0x41, 1, 0, 1, 0, 0, 1, 0x27, 2}, true},  // ones without the zeros first are no start codes
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_h264_keyframe(c.unit), c.keyframe) << ::testing::PrintToString(c.unit);
}

TEST(MeetRtcTables, CodecNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"opus", "Opus"}, {"OPUS", "Opus"}, {"H264", "H264"}, {"h264", "H264"},
      {"VP8", "Vp8"},   {"VP9", "Vp9"},   {"AV1", "Av1"},   {"H265", "H265"},
      {"rtx", "Rtx"},   {"PCMU", "PCMU"}, {"PCMA", "PCMA"}, {"G722", "Unknown"},
  };
  for (const auto& [encoding, name] : cases)
    EXPECT_EQ(codec_name(codec_of_encoding(encoding)), name) << encoding;
  EXPECT_EQ(unknown_codec_name(), "?");
}

TEST(MeetRtcTables, AudioQueueLimitFromSetting) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 3},
      {"", 3},
      {"abc", 3},
      {"-1", 3},
      {"+5", 5},
      {"5", 5},
      {"0", 0},
      {" 5", 3},
      {"5 ", 3},
      {"+", 3},
      {"++5", 3},
      {"0x10", 3},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 3},
  };
  for (const auto& [text, limit] : cases)
    EXPECT_EQ(audio_queue_limit(text), limit) << (text ? text : "unset");
}

TEST(MeetRtcTables, AnswersAreTakenNewestFirst) {
  while (take_rtc_slot()) {
  }
  push_rtc_answer("a");
  push_rtc_answer("b");
  EXPECT_EQ(take_rtc_slot(), "b");
  push_rtc_answer("c");
  EXPECT_EQ(take_rtc_slot(), "c");
  EXPECT_EQ(take_rtc_slot(), "a");
  EXPECT_FALSE(take_rtc_slot());
  for (int i = 0; i < 100; ++i) push_rtc_answer(std::to_string(i));
  std::vector<std::string> taken;
  while (auto a = take_rtc_slot()) taken.push_back(*a);
  ASSERT_EQ(taken.size(), kMaxRtcAnswers);
  EXPECT_EQ(taken.front(), "99");
  EXPECT_EQ(taken.back(), std::to_string(100 - kMaxRtcAnswers));
}

// --- the tick and the microphone queue ------------------------------------------

TEST(MeetRtcTick, BlockedLoopDoesNotBurst) {
  SteadyTime t0{};
  // Blocked 300 ms: one tick, then the deadline is that instant.
  SteadyTime d = next_audio_deadline(t0, t0 + 300ms);
  EXPECT_EQ(d, t0 + 300ms);
  EXPECT_EQ(next_audio_deadline(d, t0 + 300ms), t0 + 320ms);
  // Blocked 60 ms: ticks on consecutive turns, 20 ms apart, until ahead.
  SteadyTime now = t0 + 60ms;
  std::vector<SteadyTime> deadlines;
  for (SteadyTime dl = t0; dl <= now;) {
    dl = next_audio_deadline(dl, now);
    deadlines.push_back(dl);
  }
  EXPECT_EQ(deadlines, (std::vector<SteadyTime>{t0 + 20ms, t0 + 40ms, t0 + 60ms, t0 + 80ms}));
  // Exactly 100 ms behind still catches up step by step.
  EXPECT_EQ(next_audio_deadline(t0, t0 + 120ms), t0 + 20ms);
}

TEST(MeetRtcTick, MicQueueKeepsTheNewestFrames) {
  MicQueue q(2);
  for (std::int16_t i = 0; i < 5; ++i) q.push(std::vector<std::int16_t>(960, i));
  EXPECT_EQ(q.trim(), 3u);
  EXPECT_EQ(q.take()->front(), 3);
  EXPECT_EQ(q.take()->front(), 4);
  EXPECT_FALSE(q.take());
  MicQueue none(0);
  none.push({1});
  EXPECT_EQ(none.trim(), 1u);
  EXPECT_EQ(none.size(), 0u);
}

// --- the thread ----------------------------------------------------------------------

// A started media thread that is stopped, and its Ended awaited, at the end.
struct Running {
  explicit Running(Clock* clock = nullptr, std::optional<MeetingKeys> keys = std::nullopt) {
    RtcOptions o{.clock = clock, .probe = "127.0.0.1:9"};
    auto r = start_meeting_rtc(std::move(keys), o);
    EXPECT_TRUE(r) << r.error();
    if (r) rtc = std::move(*r);
  }
  ~Running() {
    if (!rtc.stop) return;
    rtc.stop->store(true);
    EXPECT_TRUE(test::pump_until(rtc, log, nullptr, [&] { return !log.of<rtcevent::Ended>().empty(); }));
  }
  bool ended() const { return !log.of<rtcevent::Ended>().empty(); }
  MeetRtc rtc;
  EventLog log;
};

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto end = text.find("\r\n", i);
    std::string line = text.substr(i, end - i);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    if (end == std::string::npos) break;
    i = end + 2;
  }
  return out;
}

TEST(MeetRtcStart, OfferHasThreeSendReceiveLines) {
  Running run;
  const std::string& offer = run.rtc.offer;
  auto m = lines_starting(offer, "m=");
  ASSERT_EQ(m.size(), 3u) << offer;
  EXPECT_EQ(m[0].rfind("m=audio 9 UDP/TLS/RTP/SAVPF 111", 0), 0u) << m[0];
  // Every video line lists the whole table with 127 as the first H.264 entry.
  for (int i : {1, 2})
    EXPECT_EQ(m[i].rfind("m=video 9 UDP/TLS/RTP/SAVPF 96 97 127 121 125 107 108", 0), 0u) << m[i];
  EXPECT_EQ(lines_starting(offer, "a=sendrecv").size(), 3u);
  EXPECT_EQ(lines_starting(offer, "a=recvonly").size() + lines_starting(offer, "a=sendonly").size(), 0u);
  for (const auto& f : lines_starting(offer, "a=fingerprint:"))
    EXPECT_EQ(f.rfind("a=fingerprint:sha-256 ", 0), 0u);
  EXPECT_FALSE(lines_starting(offer, "a=fingerprint:").empty());
  EXPECT_EQ(lines_starting(offer, "a=rtpmap:111 opus/48000/2").size(), 1u);
  EXPECT_EQ(lines_starting(offer, "a=fmtp:111 minptime=10;useinbandfec=1").size(), 1u);
  EXPECT_TRUE(lines_starting(offer, "a=ice-lite").empty());
  // Mids as the handle names them, in line order.
  auto mids = lines_starting(offer, "a=mid:");
  ASSERT_EQ(mids.size(), 3u);
  EXPECT_EQ(mids[0], "a=mid:" + run.rtc.audio_mid);
  EXPECT_EQ(mids[1], "a=mid:" + run.rtc.camera_mid);
  EXPECT_EQ(mids[2], "a=mid:" + run.rtc.screen_mid);
  // The probe pointed at loopback: one host candidate there.
  auto cands = lines_starting(offer, "a=candidate:");
  ASSERT_FALSE(cands.empty());
  EXPECT_NE(cands[0].find(" 127.0.0.1 "), std::string::npos) << cands[0];
  EXPECT_NE(cands[0].find(" typ host"), std::string::npos) << cands[0];
  for (const auto& c : cands) EXPECT_EQ(c, cands[0]);  // the one candidate, repeated per bundled line
}

TEST(MeetRtcStart, NoRouteMeansNoCandidate) {
  // The test machine has only loopback: the default probe has no route, and
  // a loopback answer to a probe beyond loopback does not count either.
  for (const char* probe : {"8.8.8.8:53", "not an address", "10.1.2.3:53"}) {
    auto r = start_meeting_rtc(std::nullopt, {.probe = probe});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(lines_starting(r->offer, "a=candidate:").empty()) << probe;
    EXPECT_EQ(lines_starting(r->offer, "m=").size(), 3u);
    r->stop->store(true);
    EventLog log;
    EXPECT_TRUE(test::pump_until(*r, log, nullptr, [&] { return !log.of<rtcevent::Ended>().empty(); }));
  }
}

TEST(MeetRtcStart, TwoJoinsRunSideBySide) {
  Running a, b;
  auto port = [](const std::string& offer) {
    auto c = lines_starting(offer, "a=candidate:");
    return c.empty() ? std::string() : c[0].substr(c[0].find(" 127.0.0.1 ") + 11);
  };
  EXPECT_NE(port(a.rtc.offer), port(b.rtc.offer));
  a.rtc.stop->store(true);
  ASSERT_TRUE(test::pump_until(a.rtc, a.log, nullptr, [&] { return a.ended(); }));
  EXPECT_EQ(a.log.of<rtcevent::Ended>()[0]->text, "");
  // The second keeps running: a command still reaches it and is acted on.
  send_remote_answer(b.rtc, "kein SDP");
  ASSERT_TRUE(test::pump_until(b.rtc, b.log, nullptr, [&] { return b.ended(); }));
  EXPECT_EQ(b.log.of<rtcevent::Ended>()[0]->text.rfind("Antwort unlesbar: ", 0), 0u);
}

TEST(MeetRtcStart, StopEndsWithAnEmptyEndedLast) {
  Running run;
  run.rtc.stop->store(true);
  ASSERT_TRUE(test::pump_until(run.rtc, run.log, nullptr, [&] { return run.ended(); }));
  ASSERT_FALSE(run.log.all.empty());
  ASSERT_TRUE(std::holds_alternative<rtcevent::Ended>(run.log.all.back()));
  EXPECT_EQ(std::get<rtcevent::Ended>(run.log.all.back()).text, "");
  // Commands and frames after the end do nothing visible.
  send_remote_offer(run.rtc, "v=0");
  run.rtc.audio_frames->push(std::vector<std::int16_t>(960));
  EXPECT_FALSE(run.rtc.events->pop_for(50ms));
}

TEST(MeetRtcStart, FatalSdpEndsTheThreadWithItsText) {
  struct Case {
    std::function<void(MeetRtc&)> send;
    const char* prefix;
  };
  StackPeer* none = nullptr;
  const Case cases[] = {
      {[](MeetRtc& r) { send_remote_answer(r, "kein SDP"); }, "Antwort unlesbar: "},
      // An answer that leaves out one of the offered lines.
      {[](MeetRtc& r) {
         test::PushableClock c;
         StackPeer peer(c);
         std::string text = peer.answer(r.offer);
         for (const char* role : {"a=setup:active", "a=setup:passive"})
           for (auto at = text.find(role); at != std::string::npos; at = text.find(role))
             text.replace(at, std::strlen(role), "a=setup:actpass");
         send_remote_answer(r, text);
       },
       "Antwort abgelehnt: "},
  };
  for (const auto& c : cases) {
    Running run;
    c.send(run.rtc);
    ASSERT_TRUE(test::pump_until(run.rtc, run.log, none, [&] { return run.ended(); })) << c.prefix;
    EXPECT_EQ(run.log.of<rtcevent::Ended>()[0]->text.rfind(c.prefix, 0), 0u)
        << run.log.of<rtcevent::Ended>()[0]->text;
    EXPECT_TRUE(std::holds_alternative<rtcevent::Ended>(run.log.all.back()));
  }
}

// --- the thread with a far side -----------------------------------------------------

std::vector<std::int16_t> tone(int frame, double hz = 440) {
  std::vector<std::int16_t> pcm(960);
  for (int i = 0; i < 960; ++i)
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * (frame * 960 + i) / 48000.0));
  return pcm;
}

struct OpusEnc {
  OpusEncoder* enc = nullptr;
  OpusEnc() {
    int err = 0;
    enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  }
  ~OpusEnc() { opus_encoder_destroy(enc); }
  std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& pcm) {
    std::vector<std::uint8_t> out(1500);
    int n = opus_encode(enc, pcm.data(), static_cast<int>(pcm.size()), out.data(), 1500);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

// A media thread answered and connected to our stack on loopback.
struct Connected : Running {
  explicit Connected(test::PushableClock& clock) : Running(&clock), clock(clock), peer(clock) {
    send_remote_answer(rtc, peer.answer(rtc.offer));
    ok = test::pump_until(rtc, log, &peer, [&] {
      return !log.of<rtcevent::Connected>().empty() && peer.count<rtc::event::Connected>() > 0;
    });
    EXPECT_TRUE(ok);
  }
  ~Connected() {
    rtc.stop->store(true);
    test::pump_until(rtc, log, &peer, [&] { return ended(); });
  }
  // Far side media: one Opus frame on its audio line.
  void peer_audio(int frame) {
    auto packet = opus.encode(tone(frame));
    std::uint8_t pt = peer.pt(peer.audio_mid, "opus");
    EXPECT_TRUE(peer.session().write(peer.audio_mid, pt, clock.now(), static_cast<std::uint64_t>(frame) * 960,
                                     packet));
  }
  void peer_video(const std::string& mid, std::vector<std::uint8_t> unit, int n) {
    std::uint8_t pt = peer.pt(mid, "H264");
    EXPECT_TRUE(peer.session().write(mid, pt, clock.now(), static_cast<std::uint64_t>(n) * 3000, unit));
  }
  RtcStats stats() const { return rtc_stats_snapshot(*rtc.stats); }
  test::PushableClock& clock;
  StackPeer peer;
  OpusEnc opus;
  bool ok = false;
};

const std::vector<std::uint8_t> kIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
const std::vector<std::uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03, 0x04};

TEST(MeetRtcLoop, MediaBothWaysWithLabelsAndCounters) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  EXPECT_TRUE(c.stats().connected);
  EXPECT_EQ(c.log.of<rtcevent::Connected>().size(), 1u);
  // Who sends on which of the far side's lines, as the server announces it.
  register_track(*c.rtc.tracks, c.peer.audio_mid, 42, false);
  register_track(*c.rtc.tracks, c.peer.video_mids.at(1), 42, true);
  for (int i = 0; i < 5; ++i) {
    c.peer_audio(i);
    c.peer_video(c.peer.video_mids.at(1), i == 0 ? kIdr : kSlice, i);
    if (i < 3) c.rtc.audio_frames->push(tone(i));  // within the queue's limit
    c.rtc.camera_units->push(i == 0 ? kIdr : kSlice);
    c.rtc.screen_units->push(kIdr);
  }
  auto peer_media = [&](const std::string& mid) {
    int n = 0;
    for (const auto& e : c.peer.events)
      if (auto* m = std::get_if<rtc::event::MediaData>(&e)) n += m->mid == mid;
    return n;
  };
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] {
    return c.log.of<rtcevent::Audio>().size() >= 5 && c.log.of<rtcevent::Video>().size() >= 5 &&
           peer_media(c.peer.audio_mid) >= 3 && peer_media(c.peer.video_mids[0]) >= 5 &&
           peer_media(c.peer.video_mids[1]) >= 5;
  }));
  for (const auto* a : c.log.of<rtcevent::Audio>()) {
    EXPECT_EQ(a->samples.size(), 960u);
    EXPECT_EQ(a->participant, 42u);
  }
  auto video = c.log.of<rtcevent::Video>();
  EXPECT_EQ(video[0]->unit, kIdr);
  EXPECT_TRUE(video[0]->keyframe);
  EXPECT_FALSE(video[1]->keyframe);
  for (const auto* v : video) {
    EXPECT_EQ(v->codec, "H264");
    EXPECT_EQ(v->participant, 42u);
    EXPECT_TRUE(v->screen);
  }
  RtcStats s = c.stats();
  EXPECT_GE(s.audio_received, 5u);
  EXPECT_EQ(s.video_received, video.size());
  EXPECT_GE(s.camera_sent, 5u);
  EXPECT_GE(s.screen_sent, 5u);
  EXPECT_GE(s.audio_sent, 3u);
  EXPECT_GT(s.audio_peak, 0.1f);
  EXPECT_LT(s.audio_peak, 0.5f);
  EXPECT_GT(s.bytes_sent, 5 * (kIdr.size() + kSlice.size()));
  EXPECT_GT(s.bytes_received, 5 * kSlice.size());
  EXPECT_GT(s.bitrate_estimate, 0u);
  EXPECT_EQ(s.audio_dropped, 0u);
}

TEST(MeetRtcLoop, UnlabelledAudioIsParticipantZero) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  c.peer_audio(0);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] { return !c.log.of<rtcevent::Audio>().empty(); }));
  EXPECT_EQ(c.log.of<rtcevent::Audio>()[0]->participant, 0u);
  auto video_before = c.log.of<rtcevent::Video>().size();
  c.peer_video(c.peer.video_mids.at(0), kIdr, 0);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer,
                               [&] { return c.log.of<rtcevent::Video>().size() > video_before; }));
  EXPECT_EQ(c.log.of<rtcevent::Video>().back()->participant, 0u);
  EXPECT_FALSE(c.log.of<rtcevent::Video>().back()->screen);
}

// Without a key frame a line is asked for one at most once a second; after
// its first key frame never again.
TEST(MeetRtcLoop, KeyFrameRequestsAreThrottled) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  const std::string mid = c.peer.video_mids.at(0);
  int sent = 0;
  // Sends units on the far side's line, then one camera unit of ours: when
  // the far side has that, any request made for the units is in too.
  auto round = [&](const std::vector<std::uint8_t>& unit, int units) {
    auto seen = c.log.of<rtcevent::Video>().size();
    for (int i = 0; i < units; ++i) c.peer_video(mid, unit, sent++);
    EXPECT_TRUE(test::pump_until(c.rtc, c.log, &c.peer,
                                 [&] { return c.log.of<rtcevent::Video>().size() >= seen + units; }));
    int before = 0;
    for (const auto& e : c.peer.events) before += std::holds_alternative<rtc::event::MediaData>(e);
    c.rtc.camera_units->push(kSlice);
    EXPECT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] {
      int now = 0;
      for (const auto& e : c.peer.events) now += std::holds_alternative<rtc::event::MediaData>(e);
      return now > before;
    }));
    return c.peer.count<rtc::event::KeyframeRequest>();
  };
  EXPECT_EQ(round(kSlice, 5), 1);
  EXPECT_EQ(round(kSlice, 5), 1);  // within the same second
  clock.push(1100ms);
  EXPECT_EQ(round(kSlice, 3), 2);
  EXPECT_EQ(round(kIdr, 1), 2);
  clock.push(3s);
  EXPECT_EQ(round(kSlice, 3), 2);  // it has had its key frame
  for (const auto* v : c.log.of<rtcevent::Video>()) EXPECT_EQ(v->keyframe, v->unit == kIdr);
}

TEST(MeetRtcLoop, SecondAnswerIsIgnoredReOffersAreAnswered) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  while (take_rtc_slot()) {
  }
  send_remote_answer(c.rtc, c.peer.answer(c.rtc.offer));  // a stale second answer
  // The far side adds a line it sends on.
  auto change = c.peer.session().sdp_api();
  std::string added = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendOnly);
  auto offer = change.apply();
  ASSERT_TRUE(offer);
  send_remote_offer(c.rtc, rtc::write_sdp(offer->first));
  // One that has no media lines at all, and one that is no SDP: refused,
  // the loop goes on.
  rtc::Sdp empty = offer->first;
  empty.media.clear();
  send_remote_offer(c.rtc, rtc::write_sdp(empty));
  send_remote_offer(c.rtc, "v=0\r\nm=audio");
  ASSERT_TRUE(
      test::pump_until(c.rtc, c.log, &c.peer, [&] { return c.log.of<rtcevent::Warning>().size() >= 2; }));
  auto warnings = c.log.of<rtcevent::Warning>();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]->text.rfind("Angebot: ", 0), 0u) << warnings[0]->text;
  EXPECT_EQ(warnings[1]->text.rfind("Angebot unlesbar: ", 0), 0u) << warnings[1]->text;
  auto answer_text = take_rtc_slot();
  ASSERT_TRUE(answer_text);
  EXPECT_FALSE(take_rtc_slot());  // the refused offer left nothing
  auto answer = rtc::parse_sdp(*answer_text, rtc::SdpType::Answer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(c.peer.session().accept_answer(std::move(offer->second), *answer));
  register_track(*c.rtc.tracks, added, 5, false);
  c.peer_video(added, kIdr, 0);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] {
    auto v = c.log.of<rtcevent::Video>();
    return !v.empty() && v.back()->participant == 5;
  }));
  EXPECT_TRUE(c.log.of<rtcevent::Ended>().empty());
}

TEST(MeetRtcLoop, MicrophoneQueueLimitAndMute) {
  test::EnvGuard env({"QX_TON_STAU"});
  struct Case {
    const char* limit;
    bool muted;
  };
  for (const Case k : {Case{"0", false}, Case{"2", true}}) {
    setenv("QX_TON_STAU", k.limit, 1);
    test::PushableClock clock;
    Connected c(clock);
    ASSERT_TRUE(c.ok);
    c.rtc.mic_muted->store(k.muted);
    for (int i = 0; i < 30; ++i) c.rtc.audio_frames->push(tone(i));
    // Each tick trims the queue to the limit and takes one frame out; a
    // tick may come while the frames are still being pushed.
    std::uint64_t least_dropped = k.limit[0] == '0' ? 30 : 30 - 2 - 2;
    ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer,
                                 [&] {
                                   auto s = c.stats();
                                   return s.audio_dropped >= least_dropped && s.audio_queue == 0;
                                 }))
        << k.limit << " dropped " << c.stats().audio_dropped;
    EXPECT_LE(c.stats().audio_dropped, k.limit[0] == '0' ? 30u : 28u);
    EXPECT_EQ(c.stats().audio_sent, 0u);
    if (k.muted) {
      c.rtc.mic_muted->store(false);
      c.rtc.audio_frames->push(tone(0));
      EXPECT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] { return c.stats().audio_sent == 1; }));
    }
  }
}

// Before the answer no payload type is known: frames are trimmed and
// dropped one per tick, nothing is encoded or sent.
TEST(MeetRtcLoop, FramesBeforeTheAnswerAreDropped) {
  Running run;
  for (int i = 0; i < 10; ++i) run.rtc.audio_frames->push(tone(i));
  // 10 frames, limit 3: 7 thrown away at the first tick (fewer when a tick
  // came between the pushes), then each tick takes one.
  ASSERT_TRUE(test::pump_until(run.rtc, run.log, nullptr, [&] {
    auto s = rtc_stats_snapshot(*run.rtc.stats);
    return s.audio_dropped >= 5 && s.audio_queue == 0;
  }));
  EXPECT_LE(rtc_stats_snapshot(*run.rtc.stats).audio_dropped, 7u);
  EXPECT_EQ(rtc_stats_snapshot(*run.rtc.stats).audio_sent, 0u);
}

// Rubbish from the far side's own address costs only that datagram.
TEST(MeetRtcLoop, MalformedDatagramsAreDropped) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  using B = std::vector<std::uint8_t>;
  B rtp_short = {0x80, 111, 0, 1};
  B rtp_bad = {0x80, 111,  0,    1, 0, 0, 0, 1, 1, 2, 3, 4, 0xde,
               0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  B rtp_ext = {0x90, 111, 0, 2, 0, 0, 0, 2, 1, 2, 3, 4, 0xbe, 0xde, 0xff, 0xff};  // extension beyond the end
  B rtcp_bad = {0x80, 200, 0xff, 0xff, 1, 2, 3, 4};
  B rtcp_nack = {0x81, 205, 0, 1, 1, 2, 3, 4};
  B stun_bad = {0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 6, 0, 0x40};
  B stun_short = {0, 1, 0, 0};
  B dtls_bad = {0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  B unknown = {0xff, 1, 2};
  B empty = {};
  B big(3999, 0x80);
  for (int round = 0; round < 3; ++round)
    for (const B* d : {&rtp_short, &rtp_bad, &rtp_ext, &rtcp_bad, &rtcp_nack, &stun_bad, &stun_short,
                       &dtls_bad, &unknown, &empty, &big})
      c.peer.send_raw(*d, c.peer.remote());
  // Media goes on both ways afterwards.
  auto heard = c.stats().audio_received;
  for (int i = 0; i < 3; ++i) c.peer_audio(i);
  c.rtc.camera_units->push(kIdr);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, &c.peer, [&] {
    return c.stats().audio_received >= heard + 3 && c.peer.count<rtc::event::MediaData>() > 0;
  }));
  EXPECT_TRUE(c.log.of<rtcevent::Ended>().empty());
  EXPECT_TRUE(c.log.of<rtcevent::Warning>().empty());
}

// A meeting step that stops reading cannot make the events grow without
// bound: media events beyond the limit are dropped, the counters go on.
TEST(MeetRtcLoop, UnreadEventsAreBounded) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  constexpr int kUnits = static_cast<int>(kMaxPendingEvents) + 2000;
  const std::string mid = c.peer.video_mids.at(0);
  for (int i = 0; i < kUnits; ++i) {
    c.peer_video(mid, i == 0 ? kIdr : kSlice, i);
    if (i % 10 == 9) c.peer.pump();
  }
  // A slow machine (a sanitizer build beside other tests) loses some on the
  // way for good; enough to pass the bound get through.
  constexpr std::uint64_t kEnough = kMaxPendingEvents + 20;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       c.stats().video_received < kEnough && std::chrono::steady_clock::now() < end;)
    c.peer.pump();
  ASSERT_GE(c.stats().video_received, kEnough);
  EXPECT_LE(c.rtc.events->size(), kMaxPendingEvents);
  EXPECT_GE(c.rtc.events->size(), kMaxPendingEvents - 10);
}

// Whether a consent request of the thread (a STUN binding request) has
// reached the far side's socket; everything else read there is dropped.
bool consent_request_arrived(const StackPeer& peer) {
  std::uint8_t buf[4000];
  for (ssize_t n; (n = ::recv(peer.fd(), buf, sizeof buf, 0)) > 0;)
    if (n >= 20 && buf[0] == 0 && buf[1] == 1) return true;
  return false;
}

// A far side that stops answering: the thread keeps asking for consent
// while its 30 s run, then ends normally with an empty Ended. The clock is
// pushed ahead instead of waited: 20 s of silence (a busy machine may add
// real seconds to that) leave the thread asking and running; 31 s end it.
TEST(MeetRtcLoop, SilentFarSideEndsTheThread) {
  test::PushableClock clock;
  Connected c(clock);
  ASSERT_TRUE(c.ok);
  (void)consent_request_arrived(c.peer);  // what came before the silence
  clock.push(20s);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, nullptr, [&] { return consent_request_arrived(c.peer); }));
  c.log.drain(c.rtc);
  EXPECT_FALSE(c.ended()) << "ended before the consent ran out";
  clock.push(11s);
  ASSERT_TRUE(test::pump_until(c.rtc, c.log, nullptr, [&] { return c.ended(); }));
  EXPECT_EQ(c.log.of<rtcevent::Ended>()[0]->text, "");
  EXPECT_TRUE(std::holds_alternative<rtcevent::Ended>(c.log.all.back()));
}

// The loop on one session of a pair joined in memory, without thread or
// socket: its datagrams go straight to the far side and back, on a clock
// the test moves.
struct LoopOnPair {
  ManualClock clock{SteadyTime{std::chrono::seconds(1000)}};
  rtc::Session far = std::move(*rtc::Session::create({}, clock.now()));
  rtc::Endpoint near_at{0x7f000001, 5000}, far_at{0x7f000001, 6000};
  std::string audio_mid{};
  RtcThreadParts parts;
  std::optional<MeetRtcLoop> loop;

  LoopOnPair() : parts(make_parts()) {
    parts.clock = &clock;
    parts.transmit = [this](const rtc::Transmit& t) {
      (void)far.handle_receive(clock.now(), near_at, far_at, t.data);
    };
    loop.emplace(parts);
    EXPECT_TRUE(loop->start());
    for (int i = 0; i < 2000 && !rtc_stats_snapshot(*parts.stats).connected; ++i) step(1ms);
    EXPECT_TRUE(rtc_stats_snapshot(*parts.stats).connected);
  }

  RtcThreadParts make_parts() {
    auto near = rtc::Session::create({}, clock.now());
    EXPECT_TRUE(near);
    EXPECT_TRUE(near->add_local_candidate(near_at));
    EXPECT_TRUE(far.add_local_candidate(far_at));
    auto change = near->sdp_api();
    audio_mid = change.add_media(rtc::MediaKind::Audio, rtc::Direction::SendRecv);
    auto offer = change.apply();
    auto answer = far.accept_offer(offer->first);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(near->accept_answer(std::move(offer->second), *answer));
    return RtcThreadParts{.session = std::move(*near),
                          .audio_frames = std::make_shared<AudioFrameQueue>(),
                          .camera_units = std::make_shared<UnitQueue>(),
                          .screen_units = std::make_shared<UnitQueue>(),
                          .commands = std::make_shared<RtcCommandQueue>(),
                          .events = std::make_shared<RtcEventQueue>(),
                          .audio_mid = audio_mid,
                          .stats = std::make_shared<SharedRtcStats>(),
                          .mic_muted = std::make_shared<std::atomic<bool>>(false),
                          .stop = std::make_shared<std::atomic<bool>>(false),
                          .tracks = std::make_shared<TrackTable>(),
                          .finished = std::make_shared<std::atomic<bool>>(false),
                          .answers = std::make_shared<RtcAnswerList>()};
  }

  // Everything both sides have to give out, then the clock moved on by d.
  void step(std::chrono::milliseconds d) {
    for (bool more = true; more;) {
      more = false;
      EXPECT_TRUE(loop->serve());
      while (auto polled = loop->poll_once()) {
        if (!*polled) break;
        more = true;
      }
      for (;;) {
        rtc::Output o = far.poll_output();
        if (auto* t = std::get_if<rtc::Transmit>(&o)) {
          loop->take_datagram(far_at, near_at, t->data);
          more = true;
        } else if (std::holds_alternative<rtc::Instant>(o)) {
          break;
        }
      }
    }
    clock.advance(d);
    parts.session.handle_timeout(clock.now());
    far.handle_timeout(clock.now());
  }
};

// A server that hands the audio line from one participant to the next
// cannot make the loop keep a decoder for each: it keeps at most
// kMaxAudioDecoders, and a re-negotiation drops the decoders of
// participants no receiving line names any more.
TEST(MeetRtcLoop, AudioDecodersAreBoundedAndGoWithTheirParticipants) {
  LoopOnPair p;
  std::uint8_t pt = 0;
  auto audio = p.far.media(p.audio_mid);
  ASSERT_TRUE(audio);
  for (const auto& c : audio->codecs)
    if (codec_of_encoding(c.name) == Codec::Opus) pt = c.pt;
  ASSERT_NE(pt, 0);
  OpusEnc opus;
  constexpr std::uint64_t kParticipants = kMaxAudioDecoders + 10;
  for (std::uint64_t who = 1; who <= kParticipants; ++who) {
    register_track(*p.parts.tracks, p.audio_mid, who, false);
    ASSERT_TRUE(p.far.write(p.audio_mid, pt, p.clock.now(), who * 960, opus.encode(tone(int(who)))));
    p.step(20ms);
    ASSERT_EQ(rtc_stats_snapshot(*p.parts.stats).audio_received, who);
    ASSERT_EQ(p.loop->audio_decoders(), std::min<std::uint64_t>(who, kMaxAudioDecoders));
  }
  std::set<std::uint64_t> heard;
  while (auto e = p.parts.events->try_pop())
    if (auto* a = std::get_if<rtcevent::Audio>(&*e)) heard.insert(a->participant);
  EXPECT_EQ(heard.size(), kParticipants);
  // The line now belongs to a participant not heard yet; the re-offer that
  // comes with the change leaves no decoder of the ones before.
  register_track(*p.parts.tracks, p.audio_mid, 500, false);
  auto change = p.far.sdp_api();
  change.add_media(rtc::MediaKind::Video, rtc::Direction::SendOnly);
  auto reoffer = change.apply();
  ASSERT_TRUE(reoffer);
  p.parts.commands->push(RemoteOffer{rtc::write_sdp(reoffer->first)});
  p.step(1ms);
  auto answer = take_rtc_slot(*p.parts.answers);
  ASSERT_TRUE(answer);
  auto parsed = rtc::parse_sdp(*answer, rtc::SdpType::Answer);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(p.far.accept_answer(std::move(reoffer->second), *parsed));
  EXPECT_EQ(p.loop->audio_decoders(), 0u);
  ASSERT_TRUE(p.far.write(p.audio_mid, pt, p.clock.now(), 0, opus.encode(tone(0))));
  p.step(20ms);
  EXPECT_EQ(p.loop->audio_decoders(), 1u);
}

// With keys every frame goes out sealed and only sealed frames come in; a
// replayed audio frame is taken once.
TEST(MeetRtcLoop, KeyedMeetingSealsAndOpens) {
  auto keys = new_meeting_keys();
  ASSERT_TRUE(keys);
  test::PushableClock clock;
  Running run(&clock, *keys);
  StackPeer peer(clock);
  send_remote_answer(run.rtc, peer.answer(run.rtc.offer));
  ASSERT_TRUE(test::pump_until(run.rtc, run.log, &peer, [&] {
    return peer.count<rtc::event::Connected>() > 0 && !run.log.of<rtcevent::Connected>().empty();
  }));
  const std::string camera = peer.video_mids.at(0);
  // Ours, as the far side gets them.
  run.rtc.audio_frames->push(tone(0));
  run.rtc.camera_units->push(kIdr);
  std::vector<rtc::Bytes> audio_in, video_in;
  ASSERT_TRUE(test::pump_until(run.rtc, run.log, &peer, [&] {
    for (auto& e : peer.events)
      // A taken event's mid is cleared, so a later round skips it.
      if (auto* m = std::get_if<rtc::event::MediaData>(&e); m && !m->mid.empty()) {
        (m->mid == peer.audio_mid ? audio_in : video_in).push_back(std::move(m->data));
        m->mid.clear();
      }
    return !audio_in.empty() && !video_in.empty();
  }));
  EXPECT_EQ(audio_in[0].at(0), kSealedAudioMarker);
  auto opus = open_audio_frame(*keys, audio_in[0]);
  ASSERT_TRUE(opus);
  std::vector<std::int16_t> pcm(960);
  OpusDecoder* dec = opus_decoder_create(48000, 1, nullptr);
  EXPECT_EQ(
      opus_decode(dec, opus->bytes.data(), static_cast<opus_int32>(opus->bytes.size()), pcm.data(), 960, 0),
      960);
  opus_decoder_destroy(dec);
  EXPECT_NE(video_in[0], kIdr);
  auto unit = open_video_frame(*keys, video_in[0]);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->bytes, kIdr);
  // Theirs: a sealed frame, the same frame again, a frame in clear, a second
  // sealed frame; then a sealed and a clear access unit.
  auto sealer = MediaSealer::create(*keys);
  ASSERT_TRUE(sealer);
  OpusEnc enc;
  auto first = sealer->seal_audio(enc.encode(tone(1)));
  auto second = sealer->seal_audio(enc.encode(tone(2)));
  auto sealed_unit = sealer->seal_video(kIdr);
  ASSERT_TRUE(first && second && sealed_unit);
  std::uint8_t opus_pt = peer.pt(peer.audio_mid, "opus"), h264_pt = peer.pt(camera, "H264");
  std::uint64_t t = 0;
  for (const auto* frame : {&*first, &*first})
    ASSERT_TRUE(peer.session().write(peer.audio_mid, opus_pt, clock.now(), t += 960, *frame));
  ASSERT_TRUE(peer.session().write(peer.audio_mid, opus_pt, clock.now(), t += 960, enc.encode(tone(3))));
  ASSERT_TRUE(peer.session().write(peer.audio_mid, opus_pt, clock.now(), t += 960, *second));
  ASSERT_TRUE(peer.session().write(camera, h264_pt, clock.now(), 3000, kSlice));
  ASSERT_TRUE(peer.session().write(camera, h264_pt, clock.now(), 6000, *sealed_unit));
  ASSERT_TRUE(test::pump_until(run.rtc, run.log, &peer, [&] {
    auto s = rtc_stats_snapshot(*run.rtc.stats);
    return s.audio_received >= 2 && s.video_received >= 2 && s.sealed_refused >= 2 && s.sealed_replayed >= 1;
  }));
  // The frame and the unit in clear are refused and counted, the replay too.
  auto s = rtc_stats_snapshot(*run.rtc.stats);
  EXPECT_EQ(s.sealed_refused, 2u);
  EXPECT_EQ(s.sealed_replayed, 1u);
  EXPECT_EQ(run.log.of<rtcevent::Audio>().size(), 2u);
  auto video = run.log.of<rtcevent::Video>();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->unit, kIdr);
  EXPECT_TRUE(video[0]->keyframe);
}

}  // namespace
}  // namespace ze
