// The estimator on its own: the overuse detector's verdict on delay
// gradients, the loss-only path of peers without transport-wide feedback,
// REMB as an upper bound, and feedback from a confused peer.

#include "rtc/bwe.h"

#include <gtest/gtest.h>

namespace ze::rtc {
namespace {

TEST(TrendlineDetector, JudgesTheDelayGradient) {
  struct Case {
    const char* name;
    double growth_ms;  // per group of 33 ms: how much later than sent it arrives
    BandwidthUsage expected;
  };
  const Case cases[] = {
      {"steady", 0, BandwidthUsage::Normal},
      {"queue grows by 10 %", 3.3, BandwidthUsage::Overusing},
      {"queue drains", -3.3, BandwidthUsage::Underusing},
      {"slight noise", 0.2, BandwidthUsage::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrendlineDetector det;
    bool saw_overuse = false;
    for (int i = 0; i < 60; ++i) {
      // Alternating jitter of 1 ms around the trend.
      double jitter = i % 2 ? 1.0 : -1.0;
      auto state = det.update({c.growth_ms + jitter, 33, 1'000'000 + i * 33'000});
      saw_overuse = saw_overuse || state == BandwidthUsage::Overusing;
    }
    if (c.expected == BandwidthUsage::Overusing)
      EXPECT_TRUE(saw_overuse);
    else
      EXPECT_EQ(det.state(), c.expected);
    if (c.expected == BandwidthUsage::Normal) {
      EXPECT_FALSE(saw_overuse);
    }
  }
}

TEST(InterArrival, GroupsPacketsSentTogether) {
  InterArrival ia;
  std::vector<InterArrival::Delta> out;
  // Three frames of four packets, sent 1 ms apart within a frame, frames
  // 33 ms apart; the second frame arrives 5 ms later than it should.
  for (int frame = 0; frame < 4; ++frame)
    for (int k = 0; k < 4; ++k) {
      std::int64_t send = frame * 33000 + k * 1000;
      std::int64_t arrival = send + 20000 + (frame == 1 ? 5000 : 0) + k * 2000;
      if (auto d = ia.add(send, arrival)) out.push_back(*d);
    }
  ASSERT_EQ(out.size(), 2u);  // the first and last groups have no pair yet
  EXPECT_DOUBLE_EQ(out[0].delay_ms, 5);
  EXPECT_DOUBLE_EQ(out[0].send_delta_ms, 33);
  EXPECT_DOUBLE_EQ(out[1].delay_ms, -5);
}

TEST(BandwidthEstimator, ReceiverReportLossAloneWithoutFeedback) {
  struct Case {
    const char* name;
    double loss;
    std::uint64_t after_three;
  };
  const Case cases[] = {
      // 8 % up per report, no further than the sender wants.
      {"no loss", 0.0, 1'250'000},
      {"some loss holds", 0.05, 1'000'000},
      {"heavy loss lowers", 0.2, 729'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator bwe(1'000'000);
    bwe.set_desired(1'250'000);
    for (int i = 0; i < 3; ++i) bwe.on_loss_report(c.loss);
    EXPECT_NEAR(static_cast<double>(bwe.estimate()), static_cast<double>(c.after_three), 1000);
  }
}

// Feeds the estimator packets of 1200 bytes every 2 ms (4.8 Mbit/s) and
// feedback saying each arrived 20 ms later, every 50 ms; returns the time.
std::int64_t run_clean_link(BandwidthEstimator& bwe, std::uint16_t& seq, std::int64_t from_us,
                            std::int64_t for_us) {
  std::int64_t t = from_us;
  std::uint8_t count = 0;
  while (t < from_us + for_us) {
    TransportFeedback f{.base_seq = seq,
                        .reference_time = static_cast<std::int32_t>(t / kTwccReferenceUs),
                        .feedback_count = count++};
    for (int k = 0; k < 25; ++k, t += 2000) {
      bwe.on_packet_sent(seq++, t, 1200);
      f.arrivals.push_back(t + 20000 - f.reference_time * kTwccReferenceUs);
    }
    bwe.on_feedback(f, t + 25000);
  }
  return t;
}

TEST(BandwidthEstimator, RembIsAnUpperBound) {
  BandwidthEstimator bwe(1'000'000);
  std::uint16_t seq = 65000;  // wraps on the way
  std::int64_t t = run_clean_link(bwe, seq, 0, 3'000'000);
  std::uint64_t free_running = bwe.estimate();
  EXPECT_GT(free_running, 1'100'000u);  // a clean link lets it grow
  bwe.on_remb(400'000);
  EXPECT_EQ(bwe.estimate(), 400'000u);
  t = run_clean_link(bwe, seq, t, 2'000'000);
  EXPECT_EQ(bwe.estimate(), 400'000u);
  bwe.on_remb(10'000'000);
  run_clean_link(bwe, seq, t, 2'000'000);
  EXPECT_GT(bwe.estimate(), 400'000u);
}

// Feedback about packets never sent, from absurd times, or repeating what
// was told already changes nothing; good feedback afterwards still counts.
TEST(BandwidthEstimator, ConfusedFeedbackChangesNothing) {
  BandwidthEstimator bwe(1'000'000);
  std::uint16_t seq = 100;
  std::int64_t t = run_clean_link(bwe, seq, 0, 2'000'000);
  std::uint64_t before = bwe.estimate();
  using Arrivals = std::vector<std::optional<std::int64_t>>;
  const TransportFeedback bad[] = {
      {.base_seq = static_cast<std::uint16_t>(seq + 1000), .arrivals = Arrivals(50, 0)},  // never sent
      {.base_seq = static_cast<std::uint16_t>(seq - 50), .arrivals = Arrivals(50)},  // told already: "lost"
      {.base_seq = static_cast<std::uint16_t>(seq - 50),
       .reference_time = -8'000'000,
       .arrivals = Arrivals(50, 0)},
      {.base_seq = static_cast<std::uint16_t>(seq - 10),
       .reference_time = 8'000'000,
       .arrivals = Arrivals(9000)},
      {.base_seq = seq, .arrivals = {}},
  };
  for (const auto& f : bad) bwe.on_feedback(f, t);
  EXPECT_EQ(bwe.estimate(), before);
  EXPECT_EQ(bwe.usage(), BandwidthUsage::Normal);
  run_clean_link(bwe, seq, t, 2'000'000);
  EXPECT_GT(bwe.estimate(), before);
}

}  // namespace
}  // namespace ze::rtc
