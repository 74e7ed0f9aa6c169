// Starting and ending sessions from the window, and the request dialog's
// numbers, without a window: the viewer sessions run against a relay
// address where nobody listens.
#include "ui/sessions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime.h"
#include "core/texts.h"
#include "services/partner_secret.h"
#include "support/support.h"
#include "ui/mainapp.h"
#include "ui/request.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class WindowSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_CONFIG", config.str().c_str(), 1);
    setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    if (!runtime_ready()) {
      ASSERT_TRUE(build_runtime(2));
    }
    auto shared = make_shared_state({.relay_url = "ws://127.0.0.1:9/qx/ws"});
    shared->device_id.set("497628420");
    app = create_main_app(shared, false, std::nullopt);
    app->clock = &clock;
  }
  void TearDown() override {
    if (app->session_task) end_remote_session(*app);
  }
  SharedState& st() { return *app->shared; }

  test::TempConfig config;
  ManualClock clock{SteadyTime{} + 1000s};
  std::unique_ptr<MainApp> app;
};

TEST_F(WindowSessions, TypedIdsAreReadAsDigits) {
  EXPECT_EQ(digits_only("123 456-789"), "123456789");
  EXPECT_EQ(digits_only("\u0661\u0662\u0663 12"), "12");  // other scripts' digits do not count
  EXPECT_EQ(digits_only(""), "");
  EXPECT_TRUE(is_own_id(st(), "497 628 420"));
  EXPECT_FALSE(is_own_id(st(), "497 628 421"));
  EXPECT_FALSE(is_own_id(st(), "abc"));
}

TEST_F(WindowSessions, ABadOrOwnIdStartsNothing) {
  const std::string bad_id(tr("start.bad_id"));
  const struct {
    const char* typed;
    const char* notice;
    const char* status;
  } cases[] = {
      {"497 628 420", "start.self", ""},  // the own ID is checked before the length
      {"12 345 678", "", "start.bad_id"},
      {"12345678901", "", "start.bad_id"},
      {"", "", "start.bad_id"},
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", "", "start.bad_id"},
  };
  for (const auto& c : cases) {
    app->notice.clear();
    set_viewer_status(st(), "");
    app->connect_id = c.typed;
    start_session_with_password(*app);
    start_session_ask(*app);
    EXPECT_EQ(app->notice, *c.notice ? std::string(tr(c.notice)) : "") << c.typed;
    EXPECT_EQ(st().viewer_status.get(), *c.status ? std::string(tr(c.status)) : "") << c.typed;
    EXPECT_FALSE(app->session_task) << c.typed;
    EXPECT_FALSE(app->session_target) << c.typed;
    EXPECT_FALSE(st().session_active.load()) << c.typed;
  }
}

TEST_F(WindowSessions, AStartSetsTheTargetAndASecondStartEndsTheFirst) {
  st().session_mode.store(1);
  app->connect_id = "123-456-789";
  app->connect_password = "geheim";
  start_session_with_password(*app);
  ASSERT_TRUE(app->session_task);
  ASSERT_TRUE(app->session_target);
  EXPECT_EQ(app->session_target->first, "123456789");
  EXPECT_EQ(app->session_target->second, clock.now());
  EXPECT_EQ(app->notice_until, clock.now() + 8s);
  EXPECT_EQ(st().session_mode.load(), 0);
  EXPECT_TRUE(app->pending_record);
  const SessionHandle first = app->session_task;

  app->connect_id = "987 654 321 0";
  start_session_ask(*app);
  EXPECT_TRUE(viewer_session_cancelled(*first));
  ASSERT_TRUE(app->session_task);
  EXPECT_NE(app->session_task, first);
  EXPECT_FALSE(viewer_session_cancelled(*app->session_task));
  EXPECT_EQ(app->session_target->first, "9876543210");
  EXPECT_EQ(app->pending_record->password, "");
}

