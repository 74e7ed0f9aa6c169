#pragma once
// ICE agent for one component over IPv4 host candidates: connectivity
// checks with short-term credentials, nomination, consent freshness.
// Sans-IO: datagrams and time go in, datagrams and state changes come out.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "rtc/bytes.h"
#include "rtc/stun.h"

namespace ze::rtc {

using Instant = SteadyTime;

enum class IceState { New, Checking, Connected, Disconnected };

struct Transmit {
  Endpoint source;
  Endpoint destination;
  Bytes data{};
};

struct IceCredentials {
  std::string ufrag{};
  std::string pwd{};
};

// Random ICE user fragment and password of the lengths the protocol asks
// for (at least 4 and 22 characters).
IceCredentials random_ice_credentials();
// Host candidate priority for a local preference.
std::uint32_t host_priority(std::uint16_t local_preference = 65535);

class IceAgent {
 public:
  IceAgent(IceCredentials local, bool controlling);

  const IceCredentials& local_credentials() const { return local_; }
  bool controlling() const { return controlling_; }
  void set_controlling(bool c) { controlling_ = c; }
  // Refuses unspecified, link-local, multicast and broadcast addresses.
  bool add_local_candidate(const Endpoint& e);
  const std::vector<Endpoint>& local_candidates() const { return locals_; }
  void set_remote_credentials(IceCredentials remote, bool remote_lite);
  void add_remote_candidate(const Endpoint& e, std::uint32_t priority);

  // A STUN datagram that arrived at local from source.
  void handle_stun(Instant now, const Endpoint& source, const Endpoint& local, ByteView d);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<IceState> poll_state_change();
  std::optional<Instant> next_timeout() const;

  IceState state() const { return state_; }
  // The nominated pair: local and remote address.
  std::optional<std::pair<Endpoint, Endpoint>> selected() const;

 private:
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    Endpoint local, remote;
    std::uint32_t remote_priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;  // the controlling side asked for it
    bool triggered = false;
    TransactionId txid{};
    int sends = 0;
    Instant next_send{};
  };
  struct Consent {
    TransactionId txid{};
    Instant sent{};
  };

  std::uint64_t pair_priority(const Pair& p) const;
  Pair* find_pair(const Endpoint& local, const Endpoint& remote);
  void add_pairs();
  void send_check(Instant now, Pair& p);
  void handle_request(Instant now, const Endpoint& source, const Endpoint& local, ByteView d,
                      const StunMessage& m);
  void handle_response(Instant now, const Endpoint& source, const Endpoint& local, ByteView d,
                       const StunMessage& m);
  void select(Instant now, Pair& p);
  void set_state(IceState s);

  IceCredentials local_;
  std::optional<IceCredentials> remote_{};
  bool remote_lite_ = false;
  bool controlling_;
  std::uint64_t tiebreaker_{};
  std::vector<Endpoint> locals_{};
  std::vector<std::pair<Endpoint, std::uint32_t>> remotes_{};
  std::vector<Pair> pairs_{};
  std::optional<std::pair<Endpoint, Endpoint>> selected_{};  // local, remote
  IceState state_ = IceState::New;
  std::deque<IceState> state_changes_{};
  std::deque<Transmit> out_{};
  std::optional<Instant> next_pace_{};  // next time a new check may start
  std::optional<Instant> checking_since_{};
  Instant last_consent_{};
  Instant next_consent_{};
  std::vector<Consent> consents_{};
};

}  // namespace ze::rtc
