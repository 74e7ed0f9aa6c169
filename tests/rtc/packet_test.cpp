// RTP and RTCP coding, sequence unwrapping and the H.264 payload format.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "rtc/h264pack.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/stream.h"

namespace ze::rtc {
namespace {

TEST(Rtp, RoundTripWithExtensionsAndPadding) {
  RtpPacket p{.marker = true, .pt = 127, .seq = 65535, .timestamp = 0xdeadbeef, .ssrc = 0x01020304};
  p.extensions = {{4, Bytes{'1'}}, {2, Bytes{1, 2, 3}}};
  p.payload = Bytes(100, 0x55);
  Bytes wire;
  write_rtp(p, wire);
  auto back = parse_rtp(wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->marker);
  EXPECT_EQ(back->pt, 127);
  EXPECT_EQ(back->seq, 65535);
  EXPECT_EQ(back->timestamp, 0xdeadbeef);
  EXPECT_EQ(back->ssrc, 0x01020304u);
  ASSERT_TRUE(back->extension(2));
  EXPECT_EQ(back->extension(2)->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(back->extension(4)->data, Bytes{'1'});
  EXPECT_EQ(back->payload, p.payload);
  // Padding (P bit, count in the last byte) is taken off.
  wire[0] |= 0x20;
  wire.insert(wire.end(), {0, 0, 3});
  EXPECT_EQ(parse_rtp(wire)->payload, p.payload);
  EXPECT_EQ(classify(wire), DatagramKind::Rtp);
}

TEST(Rtp, RefusesBrokenHeaders) {
  Bytes ok;
  write_rtp(RtpPacket{.pt = 96, .payload = {1}}, ok);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"short", Bytes(11, 0x80)},
      {"version 1",
       [&] {
         Bytes b = ok;
         b[0] = 0x40;
         return b;
       }()},
      {"CSRCs past the end",
       [&] {
         Bytes b = ok;
         b[0] |= 0x0f;
         return b;
       }()},
      {"extension past the end",
       [&] {
         Bytes b = ok;
         b[0] |= 0x10;
         return b;
       }()},
      {"padding longer than payload",
       [&] {
         Bytes b = ok;
         b[0] |= 0x20;
         b.back() = 50;
         return b;
       }()},
      {"zero padding",
       [&] {
         Bytes b = ok;
         b[0] |= 0x20;
         b.back() = 0;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtp(c.bytes)) << c.what;
}

TEST(Rtp, SequenceNumbersUnwrapAcrossTheEdge) {
  SeqUnwrapper u;
  EXPECT_EQ(u.unwrap(65534), 65534);
  EXPECT_EQ(u.unwrap(65535), 65535);
  EXPECT_EQ(u.unwrap(1), 65537);
  EXPECT_EQ(u.unwrap(65533), 65533);  // late packet from before the wrap
  EXPECT_EQ(u.unwrap(2), 65538);
}

TEST(Rtcp, CompoundRoundTrip) {
  ReportBlock block{.ssrc = 9,
                    .fraction_lost = 25,
                    .cumulative_lost = -3,
                    .highest_seq = 70000,
                    .jitter = 12,
                    .lsr = 0x12345678,
                    .dlsr = 655};
  Bytes wire;
  write_sr({.ssrc = 1,
            .ntp = 0x0102030405060708,
            .rtp_time = 99,
            .packets = 10,
            .octets = 1000,
            .reports = {block}},
           wire);
  write_rr({.ssrc = 2, .reports = {block, block}}, wire);
  write_sdes({.ssrc = 1, .cname = "abcde"}, wire);
  write_nack({.sender = 3, .media = 4, .seqs = {100, 101, 116, 117, 200, 65535}}, wire);
  write_pli({.sender = 5, .media = 6}, wire);
  write_remb({.sender = 7, .bitrate = 1'500'000, .ssrcs = {8}}, wire);
  EXPECT_EQ(classify(wire), DatagramKind::Rtcp);
  auto items = parse_rtcp(wire);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 6u);
  auto sr = std::get<SenderReport>((*items)[0]);
  EXPECT_EQ(sr.ntp, 0x0102030405060708u);
  EXPECT_EQ(sr.octets, 1000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].cumulative_lost, -3);
  EXPECT_EQ(sr.reports[0].highest_seq, 70000u);
  EXPECT_EQ(sr.reports[0].dlsr, 655u);
  EXPECT_EQ(std::get<ReceiverReport>((*items)[1]).reports.size(), 2u);
  EXPECT_EQ(std::get<Sdes>((*items)[2]).cname, "abcde");
  auto nack = std::get<Nack>((*items)[3]);
  EXPECT_EQ(nack.media, 4u);
  EXPECT_EQ(nack.seqs, (std::vector<std::uint16_t>{100, 101, 116, 117, 200, 65535}));
  EXPECT_EQ(std::get<Pli>((*items)[4]).media, 6u);
  auto remb = std::get<Remb>((*items)[5]);
  EXPECT_NEAR(static_cast<double>(remb.bitrate), 1'500'000, 10);
  EXPECT_EQ(remb.ssrcs, std::vector<std::uint32_t>{8});
}

TEST(Rtcp, RefusesBrokenFraming) {
  Bytes pli;
  write_pli({1, 2}, pli);
  Bytes long_len = pli;
  long_len[3] = 10;
  Bytes bad_version = pli;
  bad_version[0] = 0x01;
  Bytes trailing = pli;
  trailing.push_back(0x80);
  for (const Bytes& b : {Bytes{}, Bytes{0x80, 200}, long_len, bad_version, trailing})
    EXPECT_FALSE(parse_rtcp(b));
}

Bytes annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    append(out, n);
  }
  return out;
}

Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t fill) {
  Bytes b{header};
  b.resize(size, fill);
  return b;
}

