// Presence through the stand-in relay as a real process, with a windowless
// host registered on the sandbox's display: online with its name while it
// runs, offline once it ends; an ID nobody holds is offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "services/presence.h"
#include "support/headless_host.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(PresenceE2e, HostIsOnlineWhileItRunsAndUnknownIdsAreOffline) {
  test::TempConfig relay_dir, host_config;
  test::Child relay({test::server_path("relay").string(), "--listen", "127.0.0.1:0", "--ids",
                     (relay_dir.path() / "ids.txt").string(), "--accounts", relay_dir.str(), "--test-hooks"});
  auto line = relay.wait_for_line(
      [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
  ASSERT_TRUE(line) << relay.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("ws://[0-9.]+:[0-9]+")));
  const std::string url = m.str() + "/qx/ws";

  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display) << "runs inside scripts/sandbox";
  test::write_file(host_config.path() / "name.txt", "Werkstatt");
  auto host = std::make_unique<test::Child>(
      std::vector<std::string>{(test::build_dir() / "z-elmora-headless").string(), "--headless"},
      test::session_env(host_config, url, display));
  auto ready = host->wait_for_line(
      [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
      30s);
  ASSERT_TRUE(ready) << host->output();
  std::string id = ready->substr(3, 11);
  std::erase(id, ' ');
  ASSERT_EQ(id.size(), 9u);

  // The real HTTP client, one cycle at a time: the loop's beat is tested
  // on a manual clock elsewhere.
  PresenceState state(url, steady_clock(), http_presence_fetch());
  presence_watch(state, {id, "999999998"});
  ASSERT_TRUE(presence_cycle(state));
  auto on = presence_lookup(state, id);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->online);
  EXPECT_EQ(on->name, "Werkstatt");
  auto unknown = presence_lookup(state, "999999998");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->online);

  host.reset();  // killed: the relay sees its connection close
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto done = presence_cycle(state);
        auto p = presence_lookup(state, id);
        return done && p && !p->online;
      },
      20s, 50ms))
      << relay.output();
  EXPECT_GT(presence_lookup(state, id)->seen, 0u) << "the relay tells when it was last seen";

  // A relay that does not answer leaves the table as it was.
  relay.signal(SIGKILL);
  (void)relay.wait_exit(5s);
  EXPECT_FALSE(presence_cycle(state));
  EXPECT_FALSE(presence_lookup(state, id)->online);
}

}  // namespace
}  // namespace ze
