// Friends between two installations through the stand-in relay, as real
// processes: two windowless hosts register (each with its own configuration
// folder and identity), and this process runs each installation's friends
// store and thread with that identity against the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include "core/http.h"
#include "services/account.h"
#include "services/freunde.h"
#include "services/partners.h"
#include "services/presence.h"
#include "support/env_guard.h"
#include "support/headless_host.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

struct Installation {
  test::TempConfig config;
  std::unique_ptr<test::Child> host;
  std::string id;
  std::shared_ptr<FriendsState> friends;
};

// Starts the host under `name` and returns its bare ID.
void start_host(Installation& in, const std::string& url, const std::string& name) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display) << "runs inside scripts/sandbox";
  test::write_file(in.config.path() / "name.txt", name);
  in.host = std::make_unique<test::Child>(
      std::vector<std::string>{(test::build_dir() / "z-elmora-headless").string(), "--headless"},
      test::session_env(in.config, url, display));
  auto ready = in.host->wait_for_line(
      [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
      30s);
  ASSERT_TRUE(ready) << in.host->output();
  in.id = ready->substr(3, 11);
  std::erase(in.id, ' ');
}

std::shared_ptr<FriendsState> start_store(const Installation& in, const std::string& url,
                                          const std::string& name) {
  FriendsSetup setup;
  setup.relay_url = url;
  std::string secret = test::read_file(in.config.path() / "identity.txt");
  std::erase_if(secret, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  setup.secret = secret;
  setup.device_name = name;
  setup.folder = in.config.path();
  setup.token = [] { return std::string(); };
  return start_friends(std::move(setup));
}

// Asks for a sync and waits until it has finished.
void sync_now(FriendsState& state) {
  const std::uint64_t seen = friends_syncs_after(state, ~std::uint64_t{0}, 0ms);
  request_sync(*state.wake);
  ASSERT_GT(friends_syncs_after(state, seen, 20s), seen);
}

// Syncs until the condition holds on the synced book.
bool synced_until(FriendsState& state, const std::function<bool()>& cond) {
  return test::wait_until(
      [&] {
        sync_now(state);
        return cond();
      },
      20s, 10ms);
}

std::optional<Freund> friend_of(FriendsState& state, const std::string& id) {
  return find_friend(book_copy(state).freunde, id);
}

TEST(FreundeE2e, AskAcceptSeePresenceAndRemoveThroughTheRelay) {
  test::EnvGuard env({"QX_ALLOW_INSECURE_RELAY"});
  test::EnvGuard::set("QX_ALLOW_INSECURE_RELAY", "1");
  test::TempConfig relay_dir;
  test::Child relay({test::server_path("relay").string(), "--listen", "127.0.0.1:0", "--ids",
                     (relay_dir.path() / "ids.txt").string(), "--accounts", relay_dir.str(), "--test-hooks"});
  auto line = relay.wait_for_line(
      [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
  ASSERT_TRUE(line) << relay.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("ws://[0-9.]+:[0-9]+")));
  const std::string url = m.str() + "/qx/ws";

  Installation a, b;
  ASSERT_NO_FATAL_FAILURE(start_host(a, url, "Anna"));
  ASSERT_NO_FATAL_FAILURE(start_host(b, url, "Bert"));
  a.friends = start_store(a, url, "Anna");
  b.friends = start_store(b, url, "Bert");
  for (auto* in : {&a, &b}) {
    ASSERT_GE(friends_syncs_after(*in->friends, 0, 20s), 1u);
    ASSERT_TRUE(in->friends->reached) << relay.output();
    EXPECT_EQ(book_copy(*in->friends).qxid, in->id) << "the relay knows the device by its identity";
  }

  // A asks B; B sees the request.
  EXPECT_EQ(send_friend_request(*a.friends, a.id), FreundFehler{FreundFehlerArt::EigeneId});
  ASSERT_FALSE(send_friend_request(*a.friends, b.id.substr(0, 3) + " " + b.id.substr(3)));
  ASSERT_TRUE(synced_until(*b.friends, [&] { return !incoming_requests(*b.friends).empty(); }));
  const Anfrage request = incoming_requests(*b.friends).at(0);
  EXPECT_EQ(request.qxid, a.id);
  EXPECT_EQ(request.name, "Anna");
  EXPECT_TRUE(request.online);
  ASSERT_TRUE(friends_requests_idle(*a.friends, 20s));
  auto sent = take_notices(*a.friends->notices);
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const FriendsNotice& n) {
    return n.kind == FriendsNotice::Kind::Sent && n.text == format_id(b.id);
  }));

  // B accepts: both list each other, online.
  auto accepted = accept_request(*b.friends, request);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, "Anna");
  ASSERT_TRUE(friends_requests_idle(*b.friends, 20s));
  ASSERT_TRUE(synced_until(*a.friends, [&] { return friend_of(*a.friends, b.id).has_value(); }));
  ASSERT_TRUE(synced_until(*b.friends, [&] { return friend_of(*b.friends, a.id).has_value(); }));
  EXPECT_TRUE(friend_of(*a.friends, b.id)->online);
  EXPECT_EQ(friend_of(*a.friends, b.id)->name, "Bert");
  EXPECT_TRUE(friend_of(*b.friends, a.id)->online);
  EXPECT_TRUE(incoming_requests(*b.friends).empty());
  EXPECT_TRUE(outgoing_requests(*a.friends).empty());
  const auto stored = read_friends_file(test::read_file(b.config.path() / "freunde.json"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(find_friend(stored->freunde, a.id));

  // A relay that answers garbage leaves B's lists and file as they were.
  const std::string base = http_base_url(url);
  const std::string file_before = test::read_file(b.config.path() / "freunde.json");
  const Buch book_before = book_copy(*b.friends);
  ASSERT_TRUE(http_request(base + "/test/fault", std::string("garbage")));
  // The first sync to end may have been under way before the fault; the
  // one after it certainly started with the fault in place.
  sync_now(*b.friends);
  sync_now(*b.friends);
  EXPECT_FALSE(b.friends->reached);
  EXPECT_EQ(book_copy(*b.friends), book_before);
  EXPECT_EQ(test::read_file(b.config.path() / "freunde.json"), file_before);
  ASSERT_TRUE(http_request(base + "/test/fault", std::string("")));

  // A's host ends: B's presence shows it offline within 10 s, and so does
  // B's next friends sync.
  auto presence = start_presence(url);
  presence_watch(*presence, {a.id});
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto p = presence_lookup(*presence, a.id);
        return p && p->online;
      },
      10s));
  a.host.reset();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto p = presence_lookup(*presence, a.id);
        return p && !p->online;
      },
      12s));
  EXPECT_LE(std::chrono::steady_clock::now() - gone, 10s);
  ASSERT_TRUE(synced_until(*b.friends, [&] { return !friend_of(*b.friends, a.id)->online; }));
  EXPECT_GT(friend_of(*b.friends, a.id)->gesehen, 0u);

  // A removes B: gone on both sides after the next sync.
  ASSERT_FALSE(remove_friend(*a.friends, *friend_of(*a.friends, b.id)));
  EXPECT_FALSE(friend_of(*a.friends, b.id));
  ASSERT_TRUE(friends_requests_idle(*a.friends, 20s));
  ASSERT_TRUE(synced_until(*b.friends, [&] { return book_copy(*b.friends).freunde.empty(); }));
  sync_now(*a.friends);
  EXPECT_TRUE(book_copy(*a.friends).freunde.empty());
  auto removed = take_notices(*a.friends->notices);
  EXPECT_TRUE(std::any_of(removed.begin(), removed.end(), [](const FriendsNotice& n) {
    return n.kind == FriendsNotice::Kind::Removed && n.text == "Bert";
  }));
}