TEST(H264Payload, RoundTripsAccessUnitShapes) {
  struct Case {
    const char* what;
    std::vector<Bytes> nals;
    std::size_t max_payload;
    std::vector<std::uint8_t> payload_types;  // type of each payload's first byte
  } cases[] = {
      {"one small slice", {nal(0x41, 50, 7)}, 1200, {1}},
      {"parameter sets gathered", {nal(0x67, 10, 1), nal(0x68, 4, 2), nal(0x65, 900, 3)}, 1200, {24}},
      {"sets gathered, big slice cut",
       {nal(0x67, 10, 1), nal(0x68, 4, 2), nal(0x65, 3000, 3)},
       1200,
       {24, 28, 28, 28}},
      {"fragment exactly at the limit", {nal(0x41, 1199, 9)}, 1200, {1}},
      {"one over the limit", {nal(0x41, 1201, 9)}, 1200, {28, 28}},
      {"one byte per fragment",
       {nal(0x41, 40, 9), nal(0x41, 3, 8)},
       3,
       [] {
         std::vector<std::uint8_t> t(39, 28);
         t.push_back(1);
         return t;
       }()},
  };
  for (const auto& c : cases) {
    Bytes au = annexb(c.nals);
    auto payloads = packetize_h264(au, c.max_payload);
    std::vector<std::uint8_t> types;
    std::vector<ByteView> views;
    for (const auto& p : payloads) {
      EXPECT_LE(p.size(), c.max_payload) << c.what;
      types.push_back(p[0] & 0x1f);
      views.emplace_back(p);
    }
    EXPECT_EQ(types, c.payload_types) << c.what;
    auto back = depacketize_h264(views);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, au) << c.what;
  }
  // Three-byte start codes and trailing zero bytes of the stream are read too.
  Bytes three{0, 0, 1, 0x41, 5, 6, 0, 0, 1, 0x41, 7, 0, 0};
  auto nals = split_annexb(three);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x41, 7}));
}

// The start-code search against a byte-by-byte reading of the same rule,
// on short streams made of zero, one and other bytes, so start codes stand
// at the ends, overlap and run into each other.
TEST(H264Payload, SplitFindsEveryStartCode) {
  auto by_bytes = [](ByteView au) {
    std::vector<Bytes> nals;
    std::optional<std::size_t> start;
    auto close = [&](std::size_t end) {
      while (start && end > *start && au[end - 1] == 0) --end;
      if (start && end > *start) nals.emplace_back(au.begin() + *start, au.begin() + end);
    };
    for (std::size_t i = 0; i + 3 <= au.size();) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
        close(i);
        i += 3;
        start = i;
      } else {
        ++i;
      }
    }
    close(au.size());
    return nals;
  };
  std::mt19937 rng(3);
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 1, 0x41};
  for (int round = 0; round < 20000; ++round) {
    Bytes au(rng() % 24);
    for (auto& b : au) b = alphabet[rng() % sizeof alphabet];
    std::vector<Bytes> got;
    for (auto v : split_annexb(au)) got.emplace_back(v.begin(), v.end());
    ASSERT_EQ(got, by_bytes(au)) << "round " << round;
  }
}

