// The account, setup-link and about sections' rules without a window: the
// sign-in form's checks, what the setup-link workers' results do to the
// window, the rows' texts and the update controls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/config.h"
#include "core/runtime.h"
#include "core/texts.h"
#include "support/env_guard.h"
#include "support/support.h"
#include "ui/mainapp.h"
#include "ui/settings_account.h"
#include "ui/settings_deploy.h"
#include "ui/settings_system.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class SettingsSections : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_CONFIG", config.str().c_str(), 1);
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("QX_WEB", "https://web.example.invalid/", 1);
    if (!runtime_ready()) {
      ASSERT_TRUE(build_runtime(2));
    }
    // Nobody listens there: a request that started by mistake only fails.
    app = create_main_app(make_shared_state({.relay_url = "ws://127.0.0.1:9/qx/ws"}), false, std::nullopt);
    app->clock = &clock;
  }

  test::EnvGuard env{{"QX_CONFIG", "HOME", "QX_WEB"}};
  test::TempConfig config;
  test::TempDir home;
  ManualClock clock{SteadyTime{} + 1000s};
  std::unique_ptr<MainApp> app;
};

TEST(PendingLinkLabel, ShowsWhatIsLeftOfEachLink) {
  const struct {
    SetupPending link;
    std::string label;
  } cases[] = {
      {{.code = "K7Q2", .max_uses = 1}, "K7Q2 - wartet auf das andere Gerät"},
      {{.code = "K7Q2", .name_hint = "Büro", .max_uses = 1}, "Büro (K7Q2) - wartet auf das andere Gerät"},
      {{.code = "A1", .max_uses = 3, .uses = 1}, "A1 - wartet auf das andere Gerät (noch 2 (1 von 3) frei)"},
      // More uses than places (the server counted on) never shows a negative rest.
      {{.code = "A1", .max_uses = 2, .uses = 5}, "A1 - wartet auf das andere Gerät (noch 0 (5 von 2) frei)"},
      {{.code = "A1", .max_uses = 0, .uses = 4},
       "A1 - wartet auf das andere Gerät (ohne Limit, 4 eingerichtet)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_link_label(c.link), c.label);
}

TEST(LevelBar, FillsByTheLevelUpToTheWholeBarAndHidesASliver) {
  const struct {
    std::uint32_t level;
    float fill;
  } cases[] = {{0, 0}, {1, 0}, {2, 0.88f}, {50, 22}, {100, 44}, {150, 44}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(level_fill(c.level, 44), c.fill) << c.level;
}

TEST_F(SettingsSections, TheSetupWebLinkUsesTheWebSettingWithoutDoubleSlash) {
  EXPECT_EQ(setup_web_link("K7Q2"), "https://web.example.invalid/setup/K7Q2");
}

TEST_F(SettingsSections, TheFirstInboxAnnouncesNothingAndLaterOnesNameEveryNewDevice) {
  SetupInboxReply first{.pending = {{.code = "P1"}}, .claimed = {{.id = "111111111", .name = "Alt"}}};
  app->deploy_inbox->put(first);
  take_deploy_result(*app);
  EXPECT_TRUE(app->notice.empty());
  EXPECT_TRUE(app->deploy_inbox_seen);
  ASSERT_EQ(app->deploy_pending.size(), 1u);

  SetupInboxReply later{.claimed = {{.id = "111111111", .name = "Alt"},
                                    {.id = "222222222", .name = "A"},
                                    {.id = "333333333", .name = "B"}}};
  app->deploy_inbox->put(later);
  take_deploy_result(*app);
  EXPECT_EQ(app->notice, "A, B ist eingerichtet und liegt im Adressbuch.");
  EXPECT_TRUE(app->deploy_pending.empty());
  EXPECT_EQ(app->deploy_claimed.size(), 3u);

  // The same list again is no news.
  app->notice.clear();
  app->deploy_inbox->put(later);
  take_deploy_result(*app);
  EXPECT_TRUE(app->notice.empty());
}

TEST_F(SettingsSections, ACreatedLinkIsKeptCopiedAndAsksForTheInboxAtOnce) {
  const struct {
    SetupCreateReply reply;
    std::string kept;
  } cases[] = {
      {{.code = "C1", .web = "https://w/setup/C1", .link = "zelmora://setup/C1"}, "zelmora://setup/C1"},
      {{.code = "C2", .web = "https://w/setup/C2"}, "https://w/setup/C2"},
  };
  for (const auto& c : cases) {
    app->deploy_poll_at = clock.now() + 5s;
    app->deploy_created->put(c.reply);
    EXPECT_EQ(take_deploy_result(*app), c.kept);
    EXPECT_EQ(app->deploy_link, c.kept);
    EXPECT_EQ(app->deploy_status, "Link in der Zwischenablage.");
    EXPECT_EQ(app->deploy_poll_at, clock.now());
  }
}

TEST_F(SettingsSections, AFailedRequestIsShownAndTheListsStay) {
  app->deploy_pending = {{.code = "P1"}};
  app->deploy_inbox->put(std::unexpected(std::string("nicht erreichbar: setup/inbox")));
  EXPECT_FALSE(take_deploy_result(*app));
  EXPECT_EQ(app->deploy_status, "nicht erreichbar: setup/inbox");
  EXPECT_EQ(app->deploy_pending.size(), 1u);
}

TEST_F(SettingsSections, SignInNeedsBothFieldsAndAlwaysEmptiesThePassword) {
  const struct { std::string user, password; } cases[] = {{"   ", "geheim"}, {"ann", ""}, {"", ""}};
  for (const auto& c : cases) {
    app->login_user = c.user;
    app->login_password = c.password;
    submit_login(*app);
    EXPECT_EQ(app->account_status, "Benutzername und Passwort eingeben.");
    EXPECT_TRUE(app->login_password.empty());
    EXPECT_FALSE(app->device_sync.busy->load()) << "no request may start";
  }
}

TEST_F(SettingsSections, ASignInWhileAnotherRequestRunsStartsNothing) {
  app->device_sync.busy->store(true);
  app->login_user = "ann";
  app->login_password = "geheim";
  submit_login(*app);
  EXPECT_EQ(app->account_status, "Melde an …");
  EXPECT_TRUE(app->login_password.empty());
  EXPECT_EQ(app->workers.running(), 0u);
  app->device_sync.busy->store(false);
}

TEST_F(SettingsSections, AFinishedSignInGreetsAndEmptiesTheUserField) {
  // A relay that takes connections and says nothing until the test is done
  // looking: the sync the sign-in starts cannot end (and put its outcome in
  // place of the greeting) before then, however the threads are scheduled.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  app = create_main_app(
      make_shared_state({.relay_url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/qx/ws"}),
      false, std::nullopt);
  app->clock = &clock;

  ASSERT_TRUE(save_session({.user = "ann", .token = "t0k"}));
  app->login_user = "ann";
  app->login_slot->put(std::string("ann"));
  account_sync_status(*app);
  ASSERT_TRUE(app->device_sync.session);
  EXPECT_EQ(app->device_sync.session->user, "ann");
  EXPECT_EQ(app->account_status, "Angemeldet als ann");
  EXPECT_TRUE(app->login_user.empty());
  // The first sync started at once; it fails once the relay hangs up.
  EXPECT_TRUE(app->device_sync.last_start.has_value());
  close(listener);
}

TEST_F(SettingsSections, AFailedSignInKeepsTheSignedOutState) {
  app->login_slot->put(std::unexpected(std::string("Benutzername oder Passwort stimmt nicht")));
  account_sync_status(*app);
  EXPECT_FALSE(app->device_sync.session);
  EXPECT_EQ(app->account_status, "Benutzername oder Passwort stimmt nicht");
}

TEST_F(SettingsSections, AutomaticUpdatesOffWritesTheMarkerAndOnRemovesIt) {
  const auto marker = config.path() / "noupdate";
  set_auto_update(*app->shared, false);
  EXPECT_FALSE(app->shared->auto_update.load());
  EXPECT_EQ(test::read_file(marker), "1");
  set_auto_update(*app->shared, true);
  EXPECT_TRUE(app->shared->auto_update.load());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SettingsSections, NoSecondUpdateInstallStartsWhileOneRuns) {
  app->shared->update_installing.store(true);
  EXPECT_FALSE(start_update_install(*app, ReleaseInfo{.version = "0.30.0"}));
  EXPECT_EQ(app->workers.running(), 0u);
  EXPECT_TRUE(app->shared->update_status.get().empty());
  app->shared->update_installing.store(false);
}

}  // namespace
}  // namespace ze
