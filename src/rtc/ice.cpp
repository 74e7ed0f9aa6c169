#include "rtc/ice.h"

#include <algorithm>

namespace ze::rtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kPace = 20ms;           // between starting two checks
constexpr auto kFirstRto = 100ms;      // first retransmission of a check
constexpr int kMaxSends = 7;           // then the pair has failed
constexpr auto kCheckingLimit = 10s;   // no pair at all after this: give up
constexpr auto kConsentInterval = 5s;  // consent freshness request spacing
constexpr auto kConsentLimit = 30s;    // no consent answered for this long: gone

std::string random_text(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  Bytes r(n);
  fill_random(r);
  std::string s;
  for (auto b : r) s.push_back(kAlphabet[b % 64]);
  return s;
}

TransactionId random_txid() {
  TransactionId t;
  fill_random(t);
  return t;
}

}  // namespace

IceCredentials random_ice_credentials() {
  return {random_text(8), random_text(24)};
}

std::uint32_t host_priority(std::uint16_t local_preference) {
  return (126u << 24) | (static_cast<std::uint32_t>(local_preference) << 8) | 255u;
}

IceAgent::IceAgent(IceCredentials local, bool controlling)
    : local_(std::move(local)), controlling_(controlling) {
  tiebreaker_ = random_value<std::uint64_t>();
}

bool IceAgent::add_local_candidate(const Endpoint& e) {
  std::uint32_t a = e.ip >> 24;
  bool refused =
      e.ip == 0 || e.ip == 0xffffffffu || (e.ip >> 16) == 0xa9fe || (a >= 224 && a <= 239) || e.port == 0;
  if (refused || std::find(locals_.begin(), locals_.end(), e) != locals_.end()) return false;
  locals_.push_back(e);
  add_pairs();
  return true;
}

void IceAgent::set_remote_credentials(IceCredentials remote, bool remote_lite) {
  remote_ = std::move(remote);
  remote_lite_ = remote_lite;
  if (remote_lite_) controlling_ = true;  // a lite peer never checks; we must nominate
  add_pairs();
}

void IceAgent::add_remote_candidate(const Endpoint& e, std::uint32_t priority) {
  for (auto& r : remotes_)
    if (r.first == e) return;
  remotes_.emplace_back(e, priority);
  add_pairs();
}

void IceAgent::add_pairs() {
  for (const auto& l : locals_)
    for (const auto& [r, prio] : remotes_)
      if (!find_pair(l, r)) pairs_.push_back(Pair{.local = l, .remote = r, .remote_priority = prio});
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [&](const Pair& a, const Pair& b) { return pair_priority(a) > pair_priority(b); });
  if (state_ == IceState::New && remote_ && !pairs_.empty()) set_state(IceState::Checking);
}

std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  std::uint64_t local = host_priority(), remote = p.remote_priority;
  std::uint64_t g = controlling_ ? local : remote, d = controlling_ ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

IceAgent::Pair* IceAgent::find_pair(const Endpoint& local, const Endpoint& remote) {
  for (auto& p : pairs_)
    if (p.local == local && p.remote == remote) return &p;
  return nullptr;
}

void IceAgent::send_check(Instant now, Pair& p) {
  StunMessage m{.type = stun::kBindingRequest, .txid = p.sends == 0 ? random_txid() : p.txid};
  p.txid = m.txid;
  std::string user = remote_->ufrag + ":" + local_.ufrag;
  m.add(stun::kUsername, Bytes(user.begin(), user.end()));
  // A peer-reflexive candidate learned from this check would get this priority.
  m.add_u32(stun::kPriority, (110u << 24) | (65535u << 8) | 255u);
  if (controlling_) {
    m.add_u64(stun::kIceControlling, tiebreaker_);
    m.add(stun::kUseCandidate, {});  // nominate the first pair that works
  } else {
    m.add_u64(stun::kIceControlled, tiebreaker_);
  }
  out_.push_back({p.local, p.remote, encode_stun(m, remote_->pwd)});
  p.state = PairState::InProgress;
  p.next_send = now + kFirstRto * (1 << std::min(p.sends, 4));
  ++p.sends;
}

void IceAgent::handle_stun(Instant now, const Endpoint& source, const Endpoint& local, ByteView d) {
  auto m = parse_stun(d);
  if (!m || !stun_fingerprint_ok(d)) return;
  if (m->type == stun::kBindingRequest)
    handle_request(now, source, local, d, *m);
  else if (m->type == stun::kBindingSuccess || m->type == stun::kBindingError)
    handle_response(now, source, local, d, *m);
}

void IceAgent::handle_request(Instant now, const Endpoint& source, const Endpoint& local, ByteView d,
                              const StunMessage& m) {
  auto user = m.username();
  if (!user || user->rfind(local_.ufrag + ":", 0) != 0 || !stun_integrity_ok(d, local_.pwd)) return;
  StunMessage resp{.type = stun::kBindingSuccess, .txid = m.txid};
  // Role conflict: both sides claim the same role; the larger tie-breaker keeps it.
  const Bytes* theirs = m.attribute(controlling_ ? stun::kIceControlling : stun::kIceControlled);
  if (theirs && theirs->size() == 8) {
    std::uint64_t tb = static_cast<std::uint64_t>(get32(theirs->data())) << 32 | get32(theirs->data() + 4);
    if ((tb <= tiebreaker_) == controlling_) {
      StunMessage err{.type = stun::kBindingError, .txid = m.txid};
      err.add(stun::kErrorCode, Bytes{0, 0, 4, 87});
      out_.push_back({local, source, encode_stun(err, local_.pwd)});
      return;
    }
    controlling_ = !controlling_;
  }
  resp.add_xor_mapped_address(source);
  out_.push_back({local, source, encode_stun(resp, local_.pwd)});
  if (std::find(locals_.begin(), locals_.end(), local) == locals_.end()) return;
  const Bytes* prio = m.attribute(stun::kPriority);
  if (!find_pair(local, source))
    add_remote_candidate(source, prio && prio->size() == 4 ? get32(prio->data()) : 0);
  Pair* p = find_pair(local, source);
  if (!p) return;
  if (!controlling_ && m.attribute(stun::kUseCandidate)) {
    p->nominated = true;
    if (p->state == PairState::Succeeded) select(now, *p);
  }
  // Triggered check: answer the peer's check with one of our own at once.
  if (remote_ && (p->state == PairState::Waiting || p->state == PairState::Failed)) {
    p->sends = 0;
    p->triggered = true;
    send_check(now, *p);
  }
}

