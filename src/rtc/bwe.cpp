#include "rtc/bwe.h"

#include <algorithm>
#include <cmath>

namespace ze::rtc {
namespace {

constexpr std::int64_t kGroupUs = 5000;
constexpr std::int64_t kBurstSpanUs = 100000;
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4;
constexpr double kOverusingMs = 10;
constexpr double kThresholdUp = 0.0087, kThresholdDown = 0.039;
constexpr double kBeta = 0.85;
constexpr std::int64_t kAckedWindowUs = 500000;
constexpr std::int64_t kLossIntervalUs = 1000000;
constexpr std::size_t kMaxSent = 16384;

}  // namespace

bool InterArrival::in_burst(std::int64_t send_us, std::int64_t arrival_us) const {
  std::int64_t arrival_delta = arrival_us - current_->last_arrival;
  std::int64_t send_delta = send_us - current_->last_send;
  return arrival_delta - send_delta < 0 && arrival_delta <= kGroupUs &&
         arrival_us - current_->first_arrival < kBurstSpanUs;
}

std::optional<InterArrival::Delta> InterArrival::add(std::int64_t send_us, std::int64_t arrival_us) {
  if (!current_) {
    current_ = Group{send_us, send_us, arrival_us, arrival_us};
    return std::nullopt;
  }
  if (send_us < current_->first_send) return std::nullopt;  // belongs to a group already done
  if (send_us - current_->first_send <= kGroupUs || in_burst(send_us, arrival_us)) {
    current_->last_send = std::max(current_->last_send, send_us);
    current_->last_arrival = std::max(current_->last_arrival, arrival_us);
    return std::nullopt;
  }
  std::optional<Delta> out;
  if (previous_) {
    std::int64_t send_delta = current_->last_send - previous_->last_send;
    std::int64_t arrival_delta = current_->last_arrival - previous_->last_arrival;
    if (arrival_delta >= 0)  // else reordered: no gradient to take
      out = Delta{static_cast<double>(arrival_delta - send_delta) / 1000.0,
                  static_cast<double>(send_delta) / 1000.0, current_->last_arrival};
  }
  previous_ = current_;
  current_ = Group{send_us, send_us, arrival_us, arrival_us};
  return out;
}

BandwidthUsage TrendlineDetector::update(const InterArrival::Delta& d) {
  deltas_ = std::min<std::size_t>(deltas_ + 1, 1000);
  if (!first_arrival_us_) first_arrival_us_ = d.arrival_us;
  accumulated_ += d.delay_ms;
  smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
  window_.emplace_back(static_cast<double>(d.arrival_us - *first_arrival_us_) / 1000.0, smoothed_);
  if (window_.size() > kTrendWindow) window_.pop_front();
  if (window_.size() == kTrendWindow) {
    double mx = 0, my = 0;
    for (auto [x, y] : window_) mx += x, my += y;
    mx /= static_cast<double>(window_.size());
    my /= static_cast<double>(window_.size());
    double num = 0, den = 0;
    for (auto [x, y] : window_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den > 0) trend_ = num / den;
  }
  double modified = static_cast<double>(std::min<std::size_t>(deltas_, 60)) * trend_ * kThresholdGain;
  if (deltas_ < 2) {
    state_ = BandwidthUsage::Normal;
  } else if (modified > threshold_) {
    overusing_ms_ = overusing_ms_ < 0 ? d.send_delta_ms / 2 : overusing_ms_ + d.send_delta_ms;
    ++overuse_count_;
    if (overusing_ms_ > kOverusingMs && overuse_count_ > 1 && trend_ >= previous_trend_) {
      overusing_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::Overusing;
    }
  } else if (modified < -threshold_) {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Underusing;
  } else {
    overusing_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Normal;
  }
  previous_trend_ = trend_;
  adapt_threshold(modified, d.arrival_us);
  return state_;
}

void TrendlineDetector::adapt_threshold(double modified, std::int64_t now_us) {
  if (!last_threshold_update_) last_threshold_update_ = now_us;
  double m = std::abs(modified);
  // A spike far above the threshold (a route change, a stall) is not
  // something to get used to.
  if (m > threshold_ + 15) {
    last_threshold_update_ = now_us;
    return;
  }
  double k = m < threshold_ ? kThresholdDown : kThresholdUp;
  double dt_ms = std::min(static_cast<double>(now_us - *last_threshold_update_) / 1000.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (m - threshold_) * std::max(dt_ms, 0.0), 6.0, 600.0);
  last_threshold_update_ = now_us;
}

double AimdRate::additive_per_second(std::int64_t rtt_us) const {
  // About one packet more per response time, packets as a 30 fps video
  // stream at this rate would have them.
  double frame_bits = rate_ / 30;
  double packets = std::ceil(frame_bits / (1200 * 8));
  double packet_bits = frame_bits / std::max(packets, 1.0);
  double response_s = 0.1 + static_cast<double>(std::clamp<std::int64_t>(rtt_us, 0, 1000000)) / 1e6;
  return std::max(4000.0, packet_bits / response_s);
}

void AimdRate::note_capacity(double acked_bps) {
  double kbps = acked_bps / 1000;
  double dev = std::sqrt(capacity_var_ * std::max(capacity_kbps_, 1.0));
  if (capacity_kbps_ >= 0 && kbps < capacity_kbps_ - 3 * dev) capacity_kbps_ = -1;
  constexpr double alpha = 0.05;
  capacity_kbps_ = capacity_kbps_ < 0 ? kbps : (1 - alpha) * capacity_kbps_ + alpha * kbps;
  double err = capacity_kbps_ - kbps;
  capacity_var_ =
      std::clamp((1 - alpha) * capacity_var_ + alpha * err * err / std::max(capacity_kbps_, 1.0), 0.4, 2.5);
}

double AimdRate::update(BandwidthUsage usage, std::optional<double> acked_bps, std::int64_t now_us,
                        std::int64_t rtt_us) {
  if (usage == BandwidthUsage::Overusing) {
    state_ = State::Decrease;
  } else if (usage == BandwidthUsage::Underusing) {
    state_ = State::Hold;  // the queue drains: wait for it
  } else if (state_ == State::Hold) {
    state_ = State::Increase;
  }
  double dt = last_update_ ? std::clamp(static_cast<double>(now_us - *last_update_) / 1e6, 0.0, 1.0) : 0.0;
  last_update_ = now_us;
  if (state_ == State::Increase) {
    if (acked_bps && capacity_kbps_ >= 0 &&
        *acked_bps / 1000 > capacity_kbps_ + 3 * std::sqrt(capacity_var_ * capacity_kbps_))
      capacity_kbps_ = -1;  // the link carries more than it did: search again
    double next = capacity_kbps_ >= 0 ? rate_ + additive_per_second(rtt_us) * dt
                                      : rate_ * std::pow(1.08, dt) + 1000 * dt;
    // Never far above what actually gets through.
    if (acked_bps) next = std::min(next, std::max(1.5 * *acked_bps + 10000, rate_));
    rate_ = next;
  } else if (state_ == State::Decrease) {
    // Once per round trip (at least 10, at most 200 ms), unless what gets
    // through has fallen to half the rate.
    auto interval = std::clamp<std::int64_t>(rtt_us, 10000, 200000);
    bool collapsed = acked_bps && *acked_bps < rate_ / 2;
    if (!last_decrease_ || now_us - *last_decrease_ >= interval || collapsed) {
      if (acked_bps) {
        note_capacity(*acked_bps);
        rate_ = std::min(rate_, kBeta * *acked_bps);
      } else {
        rate_ *= kBeta;
      }
      last_decrease_ = now_us;
    }
    state_ = State::Hold;
  }
  return rate_;
}

BandwidthEstimator::BandwidthEstimator(std::uint64_t initial_bps, std::uint64_t min_bps,
                                       std::uint64_t max_bps)
    : min_(static_cast<double>(min_bps)),
      max_(static_cast<double>(std::max(max_bps, min_bps))),
      estimate_(std::clamp(static_cast<double>(initial_bps), min_, max_)),
      desired_(estimate_),
      loss_rate_(estimate_),
      aimd_(estimate_) {}

void BandwidthEstimator::set_desired(std::uint64_t bps) {
  desired_ = std::clamp(static_cast<double>(bps), min_, max_);
  if (!feedback_seen_) {
    loss_rate_ = std::min(loss_rate_, desired_);
    combine();
  }
}

BandwidthEstimator::Sent* BandwidthEstimator::sent(std::int64_t seq) {
  if (seq < first_seq_ || seq >= next_seq_) return nullptr;
  return &sent_[static_cast<std::size_t>(seq - first_seq_)];
}

void BandwidthEstimator::on_packet_sent(std::uint16_t transport_seq, std::int64_t send_us,
                                        std::size_t bytes) {
  std::int64_t seq = next_seq_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(
                                     transport_seq - static_cast<std::uint16_t>(next_seq_)));
  if (sent_.empty() || seq != next_seq_) {  // the first, or numbering started over
    sent_.clear();
    first_seq_ = seq;
  }
  sent_.push_back({send_us, static_cast<std::uint32_t>(bytes), false});
  next_seq_ = seq + 1;
  while (sent_.size() > kMaxSent) {
    sent_.pop_front();
    ++first_seq_;
  }
}

