#include "app/service.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/config.h"

namespace ze {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

std::string published_json(const Published& p) {
  json j;
  j["id"] = p.id;
  j["password"] = p.password;
  j["at"] = p.at;
  j["desktop"] = p.desktop;
  return j.dump(2);
}

std::optional<Published> parse_published(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const nlohmann::json *id, *password, *at, *desktop;
  if (j.is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    id = get("id");
    password = get("password");
    at = get("at");
    desktop = get("desktop");
  } else if (j.is_array() && j.size() == 4) {
    id = &j[0];
    password = &j[1];
    at = &j[2];
    desktop = &j[3];
  } else {
    return std::nullopt;
  }
  if (!id || !password || !at || !desktop) return std::nullopt;
  if (!id->is_string() || !password->is_string() || !desktop->is_string() || !at->is_number_unsigned())
    return std::nullopt;
  return Published{id->get<std::string>(), password->get<std::string>(), at->get<std::uint64_t>(),
                   desktop->get<std::string>()};
}

std::optional<Published> read_published_state() {
  auto r = read_config_file(config_dir() / "state.json", kPublishedFileCap);
  if (r.state != ReadState::ok) return std::nullopt;
  return parse_published(r.content);
}

std::uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::uint64_t published_age(const Published& p, std::uint64_t now) {
  return now > p.at ? now - p.at : 0;
}

bool published_fresh(const Published& p, std::uint64_t now) {
  // A time ahead of the clock proves no live publisher (a clock set back, a
  // damaged file) and would hold every window host off the relay for ever.
  return p.at <= now && now - p.at < kPublishedFreshSeconds;
}

bool publish_state_pass(PublishWriter& writer, SharedState& shared, SteadyTime now) {
  std::string id = shared.device_id.get();
  std::string password = shared.password.get();
  if (id.empty()) return false;
  std::string signature = id + "|" + password;
  // Refreshed by elapsed time, so a pass that runs late never skips a
  // refresh and the file never looks stale to a follower.
  bool due =
      signature != writer.last_signature || !writer.last_write || now - *writer.last_write >= kPublishRefresh;
  if (!due) return false;
  Published p{id, password, unix_now(), env_string("QX_DESKTOP").value_or("")};
  // A failed write waits for the next change or refresh like a good one;
  // one log line per run of failures, not one a minute.
  auto written = write_file_whole(config_dir() / "state.json", published_json(p), true);
  if (!written && !writer.write_failing) capture_log(written.error());
  writer.write_failing = !written;
  writer.last_signature = signature;
  writer.last_write = now;
  return true;
}

void publish_state_loop(SharedStateRef shared) {
  PublishWriter writer;
  for (;;) {
    publish_state_pass(writer, *shared, steady_clock().now());
    std::this_thread::sleep_for(3s);
  }
}

void spawn_publish_state(SharedStateRef shared) {
  std::thread(publish_state_loop, std::move(shared)).detach();
}

bool follow_published_pass(PublishFollower& follower, SharedState& shared, std::uint64_t now) {
  auto p = read_published_state();
  bool in_force = p && !p->id.empty() && published_fresh(*p, now);
  std::lock_guard lock(follower.mutex);
  if (in_force) {
    if (!follower.own_password) follower.own_password = shared.password.get();
    follower.shown_id = p->id;
    shared.device_id.set(p->id);
    shared.password.set(p->password);
    return true;
  }
  if (follower.own_password) {
    // The publisher is gone: its password must not admit viewers to this
    // host, and its ID is no longer this process's to show.
    shared.password.set(std::exchange(*follower.own_password, {}));
    follower.own_password.reset();
    shared.device_id.with([&](std::string& id) {
      if (id == follower.shown_id) id.clear();
    });
    follower.shown_id.clear();
  }
  return false;
}

void follow_published_state(std::shared_ptr<PublishFollower> follower, SharedStateRef shared) {
  for (;;) {
    follow_published_pass(*follower, *shared, unix_now());
    std::this_thread::sleep_for(2s);
  }
}

int status_job(Startup& s) {
  std::printf("Version:    %s\n", std::string(kProgramVersion).c_str());
  std::printf("Config:     %s\n", config_dir().string().c_str());
  std::printf("Autostart:  aus\n");
  std::printf("Dienst:     installiert=false laeuft=false\n");
  if (auto p = read_published_state()) {
    std::printf("Agent:      ID %s Passwort %s (vor %llu s, Desktop %s)\n", p->id.c_str(),
                p->password.c_str(), static_cast<unsigned long long>(published_age(*p, unix_now())),
                p->desktop.c_str());
  } else {
    std::printf("Agent:      nichts veroeffentlicht\n");
  }
  std::fflush(stdout);
  (void)s;
  return 0;
}

int headless_job(Startup& s) {
  SharedState& st = *s.state;
  std::printf("%s headless host, relay = %s\n", std::string(kProgramName).c_str(), st.relay_url.c_str());
  std::printf("password = %s\n", st.password.get().c_str());
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(2s);
    std::string id = st.device_id.get();
    if (id.empty()) continue;
    // One consistent pair (host_status before session_text), printed after
    // both are let go: a blocked stdout must not stall the host's threads.
    std::string status, session;
    st.host_status.with([&](const std::string& h) {
      status = h;
      st.session_text.with([&](const std::string& t) { session = t; });
    });
    // A session audio device problem stays in view: audio is off then.
    const std::string audio = st.audio->error.get();
    std::printf("ID %s | %s | %s%s%s\n", id.c_str(), status.c_str(), session.c_str(),
                audio.empty() ? "" : " | Ton: ", audio.c_str());
    std::fflush(stdout);
  }
}

}  // namespace ze