void IceAgent::handle_response(Instant now, const Endpoint& source, const Endpoint& local, ByteView d,
                               const StunMessage& m) {
  if (!remote_ || !stun_integrity_ok(d, remote_->pwd)) return;
  auto consent =
      std::find_if(consents_.begin(), consents_.end(), [&](const Consent& c) { return c.txid == m.txid; });
  if (consent != consents_.end()) {
    if (m.type == stun::kBindingSuccess) last_consent_ = now;
    consents_.erase(consent);
    return;
  }
  for (auto& p : pairs_) {
    if (p.txid != m.txid || p.state != PairState::InProgress) continue;
    if (p.remote != source || p.local != local) return;  // checks must be symmetric
    if (m.type == stun::kBindingError) {
      const Bytes* code = m.attribute(stun::kErrorCode);
      if (code && code->size() >= 4 && (*code)[2] == 4 && (*code)[3] == 87) {
        controlling_ = !controlling_;  // role conflict: swap and try again
        p.sends = 0;
        send_check(now, p);
      } else {
        p.state = PairState::Failed;
      }
      return;
    }
    p.state = PairState::Succeeded;
    if (controlling_) p.nominated = true;
    if (p.nominated) select(now, p);
    return;
  }
}

void IceAgent::select(Instant now, Pair& p) {
  if (selected_ && state_ == IceState::Connected) return;
  selected_ = std::pair{p.local, p.remote};
  last_consent_ = now;
  next_consent_ = now + kConsentInterval;
  set_state(IceState::Connected);
}

void IceAgent::handle_timeout(Instant now) {
  if (state_ == IceState::Checking) {
    if (!checking_since_) checking_since_ = now;
    for (auto& p : pairs_)
      if (p.state == PairState::InProgress && p.next_send <= now) {
        if (p.sends >= kMaxSends)
          p.state = PairState::Failed;
        else
          send_check(now, p);
      }
    if (!next_pace_ || *next_pace_ <= now) {
      auto waiting = std::find_if(pairs_.begin(), pairs_.end(),
                                  [](const Pair& p) { return p.state == PairState::Waiting; });
      if (waiting != pairs_.end()) {
        send_check(now, *waiting);
        next_pace_ = now + kPace;
      }
    }
    bool alive = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
      return p.state == PairState::Waiting || p.state == PairState::InProgress ||
             p.state == PairState::Succeeded;
    });
    if ((!alive && !pairs_.empty()) || now - *checking_since_ > kCheckingLimit)
      set_state(IceState::Disconnected);
  } else if (state_ == IceState::Connected && selected_) {
    if (now - last_consent_ > kConsentLimit) {
      set_state(IceState::Disconnected);
      return;
    }
    if (now >= next_consent_) {
      auto [local, remote] = *selected_;
      StunMessage m{.type = stun::kBindingRequest, .txid = random_txid()};
      std::string user = remote_->ufrag + ":" + local_.ufrag;
      m.add(stun::kUsername, Bytes(user.begin(), user.end()));
      m.add_u32(stun::kPriority, (110u << 24) | (65535u << 8) | 255u);
      m.add_u64(controlling_ ? stun::kIceControlling : stun::kIceControlled, tiebreaker_);
      out_.push_back({local, remote, encode_stun(m, remote_->pwd)});
      consents_.push_back({m.txid, now});
      std::erase_if(consents_, [&](const Consent& c) { return now - c.sent > kConsentLimit; });
      // Spread the requests between 4 and 6 s so they do not beat in step with anything.
      next_consent_ = now + kConsentInterval - 1s + std::chrono::milliseconds(m.txid[0] * 2000 / 256);
    }
  }
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  IceState s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

std::optional<Instant> IceAgent::next_timeout() const {
  if (state_ == IceState::Checking) {
    std::optional<Instant> t = next_pace_;
    for (const auto& p : pairs_)
      if (p.state == PairState::InProgress && (!t || p.next_send < *t)) t = p.next_send;
    if (!t || (checking_since_ && *checking_since_ + kCheckingLimit < *t))
      t = checking_since_ ? *checking_since_ + kCheckingLimit : Instant{};
    return t;
  }
  if (state_ == IceState::Connected) return std::min(next_consent_, last_consent_ + kConsentLimit);
  return std::nullopt;
}

std::optional<std::pair<Endpoint, Endpoint>> IceAgent::selected() const {
  if (state_ != IceState::Connected) return std::nullopt;
  return selected_;
}

void IceAgent::set_state(IceState s) {
  if (s == state_) return;
  state_ = s;
  state_changes_.push_back(s);
}

}  // namespace ze::rtc