TEST(H264Payload, RefusesBrokenFrames) {
  Bytes big = annexb({nal(0x65, 3000, 3)});
  auto fu = packetize_h264(big, 1200);
  ASSERT_EQ(fu.size(), 3u);
  struct Case {
    const char* what;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"fragment missing at the start", {fu[1], fu[2]}},
      {"fragment missing at the end", {fu[0], fu[1]}},
      {"two starts", {fu[0], fu[0], fu[2]}},
      {"fragment type changes",
       {fu[0],
        [&] {
          Bytes b = fu[1];
          b[1] = (b[1] & 0xe0) | 1;
          return b;
        }(),
        fu[2]}},
      {"single NAL inside a fragment run", {fu[0], Bytes{0x41, 1}, fu[2]}},
      {"empty payload", {Bytes{}}},
      {"aggregate length past the end", {Bytes{24, 0, 9, 0x41}}},
      {"aggregate with zero length", {Bytes{24, 0, 0, 0, 1, 0x41}}},
      {"reserved type", {Bytes{30, 1, 2}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteView> views(c.payloads.begin(), c.payloads.end());
    EXPECT_FALSE(depacketize_h264(views)) << c.what;
  }
}

TEST(H264Payload, TellsFrameStartsAndKeyFrames) {
  auto key = packetize_h264(annexb({nal(0x67, 10, 1), nal(0x68, 4, 2), nal(0x65, 3000, 0x80)}), 1200);
  EXPECT_TRUE(h264_payload_starts_au(key[0]));
  EXPECT_TRUE(h264_payload_is_keyframe(key[0]));
  EXPECT_FALSE(h264_payload_starts_au(key[1]));  // an IDR slice alone may have lost its parameter sets
  EXPECT_TRUE(h264_payload_is_keyframe(key[1]));
  EXPECT_FALSE(h264_payload_starts_au(key[2]));
  auto p = packetize_h264(annexb({nal(0x41, 2000, 0x80)}), 1200);
  EXPECT_TRUE(h264_payload_starts_au(p[0]));
  EXPECT_FALSE(h264_payload_is_keyframe(p[0]));
  EXPECT_FALSE(h264_payload_starts_au(p[1]));
  auto second_slice = packetize_h264(annexb({nal(0x41, 20, 0x40)}), 1200);  // first_mb_in_slice != 0
  EXPECT_FALSE(h264_payload_starts_au(second_slice[0]));
}

// The duplicate test: each number is let in once; a jump ahead forgets
// what the numbers passed over shared their slots with, and what lies a
// whole span below the newest is refused, as nothing is known of it.
TEST(SeenWindow, LetsEachNumberInOnce) {
  constexpr std::int64_t kSpan = SeenWindow::kSpan;
  struct Step {
    std::int64_t seq;
    bool let_in;
  };
  const Step steps[] = {
      {100, true},         {100, false},  // a duplicate
      {99, true},          {99, false},           {101, true},
      {100 + kSpan, true},  // the slot of 100 used again after a jump
      {99 + kSpan, true},   // the slot of 99, cleared by the jump
      {101, false},         // seen before and still inside the span
      {100, false},         // a whole span below the newest: unknown, refused
      {5 * kSpan, true},   {4 * kSpan + 1, true}, {4 * kSpan, false},  // everything cleared by a long jump
      {-3, false},
  };
  SeenWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.insert(s.seq), s.let_in) << s.seq;
  EXPECT_TRUE(w.contains(5 * kSpan));
  EXPECT_TRUE(w.contains(4 * kSpan + 1));
  EXPECT_FALSE(w.contains(4 * kSpan + 2));
  EXPECT_FALSE(w.contains(5 * kSpan + 1));
  SeenWindow below_zero;
  EXPECT_TRUE(below_zero.insert(-5));
  EXPECT_FALSE(below_zero.insert(-5));
  EXPECT_TRUE(below_zero.insert(-6));
  EXPECT_TRUE(below_zero.contains(-6));
}

