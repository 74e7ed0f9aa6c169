// The media path of the WebRTC stack for one 1080p H.264 key frame and one
// P frame: a connected session's write (packetise, RTP header, SRTP seal,
// queue), the packetiser and SRTP alone, and bare libsrtp2 srtp_protect of
// the same RTP packets; then the receive path per packet (open, parse,
// reassemble, depacketise) beside bare srtp_unprotect. The media thread's
// loop around the session is timed on the same frames and packets.

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/meetrtc_loop.h"
#include "picture/h264mac.h"
#include "rtc/session.h"
#include "rtc/srtp.h"
#include "rtc/stream.h"

namespace {

using namespace std::chrono_literals;
using ze::rtc::Bytes;
using ze::rtc::ByteView;
using ze::rtc::Instant;

constexpr std::size_t kMaxPayload = 1200 - 12 - 12 - ze::rtc::kSrtpTrailer;  // as the session packs
constexpr std::uint8_t kPt = 127;

// A key frame and the P frame after it of a desktop-like 1080p picture with
// a square moving over colour bars and text-like stripes that scroll in a window.
struct Frames {
  Bytes key, delta;
};

const Frames& frames() {
  static const Frames f = [] {
    constexpr std::uint32_t w = 1920, h = 1080;
    auto enc = ze::vt_encoder_new(w, h, 30, 8'000'000);
    if (!enc) std::abort();
    Frames out;
    std::vector<std::uint8_t> nv12(std::size_t(w) * h * 3 / 2);
    for (int f = 0; f < 2; ++f) {
      const std::uint32_t side = h / 6, left = 200 + std::uint32_t(f) * 23, top = h / 3;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const bool square = x >= left && x < left + side && y >= top && y < top + side;
          // The text in a window scrolls by 4 lines from one picture to the next.
          const bool window = x >= 400 && x < 1400 && y >= 200 && y < 900;
          const std::uint32_t ty = window ? y + std::uint32_t(f) * 4 : y;
          const bool glyph = (ty / 12) % 3 == 0 && ((x * 7 + ty * 3) % 11) < 4;
          nv12[std::size_t(y) * w + x] = square ? 235 : glyph ? 20 : std::uint8_t(60 + (x / 80 % 6) * 30);
        }
      for (std::size_t i = std::size_t(w) * h; i < nv12.size(); ++i)
        nv12[i] = std::uint8_t(100 + (i / 160) % 56);
      auto units = ze::vt_encode_frame(*enc, nv12);
      if (!units || units->size() != 1) std::abort();
      (f == 0 ? out.key : out.delta) = std::move((*units)[0].bytes);
    }
    return out;
  }();
  return f;
}

const Bytes& frame_of(const benchmark::State& state) {
  return state.range(0) == 0 ? frames().key : frames().delta;
}

// Two sessions with one video line, connected by handing datagrams across
// directly on a simulated clock.
struct ConnectedPair {
  ze::rtc::Session a = *ze::rtc::Session::create({}, Instant{});
  ze::rtc::Session b = *ze::rtc::Session::create({}, Instant{});
  ze::rtc::Endpoint ea{0x7f000001, 5000}, eb{0x7f000001, 6000};
  std::string mid;
  Instant now{};
  bool a_up = false, b_up = false;

  ConnectedPair() {
    a.add_local_candidate(ea);
    b.add_local_candidate(eb);
    auto change = a.sdp_api();
    mid = change.add_media(ze::rtc::MediaKind::Video, ze::rtc::Direction::SendRecv);
    auto offer = change.apply();
    auto answer = b.accept_offer(offer->first);
    if (!answer || !a.accept_answer(std::move(offer->second), *answer)) std::abort();
    for (int i = 0; i < 1000 && !(a_up && b_up); ++i) {
      Instant wake = now + 1s;
      wake = std::min(pump(a, b, a_up), wake);
      wake = std::min(pump(b, a, b_up), wake);
      now = std::max(now + 1ms, wake);
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    if (!a_up || !b_up) std::abort();
  }

  Instant pump(ze::rtc::Session& from, ze::rtc::Session& to, bool& up) {
    while (true) {
      auto o = from.poll_output();
      if (auto* t = std::get_if<ze::rtc::Transmit>(&o)) {
        (void)to.handle_receive(now, t->source, t->destination, t->data);
      } else if (auto* e = std::get_if<ze::rtc::Event>(&o)) {
        up = up || std::holds_alternative<ze::rtc::event::Connected>(*e);
      } else {
        return std::get<Instant>(o);
      }
    }
  }

  // What a's write of one access unit sends.
  std::vector<Bytes> write(const Bytes& unit, std::uint64_t media_time) {
    if (!a.write(mid, kPt, now, media_time, unit)) std::abort();
    std::vector<Bytes> out;
    while (true) {
      auto o = a.poll_output();
      if (auto* t = std::get_if<ze::rtc::Transmit>(&o))
        out.push_back(std::move(t->data));
      else if (std::holds_alternative<Instant>(o))
        return out;
    }
  }
};

ConnectedPair& pair() {
  static ConnectedPair p;
  return p;
}

void count(benchmark::State& state, std::size_t packets) {
  state.counters["packets"] = double(packets);
  state.counters["frame_bytes"] = double(frame_of(state).size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame_of(state).size()));
}