TEST_F(WindowSessions, EndingClearsWhatTheWindowShowsOfTheSession) {
  app->connect_id = "123456789";
  start_session_ask(*app);
  const SessionHandle task = app->session_task;
  input_grabbed.store(true);
  app->sent_modifiers.ctrl = true;
  end_remote_session(*app);
  EXPECT_TRUE(viewer_session_cancelled(*task));
  EXPECT_FALSE(app->session_task);
  EXPECT_FALSE(app->session_target);
  EXPECT_FALSE(app->notice_until);
  EXPECT_FALSE(input_grabbed.load());
  EXPECT_FALSE(app->sent_modifiers.ctrl);
  EXPECT_FALSE(st().connected.load());
  EXPECT_FALSE(st().session_active.load());
  EXPECT_EQ(st().viewer_status.get(), "Getrennt");
  // The cancelled session's own end leaves the state to the window.
  set_viewer_status(st(), "danach");
  EXPECT_TRUE(test::wait_until([&] { return task.use_count() == 1; }, 10s));
  EXPECT_EQ(st().viewer_status.get(), "danach");
  // Ending again with nothing running only sets the text.
  end_remote_session(*app);
  EXPECT_EQ(st().viewer_status.get(), "Getrennt");
}

// The host accepting: what the viewer session sets once the handshake is done.
void host_accepts(MainApp& app) {
  app.shared->connected.store(true);
  note_session_progress(app);
}

// The session ending on its own, seen by the next frame.
void session_ends_by_itself(MainApp& app) {
  app.shared->connected.store(false);
  app.shared->session_active.store(false);
  add_session_time(app);
}

TEST_F(WindowSessions, AConnectedSessionIsCountedAndItsTimeBookedInTheFile) {
  app->connect_id = "123 456 789";
  app->connect_password = "geheim";
  start_session_with_password(*app);
  host_accepts(*app);
  clock.advance(59900ms);
  end_remote_session(*app);
  const auto file = read_partners_file();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 1u);
  const Partner& p = file->entries[0];
  EXPECT_EQ(p.id, "123456789");
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.seconds, 59u);
  EXPECT_GT(p.last, 0u);
  EXPECT_FALSE(p.secret);  // remember was off
  EXPECT_EQ(file->entries, app->partners.entries);

  // Booked once: a later frame or a second end adds nothing.
  clock.advance(30s);
  add_session_time(*app);
  end_remote_session(*app);
  EXPECT_EQ(read_partners_file()->entries[0].seconds, 59u);
}

TEST_F(WindowSessions, AFailedAttemptLeavesNoEntryAndNoCount) {
  const struct {
    const char* name;
    void (*start)(MainApp&);
    void (*end)(MainApp&);
  } cases[] = {
      {"password, refused", start_session_with_password, session_ends_by_itself},
      {"ask, refused", start_session_ask, session_ends_by_itself},
      {"password, given up", start_session_with_password, end_remote_session},
  };
  for (const auto& c : cases) {
    app->connect_id = "123456789";
    app->connect_password = "falsch";
    app->remember_password = true;
    c.start(*app);
    clock.advance(5s);
    c.end(*app);
    EXPECT_TRUE(app->partners.entries.empty()) << c.name;
    EXPECT_FALSE(fs::exists(config.path() / "partners.json")) << c.name;
  }
  // A known device keeps its count when an attempt fails.
  record_partner_connect(app->partners, "123456789", "", false);
  start_session_with_password(*app);
  session_ends_by_itself(*app);
  EXPECT_EQ(read_partners_file()->entries.at(0).count, 1u);
  EXPECT_EQ(read_partners_file()->entries.at(0).seconds, 0u);
}

TEST_F(WindowSessions, ConnectingWithTheStoredPasswordKeepsIt) {
  record_partner_connect(app->partners, "123456789", "tulpax", true);
  const auto sealed = app->partners.entries.at(0).secret;
  ASSERT_TRUE(sealed);
  app->remember_password = false;
  connect_to_listed_device(*app, "123456789");
  EXPECT_EQ(app->connect_password, "tulpax");
  EXPECT_FALSE(app->ask_password_for);  // started at once
  ASSERT_TRUE(app->session_task);
  host_accepts(*app);
  end_remote_session(*app);
  EXPECT_EQ(read_partners_file()->entries.at(0).count, 2u);
  EXPECT_EQ(partner_password(app->partners, "123456789"), "tulpax");

  // Asking instead of giving the password keeps it too.
  start_session_ask(*app);
  host_accepts(*app);
  end_remote_session(*app);
  EXPECT_EQ(partner_password(app->partners, "123456789"), "tulpax");

  // With remember on, a newly typed password replaces it.
  app->connect_password = "neu";
  app->remember_password = true;
  start_session_with_password(*app);
  host_accepts(*app);
  end_remote_session(*app);
  Book reread = *read_partners_file();
  EXPECT_EQ(partner_password(reread, "123456789"), "neu");
}

