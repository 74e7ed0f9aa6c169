#pragma once
// Two sessions joined by an in-memory network on a simulated clock: seeded
// loss, delay and the reordering that varying delay brings, and optionally a
// bottleneck in each direction: a queue served at a given rate, dropping
// what does not fit. No sockets, no sleeping.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "rtc/session.h"

namespace ze::rtc::test {

using namespace std::chrono_literals;

struct Peer {
  Session session;
  Endpoint address;
  std::vector<Event> events;
  Instant wake{};
};

struct Link {
  double media_loss = 0;  // share of RTP/RTCP datagrams dropped
  std::chrono::milliseconds min_delay = 10ms;
  std::chrono::milliseconds max_delay = 10ms;
  std::uint64_t rate_bps = 0;                    // of the bottleneck; 0: none
  std::size_t queue_bytes = 0;                   // what its queue holds; 0: no limit
  std::optional<std::uint64_t> rate_back_bps{};  // from b to a where it differs (0: none)
};

class SimNet {
 public:
  SimNet(Peer& a, Peer& b, Link link, std::uint32_t seed = 1) : a_(a), b_(b), link_(link), rng_(seed) {}

  Instant now() const { return now_; }
  void set_now(Instant t) { now_ = t; }
  std::size_t dropped() const { return dropped_; }
  // How long a datagram sent now from a to b would wait in the bottleneck.
  std::chrono::microseconds queue_delay() const { return waiting(a_to_b_); }
  void set_rate(std::uint64_t bps) { link_.rate_bps = bps; }
  // When set, decides for each datagram whether it is dropped (after the loss draw).
  std::function<bool(const Transmit&)> filter;

  // Runs both sessions until the clock reaches end.
  void run_until(Instant end) {
    while (true) {
      drain(a_);
      drain(b_);
      Instant next = std::min({a_.wake, b_.wake, end});
      if (!flight_.empty()) next = std::min(next, flight_.begin()->first);
      if (next > end || (next == end && now_ == end)) break;
      // A timer that stays due without effect must not stall the simulation.
      spins_ = next <= now_ ? spins_ + 1 : 0;
      if (spins_ > 1000) next = now_ + 1ms;
      now_ = std::max(now_, next);
      while (!flight_.empty() && flight_.begin()->first <= now_) {
        auto node = flight_.extract(flight_.begin());
        Transmit& t = node.mapped();
        Peer& to = t.destination == a_.address ? a_ : b_;
        (void)to.session.handle_receive(now_, t.source, t.destination, t.data);
      }
      for (Peer* p : {&a_, &b_})
        if (p->wake <= now_) p->session.handle_timeout(now_);
      if (now_ >= end) {
        drain(a_);
        drain(b_);
        break;
      }
    }
  }
  void run_for(std::chrono::milliseconds d) { run_until(now_ + d); }

 private:
  void drain(Peer& p) {
    while (true) {
      Output o = p.session.poll_output();
      if (auto* t = std::get_if<Transmit>(&o)) {
        send(std::move(*t));
      } else if (auto* e = std::get_if<Event>(&o)) {
        p.events.push_back(std::move(*e));
      } else {
        p.wake = std::get<Instant>(o);
        return;
      }
    }
  }

  void send(Transmit t) {
    std::uint8_t first = t.data.empty() ? 0 : t.data[0];
    bool media = first >= 128 && first <= 191;
    if (media && std::uniform_real_distribution<>(0, 1)(rng_) < link_.media_loss) {
      ++dropped_;
      return;
    }
    if (filter && filter(t)) {
      ++dropped_;
      return;
    }
    auto span = (link_.max_delay - link_.min_delay).count();
    auto delay = link_.min_delay +
                 std::chrono::milliseconds(span ? std::uniform_int_distribution<long>(0, span)(rng_) : 0);
    Instant leaves = now_;
    bool forth = t.source == a_.address;
    std::uint64_t rate = forth ? link_.rate_bps : link_.rate_back_bps.value_or(link_.rate_bps);
    if (rate) {
      Instant& busy = forth ? a_to_b_ : b_to_a_;
      auto wait = waiting(busy);
      if (link_.queue_bytes &&
          static_cast<std::uint64_t>(wait.count()) * rate / 8'000'000 + t.data.size() > link_.queue_bytes) {
        ++dropped_;
        return;
      }
      busy = std::max(busy, now_) + std::chrono::microseconds(t.data.size() * 8'000'000 / rate);
      leaves = busy;
    }
    flight_.emplace(leaves + delay, std::move(t));
  }

  std::chrono::microseconds waiting(Instant busy) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::max(busy, now_) - now_);
  }

  Peer& a_;
  Peer& b_;
  Link link_;
  std::mt19937 rng_;
  Instant now_{std::chrono::seconds(1000)};
  std::multimap<Instant, Transmit> flight_;
  std::size_t dropped_ = 0;
  Instant a_to_b_{}, b_to_a_{};  // when each bottleneck has sent all it holds
  int spins_ = 0;
};

}  // namespace ze::rtc::test