// Session::write of one access unit and taking its datagrams out.
void rtc_session_send_frame(benchmark::State& state) {
  auto& p = pair();
  const Bytes& unit = frame_of(state);
  std::uint64_t t = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto out = p.write(unit, t += 3000);
    packets = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  count(state, packets);
}

// The plain RTP packets of the frame as the send stream makes them.
std::vector<Bytes> rtp_packets(const Bytes& unit) {
  ze::rtc::SendStream s("0", true, 0x1234, 0x5678, 90000);
  return s.write(kPt, Instant{}, 0, unit, {.mid = 4, .abs_send_time = 2}, kMaxPayload);
}

std::array<std::uint8_t, 30> test_key(std::uint8_t base) {
  std::array<std::uint8_t, 30> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(base + i);
  return k;
}

// Packetiser and SRTP without the session around them.
void rtc_packetise_and_seal(benchmark::State& state) {
  const Bytes& unit = frame_of(state);
  ze::rtc::SendStream stream("0", true, 0x1234, 0x5678, 90000);
  auto srtp = ze::rtc::Srtp::create(test_key(1), test_key(2));
  if (!srtp) return state.SkipWithError(srtp.error().c_str());
  std::uint64_t t = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto out = stream.write(kPt, Instant{}, t += 3000, unit, {.mid = 4, .abs_send_time = 2}, kMaxPayload);
    for (auto& packet : out)
      if (!srtp->protect_rtp(packet)) std::abort();
    packets = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  count(state, packets);
}

srtp_t bare_context(bool outbound, std::array<std::uint8_t, 30>& key) {
  srtp_init();
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // the same packets are sealed again each round
  srtp_t ctx = nullptr;
  if (srtp_create(&ctx, &policy) != srtp_err_status_ok) std::abort();
  return ctx;
}

// The floor: srtp_protect of the same RTP packets, copied into buffers
// allocated once.
void bare_srtp_protect_frame(benchmark::State& state) {
  auto plain = rtp_packets(frame_of(state));
  auto key = test_key(1);
  srtp_t ctx = bare_context(true, key);
  std::vector<Bytes> bufs;
  for (const auto& p : plain) bufs.emplace_back(p.size() + SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      std::memcpy(bufs[i].data(), plain[i].data(), plain[i].size());
      int len = int(plain[i].size());
      if (srtp_protect(ctx, bufs[i].data(), &len) != srtp_err_status_ok) std::abort();
    }
    benchmark::DoNotOptimize(bufs.data());
  }
  srtp_dealloc(ctx);
  count(state, plain.size());
}

// Receive path per packet: handle_receive of a sealed packet and taking out
// what it gives (a whole access unit after a frame's last packet). Packets
// are made in batches of a key frame and 29 P frames outside the timing.
void rtc_session_receive_packet(benchmark::State& state) {
  // A pair of its own: the receiver must have seen every packet sent before.
  ConnectedPair p;
  std::vector<Bytes> batch;
  std::size_t next = 0, units = 0;
  std::uint64_t t = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      for (int f = 0; f < 30; ++f)
        for (auto& d : p.write(f == 0 ? frames().key : frames().delta, t += 3000))
          batch.push_back(std::move(d));
      state.ResumeTiming();
    }
    if (!p.b.handle_receive(p.now, p.ea, p.eb, batch[next++])) std::abort();
    while (true) {
      auto o = p.b.poll_output();
      if (auto* e = std::get_if<ze::rtc::Event>(&o))
        units += std::holds_alternative<ze::rtc::event::MediaData>(*e);
      else if (std::holds_alternative<Instant>(o))
        break;
    }
  }
  state.counters["units"] = double(units);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The floor of the receive path: srtp_unprotect per packet, on the same
// mix of packets sealed by a bare sender outside the timing.
void bare_srtp_unprotect_packet(benchmark::State& state) {
  auto key = test_key(1);
  srtp_t tx = bare_context(true, key), rx = bare_context(false, key);
  ze::rtc::SendStream stream("0", true, 0x1234, 0x5678, 90000);
  std::vector<Bytes> batch;
  std::size_t next = 0;
  std::uint64_t t = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      for (int f = 0; f < 30; ++f)
        for (auto& d : stream.write(kPt, Instant{}, t += 3000, f == 0 ? frames().key : frames().delta,
                                    {.mid = 4, .abs_send_time = 2}, kMaxPayload)) {
          int len = int(d.size());
          d.resize(d.size() + SRTP_MAX_TRAILER_LEN);
          if (srtp_protect(tx, d.data(), &len) != srtp_err_status_ok) std::abort();
          d.resize(std::size_t(len));
          batch.push_back(std::move(d));
        }
      state.ResumeTiming();
    }
    Bytes& d = batch[next++];
    int len = int(d.size());
    if (srtp_unprotect(rx, d.data(), &len) != srtp_err_status_ok) std::abort();
    benchmark::DoNotOptimize(d.data());
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

}  // namespace

