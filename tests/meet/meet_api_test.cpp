// The meeting HTTP API and the own-meetings refresh against the stand-in
// meeting server as a real process.

#include <gtest/gtest.h>

#include <thread>

#include "core/config.h"
#include "meet/meet.h"
#include "meet/meetsig.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

struct MeetApi : ::testing::Test {
  test::EnvGuard env{{"QX_CONFIG", "QX_MEET"}};
  test::TempDir dir;
  test::Child server{{test::server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"}};
  std::string base;
  const HttpLimits limits{1000ms, 2000ms};

  void SetUp() override {
    auto url = test::wait_for_listening_url(server, 10s);
    ASSERT_TRUE(url);
    base = *url;
    ::setenv("QX_MEET", base.c_str(), 1);
    set_config_env(dir.str());
  }
  void fault(const std::string& mode) { ASSERT_TRUE(http_request(base + "/test/fault", mode, limits)); }
  std::shared_ptr<MeetingListSlot> refresh() {
    auto list = std::make_shared<MeetingListSlot>();
    auto error = std::make_shared<TextSlot>();
    error->text = "alt";
    auto busy = std::make_shared<std::atomic<bool>>(true);
    refresh_my_meetings_thread(list, error, busy, limits);
    EXPECT_FALSE(busy->load());
    EXPECT_EQ(error->text, "");
    return list;
  }
};

TEST_F(MeetApi, CreateCheckPeekRememberAndInvite) {
  auto plain = create_meeting("Team", false, limits);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->id.empty());
  EXPECT_EQ(plain->titel, "Team");
  EXPECT_EQ(plain->e2e, "");  // the server's offer is never taken
  auto secret = create_meeting("Geheim", true, limits);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->e2e.size(), 43u);
  EXPECT_NE(secret->e2e, "vom-server");

  auto checked = check_meeting(" " + plain->id + " ", limits);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->id, plain->id);
  auto unknown = check_meeting("nix", limits);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->id, "");

  // One participant in the meeting, seen from outside with the password.
  auto client = start_signaling_client(base, plain->id, plain->passwort, "Ann", "", false);
  ASSERT_TRUE(client);
  ASSERT_TRUE(test::wait_until([&] { return meeting_state_snapshot(*client).ich != 0; }, 10s));
  auto peek = peek_meeting(plain->id, plain->passwort, limits);
  ASSERT_TRUE(peek) << peek.error();
  EXPECT_EQ(*peek, (std::vector<MeetingPeekEntry>{{"Ann", true, false, false, false, false}}));
  EXPECT_EQ(peek_meeting(plain->id, "falsch", limits).error(), "http status: 403");

  remember_meeting(*plain);
  remember_meeting(*secret);
  remember_meeting(MeinMeeting{"verschwunden", "", "", "", ""});
  auto list = refresh();
  EXPECT_EQ(list->list, (std::vector<MeinMeeting>{*secret, *plain}));
  EXPECT_EQ(load_my_meetings(), (std::vector<MeinMeeting>{*secret, *plain}));

  std::string text = invitation_text(load_my_meetings().front());
  EXPECT_EQ(text, "Geheim\nMeeting-ID: " + secret->id + "\nPasswort: " + secret->passwort + "\n" + base +
                      "/?room=" + secret->id + "&pass=" + url_encode(secret->passwort) + "#k=" + secret->e2e);
}

TEST_F(MeetApi, ServerFaultsGiveTextsWithinLimitsAndChangeNothing) {
  auto made = create_meeting("Bleibt", false, limits);
  ASSERT_TRUE(made);
  remember_meeting(*made);
  const std::string file_before = test::read_file(dir.path() / "meine-meetings.json");
  auto peek_slot = std::make_shared<PeekSlot>();
  peek_slot->entries = {MeetingPeekEntry{"vorher"}};

  struct Case {
    const char* mode;
    std::string text_start;
  };
  const Case cases[] = {{"404", "http status: 404"},
                        {"500", "http status: 500"},
                        {"garbage", "syntax error"},
                        {"stall", "Zeitueberschreitung"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fault(c.mode);
    auto start = std::chrono::steady_clock::now();
    auto created = create_meeting("x", true, limits);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find(c.text_start), std::string::npos) << created.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.total + 2s);
    EXPECT_TRUE(refresh()->list.empty());
    auto busy = std::make_shared<std::atomic<bool>>(true);
    peek_meeting_thread(made->id, made->passwort, peek_slot, busy, limits);
    EXPECT_FALSE(busy->load());
    EXPECT_EQ(peek_slot->entries, (std::vector<MeetingPeekEntry>{{"vorher"}}));
    EXPECT_EQ(test::read_file(dir.path() / "meine-meetings.json"), file_before);
  }
  fault("");
  EXPECT_EQ(refresh()->list, (std::vector<MeinMeeting>{*made}));
}

TEST_F(MeetApi, EmptyServerAddressFailsEveryRequest) {
  ::setenv("QX_MEET", "", 1);
  EXPECT_FALSE(create_meeting("x", false, limits));
  EXPECT_FALSE(check_meeting("1", limits));
}

}  // namespace
}  // namespace ze
