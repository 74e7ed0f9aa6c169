// Sign-in, device-list sync and setup links against the stand-in relay as a
// real process, with two installations (each its own home and
// configuration folder) on one account.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "core/config.h"
#include "services/account.h"
#include "services/account_sync.h"
#include "services/partners.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// One installation: its own per-user folder (account.json) and
// configuration folder (partners.json). Only one is in use at a time.
struct Install {
  test::TempDir home, config;
  void use() const {
    ::setenv("HOME", home.str().c_str(), 1);
    set_config_env(config.str());
  }
};

struct AccountServices : ::testing::Test {
  test::EnvGuard env{{"QX_CONFIG", "HOME", "APPDATA", "ProgramData", "QX_ALLOW_INSECURE_RELAY"}};
  test::TempDir store;
  std::unique_ptr<test::Child> relay;
  std::string url;  // the relay's WebSocket URL
  Install a, b;
  const HttpLimits quick{
      .connect = 1000ms, .total = 1500ms, .max_body = 10u << 20, .follow_redirects = false};

  void SetUp() override {
    ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    relay = std::make_unique<test::Child>(
        std::vector<std::string>{test::server_path("relay").string(), "--listen", "127.0.0.1:0", "--ids",
                                 (store.path() / "ids.txt").string(), "--accounts", store.str(), "--add-user",
                                 "ann", "--test-hooks"},
        std::map<std::string, std::string>{{"ZE_ACCOUNT_PASSWORD", "geheim 1"}});
    auto line = relay->wait_for_line(
        [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
    ASSERT_TRUE(line) << relay->output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex("ws://[0-9.]+:[0-9]+")));
    url = m.str() + "/qx/ws";
    a.use();
  }
  void fault(const std::string& mode) {
    auto r = post_json(http_base_url(url) + "/test/fault", mode);
    ASSERT_TRUE(r && r->status == 200) << mode;
  }
  std::string token() const { return load_session().value_or(Session{}).token; }
  // Signs the installation in, syncs its book and merges the reply.
  void sync(const Install& who) {
    who.use();
    auto session = load_session();
    ASSERT_TRUE(session);
    Book book = load_partners();
    auto reply = sync_devices(url, session->token, partners_to_sync_devices(book.entries));
    ASSERT_TRUE(reply) << reply.error();
    merge_sync_devices(book, reply->devices);
  }
};

TEST_F(AccountServices, SignInWritesAnOwnerOnlySessionAndWrongPasswordsAreRefused) {
  auto wrong = login(url, "ann", "falsch");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Benutzername oder Passwort stimmt nicht");
  EXPECT_FALSE(fs::exists(session_file()));

  auto ok = login(url, "  ann \t", "geheim 1");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "ann");
  auto session = load_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, "ann");
  EXPECT_EQ(session->synced, 0u);
  EXPECT_EQ(session->token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stand-in keeps neither the password nor the token in clear.
  std::string kept = test::read_file(store.path() / "accounts.json");
  EXPECT_EQ(kept.find("geheim 1"), std::string::npos);
  EXPECT_EQ(kept.find(session->token), std::string::npos);
  EXPECT_EQ(relay->output().find(session->token), std::string::npos);

  // Too many wrong attempts.
  for (int i = 0; i < 5; ++i) (void)login(url, "bob", "x");
  EXPECT_EQ(login(url, "bob", "x").error(), "Zu viele Versuche - bitte kurz warten");
}