std::optional<double> BandwidthEstimator::acked_bps() const {
  if (acked_.empty() || acked_.back().first - acked_.front().first < kAckedWindowUs / 2) return std::nullopt;
  return static_cast<double>(acked_window_bytes_) * 8 * 1e6 / static_cast<double>(kAckedWindowUs);
}

void BandwidthEstimator::on_feedback(const TransportFeedback& f, std::int64_t now_us) {
  if (sent_.empty()) return;
  // The 24-bit reference time and 16-bit numbers, unwrapped against the last ones.
  std::int64_t ref = f.reference_time;
  if (reference_) {
    std::uint32_t d = static_cast<std::uint32_t>(ref - *reference_) & 0xffffff;
    ref = *reference_ + ((d & 0x800000) ? static_cast<std::int64_t>(d) - 0x1000000 : d);
  }
  reference_ = ref;
  std::int64_t newest = next_seq_ - 1;
  std::int64_t base = newest - static_cast<std::uint16_t>(static_cast<std::uint16_t>(newest) - f.base_seq);
  bool overuse = false;
  std::int64_t rtt_us = -1;
  for (std::size_t i = 0; i < f.arrivals.size(); ++i) {
    Sent* s = sent(base + static_cast<std::int64_t>(i));
    if (!s || s->reported) continue;  // not ours, too old, or told already
    s->reported = true;
    if (!f.arrivals[i]) {
      ++lost_;
      continue;
    }
    ++received_;
    std::int64_t arrival = ref * kTwccReferenceUs + *f.arrivals[i];
    acked_.emplace_back(arrival, s->bytes);
    acked_window_bytes_ += s->bytes;
    if (auto d = inter_.add(s->send_us, arrival))
      overuse = detector_.update(*d) == BandwidthUsage::Overusing || overuse;
    rtt_us = rtt_us < 0 ? now_us - s->send_us : std::min(rtt_us, now_us - s->send_us);
  }
  while (!acked_.empty() && acked_.front().first <= acked_.back().first - kAckedWindowUs) {
    acked_window_bytes_ -= acked_.front().second;
    acked_.pop_front();
  }
  if (rtt_us < 0) return;  // nothing new arrived
  feedback_seen_ = true;
  aimd_.update(overuse ? BandwidthUsage::Overusing : detector_.state(), acked_bps(), now_us, rtt_us);
  evaluate_loss(now_us);
  combine();
}

