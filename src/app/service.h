#pragma once
// The published host state of a background host (state.json): its writer,
// the follower in a window process, and the terminal modes --status and
// --headless.

#include <cstdint>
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
// The writer rewrites an unchanged state at least this often.
inline constexpr std::chrono::seconds kPublishRefresh{55};

std::string published_json(const Published& p);
std::optional<Published> parse_published(std::string_view text);
std::optional<Published> read_published_state();
// Unix seconds now; 0 before the epoch.
std::uint64_t unix_now();
std::uint64_t published_age(const Published& p, std::uint64_t now);
bool published_fresh(const Published& p, std::uint64_t now);
// A fresh state with an ID: some agent on this machine is live.
bool agent_state_fresh();

// The writer's memory between passes.
struct PublishWriter {
  std::string last_signature;
  std::optional<SteadyTime> last_write;
};
// One pass of the writer: writes state.json when the ID or password changed
// or the last write is kPublishRefresh old. Returns whether it wrote.
bool publish_state_pass(PublishWriter& writer, SharedState& shared, SteadyTime now);
void publish_state_loop(SharedStateRef shared);
void spawn_publish_state(SharedStateRef shared);

// One pass of the follower; returns whether it took the published values.
bool follow_published_pass(SharedState& shared, std::uint64_t now);
void follow_published_state(SharedStateRef shared);

// --status and --headless.
int status_job(Startup& s);
int headless_job(Startup& s);

}  // namespace ze