TEST_F(AccountServices, TwoInstallationsConvergeThroughOneAccountTombstonesIncluded) {
  Book book_a = load_partners();
  set_partner_name(book_a, "111111111", "Buero");
  set_partner_favorite(book_a, "222222222", true);
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  sync(a);

  b.use();
  Book book_b = load_partners();
  set_partner_note(book_b, "333333333", "von B");
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  sync(b);
  book_b = load_partners();
  ASSERT_TRUE(find_partner(book_b.entries, "111111111"));
  EXPECT_EQ(find_partner(book_b.entries, "111111111")->name, "Buero");
  EXPECT_TRUE(find_partner(book_b.entries, "222222222")->favorite);

  // A deletion on B, one second later than A's stamps, reaches A.
  ManualWallClock later(system_wall_clock().unix_seconds() + 5);
  ASSERT_TRUE(delete_partner(book_b, "111111111", later));
  sync(b);
  sync(a);
  book_a = load_partners();
  EXPECT_EQ(find_partner(book_a.entries, "333333333")->note, "von B");
  EXPECT_FALSE(find_partner(book_a.entries, "111111111"));
  auto tomb = std::find_if(book_a.entries.begin(), book_a.entries.end(),
                           [](const Partner& p) { return p.id == "111111111"; });
  ASSERT_NE(tomb, book_a.entries.end());
  EXPECT_TRUE(tomb->deleted);
}

TEST_F(AccountServices, SetupLinkCreatedListedClaimedAndRevoked) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  const std::string tok = token();
  auto link = create_setup_link(url, tok, "neu-pw", "Wohnzimmer", 1);
  ASSERT_TRUE(link) << link.error();
  EXPECT_FALSE(link->code.empty());
  EXPECT_EQ(link->link, "zelmora://setup/" + link->code);
  auto other = create_setup_link(url, tok, "pw2", "", 0);
  ASSERT_TRUE(other);

  auto inbox = setup_inbox(url, tok);
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(inbox->pending.size(), 2u);
  EXPECT_TRUE(inbox->claimed.empty());

  // The other installation, not signed in, claims the first code.
  b.use();
  auto claim = claim_setup_code(url, link->code, "987654321", "Stube");
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(*claim, (SetupClaimReply{"neu-pw", "Wohnzimmer", "ann", ""}));
  EXPECT_EQ(claim_setup_code(url, link->code, "987654322", "X").error(), "Code wurde schon verwendet");

  a.use();
  revoke_setup_link(url, tok, other->code);
  inbox = setup_inbox(url, tok);
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->pending.empty());
  ASSERT_EQ(inbox->claimed.size(), 1u);
  EXPECT_EQ(inbox->claimed[0].id, "987654321");
  EXPECT_EQ(inbox->claimed[0].name, "Stube");
  EXPECT_EQ(inbox->claimed[0].password, "neu-pw");
  EXPECT_EQ(claim_setup_code(url, other->code, "987654321", "S").error(), "Code unbekannt oder abgelaufen");
  EXPECT_EQ(claim_setup_code(url, "gibtsnicht", "987654321", "S").error(), "Code unbekannt oder abgelaufen");

  // A wrong token.
  EXPECT_EQ(setup_inbox(url, "falsch+/").error(), "nicht angemeldet");
  EXPECT_EQ(create_setup_link(url, "falsch", "p", "", 1).error(), "nicht angemeldet");
}

TEST_F(AccountServices, ClaimedPasswordIsDroppedOverAnUnprotectedPath) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  auto link = create_setup_link(url, token(), "neu-pw", "PC", 0);
  ASSERT_TRUE(link);
  ::unsetenv("QX_ALLOW_INSECURE_RELAY");
  auto claim = claim_setup_code(url, link->code, "987654321", "PC");
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->owner, "ann");
  EXPECT_EQ(claim->password, "");
}

