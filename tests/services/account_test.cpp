// The account module without a network: the service base, request bodies,
// the reading rule of every reply and account.json.

#include "services/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

TEST(ServiceBase, DerivedFromTheRelayUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://10.0.0.1/qx/ws", "https://10.0.0.1/qx"},
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://10.0.0.1/qx/", "https://10.0.0.1/qx"},
      {"wss://10.0.0.1/qx///", "https://10.0.0.1/qx"},
      {"wss://10.0.0.1/qx/ws/", "https://10.0.0.1/qx/ws"},
      {"wss://10.0.0.1/qx//ws", "https://10.0.0.1/qx/"},
      {"WSS://10.0.0.1/ws", "WSS://10.0.0.1"},
      {"https://10.0.0.1/api/", "https://10.0.0.1/api"},
      {"", ""},
      {"/ws", ""},
  };
  for (const auto& [relay, base] : cases) EXPECT_EQ(http_base_url(relay), base) << relay;
}

TEST(ServiceBase, CredentialsGoOnlyOverTlsUnlessPlainIsAllowed) {
  test::EnvGuard env{{"QX_ALLOW_INSECURE_RELAY"}};
  EXPECT_TRUE(credential_base_allowed("https://h/qx"));
  EXPECT_FALSE(credential_base_allowed("http://127.0.0.1:1/qx"));
  EXPECT_FALSE(credential_base_allowed("ftp://h"));
  ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  EXPECT_TRUE(credential_base_allowed("http://127.0.0.1:1/qx"));
  // Refused before anything is sent: the port below has no listener, and
  // the text is not the client's connection failure.
  ::setenv("QX_ALLOW_INSECURE_RELAY", "0", 1);
  auto r = login("ws://127.0.0.1:9/qx/ws", "ann", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nicht erreichbar: unverschluesselte Verbindung")) << r.error();
  auto s = sync_devices("ws://127.0.0.1:9/qx/ws", "tok", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), r.error());
}

TEST(RequestBodies, CompactJsonInTheFixedKeyOrder) {
  EXPECT_EQ(setup_create_body("pw\"1", "Küche", 0),
            R"({"password":"pw\"1","name_hint":"Küche","max_uses":0,"brand":"ombri"})");
  EXPECT_EQ(setup_claim_body("AbC-12", "123456789", "PC"),
            R"({"code":"AbC-12","id":"123456789","name":"PC"})");
  EXPECT_EQ(sync_request_body({}), R"({"devices":[]})");
  EXPECT_EQ(sync_request_body({SyncDevice{.id = "1", .at = 5}}),
            R"({"devices":[{"id":"1","name":"","group":"","note":"","favorite":false,"last":0,"count":0,)"
            R"("seconds":0,"at":5,"deleted":false}]})");
}

TEST(ReplyReading, LoginAndCreateRepliesFollowTheRule) {
  auto ok = read_login_reply(" \n{\"username\":\"ann\",\"x\":[1,{\"y\":2}],\"token\":\"t\"} \t");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (LoginReply{"t", "ann", ""}));
  EXPECT_EQ(*read_login_reply("{}"), LoginReply{});
  auto created = read_setup_create_reply(R"({"code":"c","web":"w","link":"l","error":"e"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (SetupCreateReply{"c", "w", "l", "e"}));

  // Each of these makes the body unreadable.
  const char* unreadable[] = {
      "",
      "kein json",
      "[]",
      R"({"token":"a"} x)",
      R"({"token":"a","token":"b"})",
      R"({"token":5})",
      R"({"token":null})",
      R"({"other":null})",
      R"({"error":["x"]})",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_login_reply(body)) << body;
}