// Argument 0: the key frame; 1: the P frame after it.
BENCHMARK(rtc_session_send_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(rtc_packetise_and_seal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_srtp_protect_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(rtc_session_receive_packet);
BENCHMARK(bare_srtp_unprotect_packet);

// --- the media thread's own paths ------------------------------------------

namespace {

// The media thread's loop on the offering session of a connected pair; what
// it sends goes to a counter instead of a socket, so the figures are the
// loop's and the stack's work without the system call.
struct LoopRig {
  ConnectedPair pair;
  ze::ManualClock clock{Instant{}};
  ze::RtcThreadParts parts;
  std::size_t sent = 0;
  std::optional<ze::MeetRtcLoop> loop;

  LoopRig() : parts(make_parts()) {
    clock.advance(pair.now - Instant{});
    parts.clock = &clock;
    parts.transmit = [this](const ze::rtc::Transmit&) { ++sent; };
    loop.emplace(parts);
    if (!loop->start()) std::abort();
  }

  ze::RtcThreadParts make_parts() {
    return ze::RtcThreadParts{.session = std::move(pair.a),
                              .audio_frames = std::make_shared<ze::AudioFrameQueue>(),
                              .camera_units = std::make_shared<ze::UnitQueue>(),
                              .screen_units = std::make_shared<ze::UnitQueue>(),
                              .commands = std::make_shared<ze::RtcCommandQueue>(),
                              .events = std::make_shared<ze::RtcEventQueue>(),
                              .audio_mid = "audio",
                              .camera_mid = pair.mid,
                              .screen_mid = "screen",
                              .stats = std::make_shared<ze::SharedRtcStats>(),
                              .mic_muted = std::make_shared<std::atomic<bool>>(false),
                              .stop = std::make_shared<std::atomic<bool>>(false),
                              .tracks = std::make_shared<ze::TrackTable>(),
                              .finished = std::make_shared<std::atomic<bool>>(false)};
  }

  // Everything the stack has to give out now.
  void drain() {
    while (true) {
      auto polled = loop->poll_once();
      if (!polled) std::abort();
      if (!*polled) return;
    }
  }
};

// One access unit from the camera channel to datagrams: the loop's turn
// (channel, payload type, sealing seam, the session's write, counters) and
// every datagram taken out.
void meetrtc_send_frame(benchmark::State& state) {
  LoopRig rig;
  const Bytes& unit = frame_of(state);
  std::vector<Bytes> copies;
  std::size_t next = 0, packets = 0;
  for (auto _ : state) {
    if (next == copies.size()) {
      state.PauseTiming();
      copies.assign(30, unit);
      next = 0;
      state.ResumeTiming();
    }
    rig.parts.camera_units->push(std::move(copies[next++]));
    std::size_t before = rig.sent;
    if (!rig.loop->serve()) std::abort();
    rig.drain();
    packets = rig.sent - before;
  }
  count(state, packets);
}

// One sealed packet into the loop: the session's receive path and, after a
// frame's last packet, the access unit's labels, key-frame test, counters
// and its event. The events are taken out between batches.
void meetrtc_receive_packet(benchmark::State& state) {
  LoopRig rig;
  std::vector<Bytes> batch;
  std::size_t next = 0, units = 0;
  std::uint64_t t = 0;
  auto peer_write = [&](const Bytes& unit) {
    if (!rig.pair.b.write(rig.pair.mid, kPt, rig.pair.now, t += 3000, unit)) std::abort();
    while (true) {
      auto o = rig.pair.b.poll_output();
      if (auto* d = std::get_if<ze::rtc::Transmit>(&o))
        batch.push_back(std::move(d->data));
      else if (std::holds_alternative<Instant>(o))
        return;
    }
  };
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      while (auto e = rig.parts.events->try_pop()) units += std::holds_alternative<ze::rtcevent::Video>(*e);
      for (int f = 0; f < 30; ++f) peer_write(f == 0 ? frames().key : frames().delta);
      state.ResumeTiming();
    }
    rig.loop->take_datagram(rig.pair.eb, rig.pair.ea, batch[next++]);
    rig.drain();
  }
  state.counters["units"] = double(units);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(meetrtc_send_frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(meetrtc_receive_packet);