// Every way the service can fail gives the texts of each request, within
// the time limit, and changes neither account.json nor the book.
TEST_F(AccountServices, ServiceFaultsGiveTheirTextsAndChangeNothing) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  Book book = load_partners();
  set_partner_name(book, "111111111", "Buero");
  const std::string session_before = test::read_file(session_file());
  const std::string book_before = test::read_file(config_dir() / "partners.json");
  const std::string tok = token();

  struct Case {
    std::string mode;
    std::string sync, login, create, inbox, claim;  // text, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"500", "Konto meldet Fehler 500", "Anmeldung fehlgeschlagen (500)", "Relay meldet Fehler 500",
       "Relay meldet Fehler 500", "Relay meldet Fehler 500"},
      {"garbage", "Antwort unverstaendlich: *", "Anmeldung fehlgeschlagen (200)", "Relay meldet Fehler 200",
       "Antwort unverstaendlich: *", ""},
      {"empty", "Antwort unverstaendlich: *", "Anmeldung fehlgeschlagen (200)", "Relay meldet Fehler 200",
       "Antwort unverstaendlich: *", ""},
      {"redirect", "Konto meldet Fehler 302", "Anmeldung fehlgeschlagen (302)", "Relay meldet Fehler 302",
       "Relay meldet Fehler 302", "Relay meldet Fehler 302"},
      {"stall", "nicht erreichbar: *", "nicht erreichbar: *", "nicht erreichbar: *", "nicht erreichbar: *",
       "nicht erreichbar: *"},
      {"reply 403 {\"error\":\"x\"}", "Konto meldet Fehler 403", "Anmeldung fehlgeschlagen (403)",
       "Relay meldet Fehler 403", "Relay meldet Fehler 403", "Relay meldet Fehler 403"},
      {"reply 201 {\"devices\":[]}", "Konto meldet Fehler 201", "Anmeldung fehlgeschlagen (201)",
       "Relay meldet Fehler 201", "Relay meldet Fehler 201", "Relay meldet Fehler 201"},
      {"reply 401 {}", "nicht angemeldet", "Benutzername oder Passwort stimmt nicht", "nicht angemeldet",
       "nicht angemeldet", "Relay meldet Fehler 401"},
      {"reply 429 {}", "Konto meldet Fehler 429", "Zu viele Versuche - bitte kurz warten",
       "Relay meldet Fehler 429", "Relay meldet Fehler 429", "Relay meldet Fehler 429"},
      {"reply 200 {\"error\":\"gesperrt\"}", "gesperrt", "gesperrt", "gesperrt", "gesperrt", ""},
      {"reply 200 {\"devices\":[{\"name\":\"ohne id\"}]}", "Antwort unverstaendlich: *",
       "Anmeldung fehlgeschlagen (200)", "Relay meldet Fehler 200", "", ""},
      {"reply 200 {\"devices\":[]} x", "Antwort unverstaendlich: *", "Anmeldung fehlgeschlagen (200)",
       "Relay meldet Fehler 200", "Antwort unverstaendlich: *", ""},
  };
  auto expect_text = [&tok](const Status& got, const std::string& want, const char* what) {
    if (want.empty()) {
      EXPECT_TRUE(got) << what << ": " << got.error();
      return;
    }
    ASSERT_FALSE(got) << what;
    if (want.ends_with('*'))
      EXPECT_TRUE(got.error().starts_with(want.substr(0, want.size() - 1))) << what << ": " << got.error();
    else
      EXPECT_EQ(got.error(), want) << what;
    EXPECT_EQ(got.error().find(tok), std::string::npos) << what;
  };
  auto status = [](const auto& r) -> Status {
    if (r) return {};
    return fail(r.error());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fault(c.mode);
    auto start = std::chrono::steady_clock::now();
    auto synced = sync_devices(url, tok, partners_to_sync_devices(book.entries), quick);
    expect_text(status(synced), c.sync, "sync");
    expect_text(status(login(url, "ann", "geheim 1", quick)), c.login, "login");
    expect_text(status(create_setup_link(url, tok, "p", "", 1, quick)), c.create, "create");
    expect_text(status(setup_inbox(url, tok, quick)), c.inbox, "inbox");
    expect_text(status(claim_setup_code(url, "code12", "123456789", "PC", quick)), c.claim, "claim");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(test::read_file(session_file()), session_before);
    EXPECT_EQ(test::read_file(config_dir() / "partners.json"), book_before);
  }
  fault("");
}

TEST_F(AccountServices, UnreachableServiceAndAnEmptyBook) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  auto empty = sync_devices(url, token(), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->devices.empty());
  EXPECT_EQ(empty->username, "ann");

  std::string gone = "ws://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/qx/ws";
  auto r = sync_devices(gone, token(), {}, quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("nicht erreichbar: ")) << r.error();
}

