// Transport-wide feedback: the message read from and written to hand-made
// bytes (the chunk shapes of the format's own examples), refusals, and the
// receiver's recorder reproducing every arrival and loss it noted.

#include "rtc/twcc.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace ze::rtc {
namespace {

using Arrivals = std::vector<std::optional<std::int64_t>>;

// A whole RTPFB FMT 15 packet around the control information, zero padded.
Bytes feedback_packet(const Bytes& fci) {
  Bytes b(12 + fci.size());
  std::copy(fci.begin(), fci.end(), b.begin() + 12);
  b[0] = 0x8f;
  b[1] = 205;
  put32(&b[4], 7);
  put32(&b[8], 9);
  while (b.size() % 4) b.push_back(0);
  put16(&b[2], static_cast<std::uint16_t>(b.size() / 4 - 1));
  return b;
}

Arrivals lost(std::size_t n) {
  return Arrivals(n);
}

struct WireCase {
  const char* name;
  Bytes fci;
  std::optional<Arrivals> arrivals;  // nothing: refused
  std::int32_t reference_time = 0;
};

TEST(TransportFeedback, ReadsAndWritesTheFormat) {
  Arrivals run = lost(221);
  run.push_back(1000);
  Arrivals vector1 = {std::nullopt, 1000, 1000, 1000, 64750, 65000, {}, {}, {}, 65500, 66250, 66250, {}, {}};
  const WireCase cases[] = {
      // A run-length chunk of 221 "not received", then a one-bit vector
      // holding the single received packet (delta 4 x 250 us).
      {"run length", {0x12, 0x34, 0, 222, 0, 0, 2, 5, 0x00, 0xdd, 0xa0, 0x00, 0x04}, run, 2},
      // One-bit vector 1|0|01111100011100 with deltas, one of them the
      // largest a byte holds.
      {"one-bit vector", {0x12, 0x34, 0, 14, 0, 0, 2, 5, 0x9f, 0x1c, 4, 0, 0, 255, 1, 2, 3, 0}, vector1, 2},
      // Two-bit vector 1|1|00 01 10 01 00 00 00: a negative (large) delta
      // between two small ones; the reference time is negative.
      {"two-bit vector",
       {0x12, 0x34, 0, 5, 0xff, 0xff, 0xff, 5, 0xc6, 0x40, 0x10, 0xff, 0xf0, 0x02},
       Arrivals{{}, 4000, 0, 500, {}},
       -1},
      // A run of the reserved symbol (0|11|0000000011000) is refused.
      {"reserved symbol", {0x12, 0x34, 0, 24, 0, 0, 2, 5, 0x60, 0x18}, std::nullopt},
      {"deltas cut short", {0x12, 0x34, 0, 14, 0, 0, 2, 5, 0x9f, 0x1c, 4, 0, 0}, std::nullopt},
      {"chunks cut short", {0x12, 0x34, 0, 30, 0, 0, 2, 5, 0x9f, 0x1c}, std::nullopt},
      {"no header", {0x12, 0x34, 0, 1, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A receiver report after it is read whatever becomes of the feedback.
    Bytes wire = feedback_packet(c.fci);
    write_rr({.ssrc = 3}, wire);
    auto items = parse_rtcp(wire);
    ASSERT_TRUE(items);
    EXPECT_TRUE(std::holds_alternative<ReceiverReport>(items->back()));
    if (!c.arrivals) {
      EXPECT_EQ(items->size(), 1u);
      continue;
    }
    ASSERT_EQ(items->size(), 2u);
    auto f = std::get<TransportFeedback>(items->front());
    EXPECT_EQ(f.sender, 7u);
    EXPECT_EQ(f.media, 9u);
    EXPECT_EQ(f.base_seq, 0x1234);
    EXPECT_EQ(f.reference_time, c.reference_time);
    EXPECT_EQ(f.feedback_count, 5);
    EXPECT_EQ(f.arrivals, *c.arrivals);
    // Written back, the same message comes out byte for byte.
    Bytes again;
    write_transport_feedback(f, again);
    EXPECT_EQ(again, feedback_packet(c.fci));
  }
}

// Whatever the recorder notes comes back from its messages, through the
// wire, as the same arrivals (to 250 us) and the same losses, even when
// every third feedback datagram is lost.
TEST(TransportFeedback, RecorderReportsEveryArrivalAndLoss) {
  struct Case {
    const char* name;
    std::uint16_t first_seq;
    double loss;
    std::int64_t spacing_us;
    bool reorder;
  };
  const Case cases[] = {
      {"steady", 100, 0, 1000, false},
      {"wraps around with loss", 65500, 0.1, 3000, false},
      {"reordered", 40000, 0.05, 700, true},
      {"slow and lossy", 7, 0.3, 40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    TwccRecorder rec;
    std::map<std::int64_t, std::int64_t> sent_arrival;  // unwrapped seq -> arrival
    std::set<std::int64_t> reported;
    std::int64_t t = 5'000'000;
    SeqUnwrapper unwrap_back;
    auto check = [&](const std::vector<TransportFeedback>& msgs) {
      for (const auto& f : msgs) {
        Bytes wire;
        write_transport_feedback(f, wire);
        auto items = parse_rtcp(wire);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 1u);
        auto back = std::get<TransportFeedback>(items->front());
        std::int64_t base = unwrap_back.unwrap(back.base_seq);
        for (std::size_t i = 0; i < back.arrivals.size(); ++i) {
          auto it = sent_arrival.find(base + static_cast<std::int64_t>(i));
          ASSERT_NE(it, sent_arrival.end()) << "reported a packet never numbered";
          if (!back.arrivals[i]) {
            EXPECT_EQ(it->second, -1) << "seq " << it->first;
            continue;
          }
          std::int64_t at = back.reference_time * kTwccReferenceUs + *back.arrivals[i];
          EXPECT_EQ(at, it->second / kTwccDeltaUs * kTwccDeltaUs) << "seq " << it->first;
          reported.insert(it->first);
        }
      }
    };
    std::int64_t seq = c.first_seq;
    std::vector<std::pair<std::int64_t, std::int64_t>> batch;
    for (int round = 0; round < 40; ++round) {
      batch.clear();
      for (int k = 0; k < 25; ++k, ++seq) {
        t += c.spacing_us + static_cast<std::int64_t>(rng() % 300);
        bool gone = std::uniform_real_distribution<>(0, 1)(rng) < c.loss;
        sent_arrival[seq] = gone ? -1 : t;
        if (!gone) batch.push_back({seq, t});
      }
      if (c.reorder && batch.size() > 3) std::swap(batch[1], batch[3]);
      for (auto [s, at] : batch) rec.on_packet(static_cast<std::uint16_t>(s), at);
      // The newest packets may still be on their way: only what was
      // reported must be right, and every arrival must be reported.
      auto msgs = rec.take(1, 2);
      if (round % 3 != 1) check(msgs);
    }
    for (auto [s, at] : sent_arrival) {
      if (at >= 0) {
        EXPECT_TRUE(reported.count(s)) << "seq " << s << " never reported";
      }
    }
    EXPECT_FALSE(rec.pending());
    EXPECT_TRUE(rec.take(1, 2).empty());
  }
}

// Arrivals further apart than a 16-bit delta reaches, and a hole in the
// numbers longer than is worth reporting, start new messages.
TEST(TransportFeedback, RecorderSplitsAtLongPausesAndHoles) {
  TwccRecorder rec;
  rec.on_packet(10, 1'000'000);
  rec.on_packet(11, 1'000'500);
  rec.on_packet(12, 20'000'000);  // 19 s later
  rec.on_packet(5000, 20'001'000);
  auto msgs = rec.take(1, 2);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].base_seq, 10);
  EXPECT_EQ(msgs[0].arrivals.size(), 2u);
  EXPECT_EQ(msgs[1].base_seq, 12);
  EXPECT_EQ(msgs[1].reference_time * kTwccReferenceUs + *msgs[1].arrivals[0], 20'000'000);
  EXPECT_EQ(msgs[2].base_seq, 5000);
  // Counted per message; a late packet already reported lost stays out.
  EXPECT_EQ(msgs[2].feedback_count, 2);
  rec.on_packet(4999, 20'002'000);
  EXPECT_FALSE(rec.pending());
}

TEST(Rtp, TransportSequenceIsWrittenInPlace) {
  RtpPacket p{.pt = 96, .seq = 1, .ssrc = 2};
  p.extensions = {{4, Bytes{'1'}}, {3, Bytes(2, 0)}};
  p.payload = Bytes(20, 1);
  Bytes wire;
  write_rtp(p, wire);
  ASSERT_TRUE(set_extension16(wire, 3, 0xbeef));
  auto back = parse_rtp(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extension(3)->data, (Bytes{0xbe, 0xef}));
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_FALSE(set_extension16(wire, 4, 1));  // one byte long
  EXPECT_FALSE(set_extension16(wire, 5, 1));  // not there
}

}  // namespace
}  // namespace ze::rtc
