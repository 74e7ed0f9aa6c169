#include "services/presence.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/strict_json.h"
#include "core/config.h"
#include "core/http.h"
#include "services/account.h"
#include "services/partners_json.h"

namespace ze {

namespace {

Status expect_object(const JsonValue& value, const char* what) {
  if (value.is_object()) return {};
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), what));
}

Result<Presence> read_presence(const JsonValue& value) {
  if (auto is = expect_object(value, "struct Presence"); !is) return fail(is.error());
  Presence p;
  for (const auto& [key, v] : value.items()) {
    Status read;
    if (key == "online") read = read_json_field(v, p.online);
    if (key == "name") read = read_json_field(v, p.name);
    if (key == "seen") read = read_json_field(v, p.seen);
    if (!read) return fail(key + ": " + read.error());
  }
  return p;
}

}  // namespace

Result<OnlineReply> read_online_reply(std::string_view body) {
  // Null is refused field by field: an unknown key may hold one.
  auto json = parse_strict_json(body, {.allow_null = true});
  if (!json) return fail(json.error());
  if (auto is = expect_object(*json, "struct OnlineReply"); !is) return fail(is.error());
  auto ids = json->find("ids");
  if (ids == json->end()) return fail("missing field `ids`");
  if (auto is = expect_object(*ids, "a map"); !is) return fail("ids: " + is.error());
  OnlineReply reply;
  for (const auto& [id, value] : ids->items()) {
    auto p = read_presence(value);
    if (!p) return fail("ids: " + id + ": " + p.error());
    reply.emplace_back(id, std::move(*p));
  }
  return reply;
}

std::string online_url(const std::string& relay_url, const std::vector<std::string>& ids) {
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ',';
    joined += url_encode(id);
  }
  return fmt::format("{}/online?ids={}", http_base_url(relay_url), joined);
}

PresenceFetch http_presence_fetch() {
  return [](const std::string& url) -> Result<std::string> {
    // No credential goes out, so a plain base is fine here.
    auto reply = get_reply(url);
    if (!reply) return fail(fmt::format("{}: {}", url, reply.error()));
    if (reply->status >= 400) return fail(fmt::format("{}: http status {}", url, reply->status));
    return std::move(reply->body);
  };
}

PresenceState::~PresenceState() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

std::shared_ptr<PresenceState> start_presence(std::string relay_url, Clock& clock, PresenceFetch fetch) {
  auto state = std::make_shared<PresenceState>(std::move(relay_url), clock, std::move(fetch));
  if (!state->started.exchange(true)) {
    // The thread holds a plain reference: the state joins it before it goes.
    PresenceState& s = *state;
    s.thread = std::jthread([&s](std::stop_token stop) { presence_loop(s, stop); });
  }
  return state;
}

void presence_watch(PresenceState& state, std::vector<std::string> ids) {
  std::lock_guard lock(state.watched_mutex);
  state.watched = std::move(ids);
}

std::optional<Presence> presence_lookup(PresenceState& state, std::string_view id) {
  std::lock_guard lock(state.presences_mutex);
  auto it = state.presences.find(std::string(id));
  if (it == state.presences.end()) return std::nullopt;
  return it->second;
}

Status presence_cycle(PresenceState& state) {
  std::vector<std::string> asked;
  {
    std::lock_guard lock(state.watched_mutex);
    asked.assign(state.watched.begin(), state.watched.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                    state.watched.size(), kPresenceBatch)));
  }
  if (asked.empty()) return {};
  auto body = state.fetch(online_url(state.relay_url, asked));
  if (!body) return fail(body.error());
  auto reply = read_online_reply(*body);
  if (!reply) return fail(reply.error());
  // Only what was asked is taken, so a server cannot grow the table.
  const std::unordered_set<std::string> wanted(asked.begin(), asked.end());
  std::lock_guard lock(state.presences_mutex);
  for (auto& [id, p] : *reply) {
    if (wanted.contains(id)) state.presences[id] = std::move(p);
  }
  return {};
}

void presence_loop(PresenceState& state, std::stop_token stop) {
  bool complained = false;
  while (!stop.stop_requested()) {
    auto done = presence_cycle(state);
    // One line per run of failures; the table keeps its content.
    if (!done && !complained) capture_log("presence: " + done.error());
    complained = !done;
    std::unique_lock lock(state.wake_mutex);
    ++state.cycles;
    state.wake.notify_all();
    const SteadyTime next = state.clock.now() + kPresenceInterval;
    for (SteadyTime now = state.clock.now(); now < next && !stop.stop_requested(); now = state.clock.now()) {
      const std::uint64_t nudges = state.nudges;
      state.wake.wait_for(lock, stop, next - now, [&] { return state.nudges != nudges; });
    }
  }
}

std::uint64_t presence_cycles_after(PresenceState& state, std::uint64_t seen,
                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(state.wake_mutex);
  state.wake.wait_for(lock, limit, [&] { return state.cycles > seen; });
  return state.cycles;
}

void presence_nudge(PresenceState& state) {
  std::lock_guard lock(state.wake_mutex);
  ++state.nudges;
  state.wake.notify_all();
}

}  // namespace ze