// The window's sync: at once, then 120 s after each start on the window's
// clock; expiry signs out, a failure changes nothing stored.
TEST_F(AccountServices, WindowSyncFollowsItsClockAndTakesEachOutcome) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  b.use();
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  Book book_b = load_partners();
  set_partner_name(book_b, "444444444", "Von B");
  sync(b);
  a.use();

  ManualClock clock;
  DeviceSync sync{.session = load_session()};
  sync.limits = quick;
  Book book = load_partners();
  auto finish = [&] {
    EXPECT_TRUE(test::wait_until([&] { return !sync.busy->load(); }, 10s));
    return device_sync_tick(sync, url, book, clock.now());
  };
  EXPECT_EQ(device_sync_tick(sync, url, book, clock.now()), std::nullopt);  // started
  EXPECT_EQ(finish(), "Geräteliste aktualisiert.");
  EXPECT_EQ(find_partner(load_partners().entries, "444444444")->name, "Von B");
  EXPECT_NE(load_session()->synced, 0u);

  // No second start before 120 s.
  clock.advance(119s);
  EXPECT_FALSE(device_sync_tick(sync, url, book, clock.now()));
  EXPECT_FALSE(sync.busy->load());
  clock.advance(1s);
  (void)device_sync_tick(sync, url, book, clock.now());
  EXPECT_TRUE(sync.worker.joinable());
  EXPECT_EQ(finish(), "Alles auf dem neuesten Stand.");

  // A failure: its text, nothing stored changes.
  const std::string session_before = test::read_file(session_file());
  const std::string book_before = test::read_file(config_dir() / "partners.json");
  fault("500");
  clock.advance(120s);
  (void)device_sync_tick(sync, url, book, clock.now());
  EXPECT_EQ(finish(), "Konto meldet Fehler 500");
  EXPECT_EQ(test::read_file(session_file()), session_before);
  EXPECT_EQ(test::read_file(config_dir() / "partners.json"), book_before);

  // The account no longer knows the token: signed out, the book stays.
  fault("reply 401 {}");
  clock.advance(120s);
  (void)device_sync_tick(sync, url, book, clock.now());
  EXPECT_EQ(finish(), "Anmeldung abgelaufen – bitte neu anmelden.");
  EXPECT_FALSE(sync.session);
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(test::read_file(config_dir() / "partners.json"), book_before);
  clock.advance(120s);
  EXPECT_FALSE(device_sync_tick(sync, url, book, clock.now()));
  EXPECT_FALSE(sync.busy->load());  // nobody signed in: no sync
  fault("");
}

// A partners.json that cannot be read holds entries that may come back: the
// window's sync waits for it instead of saving the account's list over it,
// and starting over keeps it aside.
TEST_F(AccountServices, UnreadableBookIsNeverReplacedBySync) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  b.use();
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  Book from_b = load_partners();
  set_partner_name(from_b, "444444444", "Von B");
  sync(b);

  const auto oversized = [](const fs::path& file) {
    test::write_file(file, R"({"version":1,"entries":[{"id":"123456789","name":"nur hier"}]})");
    fs::resize_file(file, (std::size_t{64} << 20) + 1);  // sparse: over the read cap
  };
  const auto fifo = [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {{"over the read cap", oversized}, {"no regular file", fifo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install fresh;
    fresh.use();
    ASSERT_TRUE(login(url, "ann", "geheim 1"));
    const fs::path file = config_dir() / "partners.json";
    c.make(file);
    const auto before = fs::status(file).type() == fs::file_type::regular ? test::read_file(file) : "";

    ManualClock clock;
    DeviceSync sync{.session = load_session()};
    sync.limits = quick;
    Book book = load_partners();
    auto said = device_sync_tick(sync, url, book, clock.now());
    ASSERT_TRUE(said);
    EXPECT_TRUE(said->starts_with("partners.json nicht lesbar (")) << *said;
    EXPECT_TRUE(said->ends_with("Abgleich wartet, bis die Datei lesbar ist.")) << *said;
    EXPECT_FALSE(sync.worker.joinable());  // nothing started
    EXPECT_TRUE(sync.book_unreadable);
    // An edit meanwhile is not saved over it either.
    set_partner_name(book, "555555555", "lokal");
    clock.advance(kDeviceSyncEvery * 2);
    EXPECT_FALSE(device_sync_tick(sync, url, book, clock.now()));
    EXPECT_FALSE(sync.worker.joinable());
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(file), before);
    }

    // Starting over: the file is kept aside as it was, the sync runs.
    auto aside = set_unreadable_partners_aside(book);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(*aside, "partners.unlesbar.json");
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(config_dir() / *aside), before);
    }
    sync.book_unreadable.reset();
    (void)device_sync_tick(sync, url, book, clock.now());
    EXPECT_TRUE(test::wait_until([&] { return !sync.busy->load(); }, 60s));
    EXPECT_EQ(device_sync_tick(sync, url, book, clock.now()), "Geräteliste aktualisiert.");
    EXPECT_EQ(find_partner(load_partners().entries, "444444444")->name, "Von B");
  }
}

