#pragma once
// The published host state of a background host (state.json): its writer,
// the follower in a window process, and the terminal modes --status and
// --headless.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "common/clock.h"
#include "core/shared.h"

namespace ze {

struct Published {
  std::string id;
  std::string password;
  std::uint64_t at = 0;  // Unix seconds of writing
  std::string desktop;
  bool operator==(const Published&) const = default;
};

// A published state counts as fresh below this age.
inline constexpr std::uint64_t kPublishedFreshSeconds = 90;
// state.json holds a few hundred bytes; nothing larger is read.
inline constexpr std::size_t kPublishedFileCap = 4096;
// The writer rewrites an unchanged state at least this often.
inline constexpr std::chrono::seconds kPublishRefresh{55};

std::string published_json(const Published& p);
std::optional<Published> parse_published(std::string_view text);
std::optional<Published> read_published_state();
// Unix seconds now; 0 before the epoch.
std::uint64_t unix_now();
// now - at, 0 for a time in the future.
std::uint64_t published_age(const Published& p, std::uint64_t now);
// Written less than kPublishedFreshSeconds ago and not in the future.
bool published_fresh(const Published& p, std::uint64_t now);

// The writer's memory between passes.
struct PublishWriter {
  std::string last_signature;
  std::optional<SteadyTime> last_write;
  bool write_failing = false;  // the last write failed (logged once per run of failures)
};
// One pass of the writer: writes state.json when the ID or password changed
// or the last write is kPublishRefresh old. Returns whether it wrote.
bool publish_state_pass(PublishWriter& writer, SharedState& shared, SteadyTime now);
void publish_state_loop(SharedStateRef shared);
void spawn_publish_state(SharedStateRef shared);

// The follower's memory. The follower thread and the host task's check
// before each registration share one, so whichever first sees the state go
// stale hands the process its own password back before the host registers.
struct PublishFollower {
  std::mutex mutex;
  // While the published values are shown: the process's own password and
  // the ID put in its place.
  std::optional<std::string> own_password;
  std::string shown_id;
};
// One pass of the follower: a fresh state with an ID replaces device ID and
// password; once none is in force, the own password comes back and the
// shown ID goes. Returns whether a fresh state is in force (a host without
// --agent then stays off the relay).
bool follow_published_pass(PublishFollower& follower, SharedState& shared, std::uint64_t now);
void follow_published_state(std::shared_ptr<PublishFollower> follower, SharedStateRef shared);

// --status and --headless.
int status_job(Startup& s);
int headless_job(Startup& s);

}  // namespace ze