TEST(ReplyReading, SyncReplyAndItsDevices) {
  auto r = read_sync_reply(
      R"({"rev":7,"username":"ann","devices":[{"id":"1"},{"id":"2","name":"B","at":9,"deleted":true}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rev, 7u);
  EXPECT_EQ(r->username, "ann");
  ASSERT_EQ(r->devices.size(), 2u);
  EXPECT_EQ(r->devices[0], SyncDevice{.id = "1"});
  EXPECT_EQ(r->devices[1], (SyncDevice{.id = "2", .name = "B", .at = 9, .deleted = true}));
  EXPECT_TRUE(read_sync_reply("{}")->devices.empty());

  const char* unreadable[] = {
      R"({"devices":[{"name":"ohne id"}]})",
      R"({"devices":{}})",
      R"({"rev":-1})",
      R"({"rev":1.5})",
      R"({"devices":[{"id":"1","count":4294967296}]})",
      R"({"devices":[{"id":"1","at":"5"}]})",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_sync_reply(body)) << body;
}

TEST(ReplyReading, InboxDefaultsAndClaimReply) {
  auto r = read_setup_inbox_reply(
      R"({"pending":[{"code":"A"},{"code":"B","max_uses":0,"uses":3,"at":4,"name_hint":"n"}],)"
      R"("claimed":[{"id":"123","password":"p","name":"PC","at":5}]})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->pending.size(), 2u);
  EXPECT_EQ(r->pending[0], (SetupPending{"A", "", 1, 0, 0}));
  EXPECT_EQ(r->pending[1], (SetupPending{"B", "n", 0, 3, 4}));
  EXPECT_EQ(r->claimed, (std::vector<SetupClaimed>{{"123", "p", "PC", 5}}));
  EXPECT_FALSE(read_setup_inbox_reply(R"({"pending":[{"uses":-1}]})"));
  EXPECT_FALSE(read_setup_inbox_reply(R"({"claimed":[7]})"));

  auto claim = read_setup_claim_reply(R"({"owner":"ann","password":"pw","name_hint":"h"})");
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim, (SetupClaimReply{"pw", "h", "ann", ""}));
}

TEST(SyncOutcomes, ExpiryIsFoundInsideAnyFailureText) {
  ManualWallClock clock(1234);
  auto done = sync_outcome(SyncReply{.devices = {SyncDevice{.id = "1"}}}, clock);
  ASSERT_TRUE(std::holds_alternative<SyncDone>(done));
  EXPECT_EQ(std::get<SyncDone>(done).at, 1234u);
  EXPECT_EQ(std::get<SyncDone>(done).devices.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SyncExpired>(sync_outcome(fail("nicht angemeldet"), clock)));
  EXPECT_TRUE(std::holds_alternative<SyncExpired>(sync_outcome(fail("Konto: nicht angemeldet!"), clock)));
  auto failed = sync_outcome(fail("Konto meldet Fehler 403"), clock);
  ASSERT_TRUE(std::holds_alternative<SyncFailed>(failed));
  EXPECT_EQ(std::get<SyncFailed>(failed).text, "Konto meldet Fehler 403");
}

struct SessionFile : ::testing::Test {
  test::EnvGuard env;
  test::TempDir home, config;
  void SetUp() override {
    ::setenv("HOME", home.str().c_str(), 1);
    set_config_env(config.str());
  }
  static unsigned mode() {
    struct stat st {};
    EXPECT_EQ(::stat(session_file().c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(SessionFile, SavedOwnerOnlyInThePerUserFolderAndReadBack) {
  // The per-user folder, whatever QX_CONFIG says.
  EXPECT_EQ(session_file(), home.path() / ".config" / "quorlantix" / "account.json");
  Session s{"Änne \"A\"", "tok+/=", 42};
  ASSERT_TRUE(save_session(s));
  EXPECT_EQ(test::read_file(session_file()),
            "{\n  \"user\": \"Änne \\\"A\\\"\",\n  \"token\": \"tok+/=\",\n  \"synced\": 42\n}");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(load_session(), s);

  // A file that exists with wider rights is narrowed when rewritten.
  ::chmod(session_file().c_str(), 0644);
  ASSERT_TRUE(save_session(Session{"a", "b", 0}));
  EXPECT_EQ(mode(), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(session_file().parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"account.json"});  // no temporary file left

  delete_session();
  EXPECT_FALSE(load_session());
  delete_session();  // a missing file is no failure
}

TEST_F(SessionFile, ReadingRules) {
  EXPECT_EQ(parse_session(R"({"token":"t","user":"u"})"), (Session{"u", "t", 0}));
  EXPECT_EQ(parse_session(R"({"user":"u","token":"t","synced":3,"more":[1]})"), (Session{"u", "t", 3}));
  const char* none[] = {
      R"({"user":"u","token":""})",
      R"({"token":"t"})",
      R"({"user":"u"})",
      R"({"user":"u","token":"t","token":"t"})",
      R"({"user":"u","token":"t","synced":"3"})",
      R"({"user":"u","token":"t"} {})",
      "",
      "[]",
  };
  for (const char* text : none) EXPECT_FALSE(parse_session(text)) << text;
}

}  // namespace
}  // namespace ze