// A peer that keeps sending on new SSRCs (with a repair stream for each)
// cannot grow the table of incoming streams: each line keeps its most
// recently heard streams, the other lines keep theirs, and links to
// repair streams go with the streams they repair.
TEST(ReceiveStreams, StayBoundedWhateverSsrcsArrive) {
  ReceiveStreams table;
  Instant t{std::chrono::seconds(10)};
  table.add(ReceiveStream("audio", false, 7, 48000)).receive(t, RtpPacket{.pt = 111, .seq = 1, .ssrc = 7});
  for (std::uint32_t ssrc = 100; ssrc < 1100; ++ssrc) {
    t += std::chrono::milliseconds(1);
    ReceiveStream& r = table.add(ReceiveStream("video", true, ssrc, 90000));
    r.receive(t, RtpPacket{.pt = 127, .seq = 1, .ssrc = ssrc});
    table.link_rtx(ssrc + 5000, ssrc);
    table.link_rtx(ssrc + 9000, ssrc);  // a second repair stream replaces the first
    ASSERT_LE(table.size(), ReceiveStreams::kMaxPerLine + 1);
    ASSERT_LE(table.rtx_size(), table.size());
  }
  ASSERT_TRUE(table.find(7));
  for (std::uint32_t ssrc = 1100 - ReceiveStreams::kMaxPerLine; ssrc < 1100; ++ssrc) {
    ASSERT_TRUE(table.find(ssrc)) << ssrc;
    EXPECT_EQ(table.find_repaired(ssrc + 9000), table.find(ssrc));
    EXPECT_FALSE(table.find_repaired(ssrc + 5000));
  }
  EXPECT_FALSE(table.find(100));
  EXPECT_FALSE(table.find_repaired(9100));
  // A stream still heard stays when a newer one comes: the stalest goes.
  t += std::chrono::milliseconds(1);
  table.find(1096)->receive(t, RtpPacket{.pt = 127, .seq = 2, .ssrc = 1096});
  table.add(ReceiveStream("video", true, 2000, 90000));
  EXPECT_TRUE(table.find(1096));
  EXPECT_FALSE(table.find(1097));
  EXPECT_TRUE(table.find(2000));
  // A line that ended takes its streams and their repair links along.
  table.keep_lines([](const std::string& mid) { return mid != "video"; });
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.rtx_size(), 0u);
  EXPECT_TRUE(table.find(7));
}

}  // namespace

// Access units of many packets come out whole and in order however their
// packets are shuffled on the way, as long as none is lost: a frame whose
// packets arrive piecemeal is picked up where the last look stopped.
TEST(ReceiveStreams, ReassembleFramesFromShuffledPackets) {
  std::mt19937 rng(11);
  std::vector<Bytes> units;
  for (int f = 0; f < 12; ++f) {
    // A slice beginning its picture (first_mb_in_slice 0), then bytes without zeros.
    Bytes u{0, 0, 0, 1, 0x41, 0x88};
    std::size_t size = 500 + rng() % 20000;
    while (u.size() < size) u.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
    units.push_back(std::move(u));
  }
  std::vector<RtpPacket> sent;
  SendStream sender("v", true, 0x1234, 0x5678, 90000);
  std::uint64_t media_time = 0;
  for (const auto& u : units)
    for (const auto& d : sender.write(127, Instant{}, media_time += 3000, u, {}, 1000))
      sent.push_back(*parse_rtp(d));
  ASSERT_GT(sent.size(), 100u);

  using Order = std::function<void(std::vector<RtpPacket>&)>;
  auto shuffle_windows = [&](std::size_t window) {
    return [&rng, window](std::vector<RtpPacket>& ps) {
      for (std::size_t i = 0; i < ps.size(); i += window)
        std::shuffle(ps.begin() + i, ps.begin() + std::min(ps.size(), i + window), rng);
    };
  };
  const std::vector<std::pair<const char*, Order>> orders = {
      {"in order", [](std::vector<RtpPacket>&) {}},
      {"each window of 7 backwards",
       [](std::vector<RtpPacket>& ps) {
         for (std::size_t i = 0; i < ps.size(); i += 7)
           std::reverse(ps.begin() + i, ps.begin() + std::min(ps.size(), i + 7));
       }},
      {"shuffled in windows of 5", shuffle_windows(5)},
      {"shuffled in windows of 60", shuffle_windows(60)},
      {"first packet of each frame last",
       [](std::vector<RtpPacket>& ps) {
         for (std::size_t i = 0; i + 1 < ps.size(); ++i)
           if (i == 0 || ps[i].timestamp != ps[i - 1].timestamp) {
             std::size_t end = i;
             while (end + 1 < ps.size() && ps[end + 1].timestamp == ps[i].timestamp) ++end;
             std::rotate(ps.begin() + i, ps.begin() + i + 1, ps.begin() + end + 1);
             i = end;
           }
       }},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    auto packets = sent;
    order(packets);
    // Where the stream starts is known: its first packet comes first.
    std::stable_partition(packets.begin(), packets.end(),
                          [&](const RtpPacket& p) { return p.seq == sent[0].seq; });
    ReceiveStream r("v", true, 0x1234, 90000);
    Instant t{std::chrono::seconds(1)};
    std::vector<Bytes> got;
    for (auto& p : packets) {
      r.receive(t, p, false);
      while (auto f = r.poll_frame()) got.push_back(std::move(f->data));
    }
    EXPECT_EQ(got, units);
  }
}

}  // namespace ze::rtc
