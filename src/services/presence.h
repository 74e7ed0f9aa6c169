#pragma once
// Which devices are online right now. One owned thread asks the relay
// host's "online" service about the watched IDs every 5 s and keeps the
// answers in a table; the window's pages read the table while they draw
// and never wait for the network. The two locks are never held together
// and never across a request.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace ze {

struct Presence {
  bool online = false;
  std::string name{};
  std::uint64_t seen = 0;  // kept as the relay sends it
  bool operator==(const Presence&) const = default;
};

// The reply's `ids`, in the order of the text.
using OnlineReply = std::vector<std::pair<std::string, Presence>>;

// One object with a required "ids" object of presence entries; unknown
// keys are skipped, absent ones take their default. A key given twice, a
// wrong type (null included), a negative or fractional "seen" or text after
// the object makes the whole reply unreadable.
Result<OnlineReply> read_online_reply(std::string_view body);

// At most this many IDs go into one request; later ones are not asked.
inline constexpr std::size_t kPresenceBatch = 200;
inline constexpr std::chrono::seconds kPresenceInterval{5};

// "{base}/online?ids=A,B": each ID percent-encoded, joined by commas.
std::string online_url(const std::string& relay_url, const std::vector<std::string>& ids);

// The body of a GET, or why there is none ("{url}: {reason}").
using PresenceFetch = std::function<Result<std::string>(const std::string& url)>;
PresenceFetch http_presence_fetch();

struct PresenceState {
  PresenceState(std::string url, Clock& c, PresenceFetch f)
      : relay_url(std::move(url)), clock(c), fetch(std::move(f)) {}
  PresenceState(const PresenceState&) = delete;
  PresenceState& operator=(const PresenceState&) = delete;
  ~PresenceState();

  const std::string relay_url;
  Clock& clock;
  const PresenceFetch fetch;

  std::mutex presences_mutex;
  std::unordered_map<std::string, Presence> presences;
  std::mutex watched_mutex;
  std::vector<std::string> watched;
  std::atomic<bool> started{false};
  // Counts finished cycles and wakes the loop early (tests, shutdown).
  std::mutex wake_mutex;
  std::condition_variable_any wake;
  std::uint64_t cycles = 0;
  std::uint64_t nudges = 0;
  // Last: stopped and joined before the rest goes.
  std::jthread thread;
};

// A new state with its thread running.
std::shared_ptr<PresenceState> start_presence(std::string relay_url, Clock& clock = steady_clock(),
                                              PresenceFetch fetch = http_presence_fetch());
// Replaces the list the next request asks about; the last call wins.
void presence_watch(PresenceState& state, std::vector<std::string> ids);
std::optional<Presence> presence_lookup(PresenceState& state, std::string_view id);

// One cycle without the wait: asks about the first kPresenceBatch watched
// IDs and merges the entries of the reply for IDs it asked about. An
// unreadable reply changes nothing.
Status presence_cycle(PresenceState& state);
// The thread body: a cycle, then kPresenceInterval on the state's clock,
// until a stop is requested.
void presence_loop(PresenceState& state, std::stop_token stop);
// Cycles finished so far; waits (real time, at most `limit`) until more than
// `seen` have finished.
std::uint64_t presence_cycles_after(PresenceState& state, std::uint64_t seen,
                                    std::chrono::milliseconds limit);
// Wakes the loop to look at its clock again (a manual clock moved).
void presence_nudge(PresenceState& state);

}  // namespace ze