void BandwidthEstimator::evaluate_loss(std::int64_t now_us) {
  if (!last_loss_eval_) last_loss_eval_ = now_us;
  if (now_us - *last_loss_eval_ < kLossIntervalUs || lost_ + received_ < 10) return;
  apply_loss(static_cast<double>(lost_) / static_cast<double>(lost_ + received_));
  lost_ = received_ = 0;
  last_loss_eval_ = now_us;
}

void BandwidthEstimator::on_loss_report(double fraction_lost) {
  // Transport-wide feedback tells loss better and sooner.
  if (!feedback_seen_) apply_loss(fraction_lost);
}

void BandwidthEstimator::apply_loss(double fraction_lost) {
  if (fraction_lost < 0.02)
    loss_rate_ = feedback_seen_ ? estimate_ * 1.05 + 1000 : std::min(estimate_ * 1.08 + 1000, desired_);
  else if (fraction_lost > 0.10)
    loss_rate_ = estimate_ * (1 - 0.5 * fraction_lost);
  else
    loss_rate_ = estimate_;
  combine();
}

void BandwidthEstimator::on_remb(std::uint64_t bps) {
  remb_ = static_cast<double>(bps);
  combine();
}

void BandwidthEstimator::combine() {
  double e = loss_rate_;
  if (feedback_seen_) e = std::min(e, aimd_.rate());
  if (remb_) e = std::min(e, *remb_);
  estimate_ = std::clamp(e, min_, max_);
}

}  // namespace ze::rtc