// Once the file reads again, the sync takes what it holds before syncing.
TEST_F(AccountServices, BookThatReadsAgainIsLoadedBeforeTheSync) {
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  Book kept = load_partners();
  set_partner_name(kept, "123456789", "nur hier");
  const fs::path file = config_dir() / "partners.json";
  const fs::path away = config_dir() / "elsewhere.json";
  fs::rename(file, away);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);  // a folder in its place: unreadable

  ManualClock clock;
  DeviceSync sync{.session = load_session()};
  sync.limits = quick;
  Book book;  // what the window had: nothing
  ASSERT_TRUE(device_sync_tick(sync, url, book, clock.now()));
  fs::remove(file);
  fs::rename(away, file);
  clock.advance(kBookRecheckEvery);
  (void)device_sync_tick(sync, url, book, clock.now());
  EXPECT_FALSE(sync.book_unreadable);
  ASSERT_TRUE(find_partner(book.entries, "123456789"));
  EXPECT_TRUE(test::wait_until([&] { return !sync.busy->load(); }, 60s));
  (void)device_sync_tick(sync, url, book, clock.now());
  EXPECT_EQ(find_partner(load_partners().entries, "123456789")->name, "nur hier");
}

// The program's --synctest as the real process.
TEST_F(AccountServices, SyncTestReportsTheRoundTripAndChangesNothing) {
  test::write_file(a.config.path() / "noupdate", "1");
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child program(argv, {{"QX_RELAY", url},
                               {"QX_ALLOW_INSECURE_RELAY", "1"},
                               {"HOME", a.home.str()},
                               {"QX_CONFIG", a.config.str()}});
    EXPECT_EQ(program.wait_exit(30s), 0);
    return program.output();
  };
  EXPECT_EQ(run({"--synctest"}), "SYNCTEST: kein Token - erst anmelden\n");

  Book book = load_partners();
  for (int i = 0; i < 25; ++i)
    set_partner_name(book, std::to_string(100000000 + i), i == 3 ? "" : "PC " + std::to_string(i));
  ASSERT_TRUE(delete_partner(book, "100000001"));
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  const std::string session_before = test::read_file(session_file());
  const std::string book_before = test::read_file(config_dir() / "partners.json");

  std::string out = run({"--synctest", "--headless"});
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 22u) << out;
  EXPECT_EQ(lines[0], "SYNCTEST: 25 Geraete gehen hoch");
  EXPECT_EQ(lines[1], "SYNCTEST OK: Konto ann, Stand 1, 25 Geraete zurueck");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("  100000000 PC 0 [0-9]+")));
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("  100000001 PC 1 [0-9]+ \\(entfernt\\)")));
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("  100000003 - [0-9]+")));
  EXPECT_EQ(test::read_file(session_file()), session_before);
  EXPECT_EQ(test::read_file(config_dir() / "partners.json"), book_before);

  EXPECT_EQ(run({"--synctest", "x"}), "SYNCTEST: 25 Geraete gehen hoch\nSYNCTEST FEHLER: nicht angemeldet\n");
}

}  // namespace
}  // namespace ze