TEST_F(WindowSessions, AListedDeviceWithoutPasswordOpensTheAskDialog) {
  record_partner_connect(app->partners, "987654321", "", false);
  connect_to_listed_device(*app, "987654321");
  EXPECT_EQ(app->ask_password_for, "987654321");
  EXPECT_EQ(app->selected_device, "987654321");
  EXPECT_FALSE(app->session_task);
  app->ask_password_for.reset();
  connect_to_listed_device(*app, "497 628 420");  // the own ID
  EXPECT_EQ(app->notice, std::string(tr("start.self")));
  EXPECT_FALSE(app->ask_password_for);
}

TEST_F(WindowSessions, VerbindenWithoutPasswordAsksForOne) {
  for (const char* empty : {"", "   "}) {
    app->connect_id = "987 654 321";
    app->connect_password = empty;
    connect_from_start_page(*app);
    EXPECT_EQ(app->ask_password_for, "987654321") << "'" << empty << "'";
    EXPECT_FALSE(app->session_task);
    app->ask_password_for.reset();
  }
  // An ID that is none to connect to is told so, not asked for.
  app->connect_id = "12345";
  connect_from_start_page(*app);
  EXPECT_FALSE(app->ask_password_for);
  EXPECT_FALSE(app->session_task);
  // With a password it connects at once.
  app->connect_id = "987 654 321";
  app->connect_password = "geheim12";
  connect_from_start_page(*app);
  EXPECT_FALSE(app->ask_password_for);
  EXPECT_TRUE(app->session_task);
}

TEST(RequestDialog, CountdownOfTheHostsWait) {
  const SteadyTime asked = SteadyTime{} + 100s;
  const struct {
    std::chrono::milliseconds age;
    int left;
  } cases[] = {{0ms, 60}, {400ms, 60}, {59900ms, 1}, {60000ms, 0}, {90000ms, 0}, {-5000ms, 60}};
  for (const auto& c : cases)
    EXPECT_EQ(request_seconds_left(asked, asked + c.age, 60s), c.left) << c.age.count();
  EXPECT_EQ(request_seconds_left(asked, asked + 1500ms, 3s), 2);
}

TEST(RequestDialog, AllowTakesClicksOnlyAfterTheDialogWasSeen) {
  const SteadyTime shown = SteadyTime{} + 100s;
  const struct {
    std::chrono::milliseconds age;
    bool answerable;
  } cases[] = {{0ms, false}, {999ms, false}, {1000ms, true}, {30000ms, true}, {-5000ms, false}};
  for (const auto& c : cases)
    EXPECT_EQ(request_answerable(shown, shown + c.age), c.answerable) << c.age.count();
}

TEST(RequestDialog, TheViewersNameIsCleanedAndBounded) {
  EXPECT_EQ(shown_viewer_name("  Buero-Laptop "), "Buero-Laptop");
  EXPECT_EQ(shown_viewer_name("Bad\x1b[2J\nName\x7f"), "Bad[2JName");
  EXPECT_EQ(shown_viewer_name("evil\u202Egpj.exe"), "evilgpj.exe");
  EXPECT_EQ(shown_viewer_name("\u2066\u2069"), "Unbekanntes Geraet");
  EXPECT_EQ(shown_viewer_name(""), "Unbekanntes Geraet");
  EXPECT_EQ(shown_viewer_name(std::string(200, 'x')), std::string(48, 'x'));
  EXPECT_EQ(shown_viewer_name(std::string(60, '\xC3') + "x").size() <= 48 * 3, true);
}

}  // namespace
}  // namespace ze
