#pragma once
// Send-side bandwidth estimation. The receiver's transport-wide feedback
// says when each packet arrived; packets sent close together form groups,
// and how much longer a group took to arrive than to send after the one
// before (the delay gradient) goes through a trendline filter into an
// overuse detector with a threshold that adapts. Overuse cuts the rate to
// 0.85 of what the receiver got; normal use raises it, by 8 % a second
// while the link's capacity is unknown and by about a packet per round trip
// near it. Loss of more than 10 % cuts further, less than 2 % lets the rate
// grow by 5 % a second; a receiver's REMB is an upper bound. Without
// transport-wide feedback only the loss in receiver reports counts.
// Times are microseconds on the caller's steady clock.

#include <cstdint>
#include <deque>
#include <optional>

#include "rtc/twcc.h"

namespace ze::rtc {

enum class BandwidthUsage { Normal, Overusing, Underusing };

// Groups packets sent within 5 ms of each other (and packets that arrive in
// a burst) and yields, for each finished group, the delay gradient against
// the group before.
class InterArrival {
 public:
  struct Delta {
    double delay_ms = 0;  // arrival spacing minus send spacing
    double send_delta_ms = 0;
    std::int64_t arrival_us = 0;
  };
  std::optional<Delta> add(std::int64_t send_us, std::int64_t arrival_us);

 private:
  struct Group {
    std::int64_t first_send = 0, last_send = 0, first_arrival = 0, last_arrival = 0;
  };
  bool in_burst(std::int64_t send_us, std::int64_t arrival_us) const;
  std::optional<Group> current_{}, previous_{};
};

// The slope of the smoothed accumulated delay over the last 20 groups,
// compared with a threshold that follows it slowly upwards and quickly down.
class TrendlineDetector {
 public:
  BandwidthUsage update(const InterArrival::Delta& d);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

 private:
  void adapt_threshold(double modified_trend, std::int64_t now_us);

  std::deque<std::pair<double, double>> window_{};  // arrival ms, smoothed delay ms
  std::optional<std::int64_t> first_arrival_us_{};
  std::size_t deltas_ = 0;
  double accumulated_ = 0, smoothed_ = 0, trend_ = 0, previous_trend_ = 0;
  double threshold_ = 12.5;
  std::optional<std::int64_t> last_threshold_update_{};
  double overusing_ms_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage state_ = BandwidthUsage::Normal;
};

// The rate the delay signal allows: additive increase, multiplicative
// decrease, with a running estimate of the link's capacity from the rates
// seen at each overuse.
class AimdRate {
 public:
  explicit AimdRate(double bps) : rate_(bps) {}
  // acked_bps: what the receiver got recently, when known.
  double update(BandwidthUsage usage, std::optional<double> acked_bps, std::int64_t now_us,
                std::int64_t rtt_us);
  double rate() const { return rate_; }

 private:
  enum class State { Hold, Increase, Decrease };
  double additive_per_second(std::int64_t rtt_us) const;
  void note_capacity(double acked_bps);

  double rate_;
  State state_ = State::Increase;
  std::optional<std::int64_t> last_update_{}, last_decrease_{};
  double capacity_kbps_ = -1, capacity_var_ = 0.4;  // -1: not known
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(std::uint64_t initial_bps, std::uint64_t min_bps = 50'000,
                              std::uint64_t max_bps = 100'000'000);

  // How far the estimate may grow from receiver-report loss alone: with
  // nothing measuring what the link carries, no further than the sender
  // wants (until told, the initial rate).
  void set_desired(std::uint64_t bps);
  void on_packet_sent(std::uint16_t transport_seq, std::int64_t send_us, std::size_t bytes);
  void on_feedback(const TransportFeedback& f, std::int64_t now_us);
  // fraction_lost of a receiver report about one of our streams.
  void on_loss_report(double fraction_lost);
  void on_remb(std::uint64_t bps);

  std::uint64_t estimate() const { return static_cast<std::uint64_t>(estimate_); }
  BandwidthUsage usage() const { return detector_.state(); }
  // What the receiver got over the last half second, once known.
  std::optional<double> acked_bps() const;

 private:
  struct Sent {
    std::int64_t send_us = 0;
    std::uint32_t bytes = 0;
    bool reported = false;
  };
  Sent* sent(std::int64_t seq);
  void evaluate_loss(std::int64_t now_us);
  void apply_loss(double fraction_lost);
  void combine();

  double min_, max_;
  double estimate_, desired_, loss_rate_;
  std::optional<double> remb_{};
  bool feedback_seen_ = false;
  std::deque<Sent> sent_{};
  std::int64_t first_seq_ = 0, next_seq_ = 0;  // unwrapped numbers of sent_.front() and the next packet
  std::optional<std::int64_t> reference_{};    // unwrapped reference time of the last feedback
  InterArrival inter_{};
  TrendlineDetector detector_{};
  AimdRate aimd_;
  std::deque<std::pair<std::int64_t, std::uint32_t>> acked_{};  // arrival us, bytes
  std::uint64_t acked_window_bytes_ = 0;
  std::int64_t lost_ = 0, received_ = 0;
  std::optional<std::int64_t> last_loss_eval_{};
};

}  // namespace ze::rtc