TEST(FreundeE2e, RelayRefusesStrangersAndForeignTokens) {
  test::EnvGuard env({"QX_ALLOW_INSECURE_RELAY"});
  test::TempConfig relay_dir;
  test::Child relay({test::server_path("relay").string(), "--listen", "127.0.0.1:0", "--ids",
                     (relay_dir.path() / "ids.txt").string(), "--accounts", relay_dir.str(), "--test-hooks"});
  auto line = relay.wait_for_line(
      [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
  ASSERT_TRUE(line) << relay.output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex("ws://[0-9.]+:[0-9]+")));
  const std::string url = m.str() + "/qx/ws";
  const std::string secret(64, 'c');

  // The secret never goes to a plain base without the setting.
  auto plain = friends_post(url, "stand", friends_auth_body(secret, "", "x"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("Relay nicht erreichbar: ")) << plain.error();
  EXPECT_EQ(plain.error().find(secret), std::string::npos);

  test::EnvGuard::set("QX_ALLOW_INSECURE_RELAY", "1");
  auto ok = friends_post(url, "stand", friends_auth_body(secret, "", "x"));
  ASSERT_TRUE(ok) << ok.error();
  const struct {
    FriendsBody body;
    std::string error;
  } cases[] = {
      {friends_auth_body("kein-geheimnis", "", "x"), "Dieses Geraet kennt der Relay noch nicht"},
      {friends_auth_body(secret, "fremdes-token", "x"), "Dieses Geraet kennt der Relay noch nicht"},
  };
  for (const auto& c : cases) {
    auto refused = friends_post(url, "stand", c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  auto body = friends_auth_body(secret, "", "x");
  body["an"] = "999999999";
  auto unknown = friends_post(url, "anfragen", body);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Nicht gefunden");

  relay.signal(SIGKILL);
  (void)relay.wait_exit(5s);
  auto gone = friends_post(url, "stand", friends_auth_body(secret, "", "x"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Relay nicht erreichbar: ")) << gone.error();
}

}  // namespace
}  // namespace ze
