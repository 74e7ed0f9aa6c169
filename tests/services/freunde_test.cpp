// Friends records, targets, reply reading, the store's sync and the local
// halves of the actions, against a scripted service in place of the relay.
#include "services/freunde.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- targets and texts -------------------------------------------------------------------

TEST(FriendTarget, NormalisesAcceptsAndShowsTargets) {
  // One row drives every check: typed goes through all three functions, while target is both the
  // expected result and the input of the second pass.
  struct Case {
    std::string typed, target;
    bool acceptable;
    std::string shown;
  };
  // A target comes in three shapes. Digits lose spaces and dashes, a name after @ is lower-cased
  // and keeps its dot, and a key after k: keeps its case but loses the dot. Normalising and
  // accepting are separate: 12345678 comes back unchanged, yet its 8 digits are too few and 11 are
  // too many, while 9 and 10 pass. K:abc gives nothing because the prefix is matched by case.
  const Case cases[] = {
      {"  497 628 420 ", "497628420", true, "497 628 420"},
      {"497-628-420", "497628420", true, "497 628 420"},
      {"497628420", "497628420", true, "497 628 420"},
      {"1234567890", "1234567890", true, "1 234 567 890"},
      {"12345678", "12345678", false, "12345678"},
      {"12345678901", "12345678901", false, "12345678901"},
      {"@Sonne", "@sonne", true, "@sonne"},
      {"@ Sonnen.Blume", "@sonnen.blume", true, "@sonnen.blume"},
      {"@x", "@x", true, "@x"},
      {"@", "", false, ""},
      {"@äöü", "", false, ""},
      {"@!!", "", false, ""},
      {"k:Ab_1 x", "k:Ab_1x", true, "dieser Kontakt"},
      {"k:a.b", "k:ab", true, "dieser Kontakt"},
      {"K:abc", "", false, ""},
      {"k:", "", false, ""},
      {"\u00a0 123456789 \u3000", "123456789", true, "123 456 789"},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(friend_target(c.typed), c.target);
    // Targets may be normalised again at any later point, so a second pass must not change what
    // the first one produced.
    EXPECT_EQ(friend_target(c.target), c.target) << "a target stays as it is";
    EXPECT_EQ(is_friend_target(c.typed), c.acceptable);
    EXPECT_EQ(target_display_name(c.typed), c.shown);
  }
}

// The texts are compared in full because these strings are what the user reads; a changed word
// fails here.
TEST(FriendTarget, ErrorTextsAreTheUsersWords) {
  const std::pair<FreundFehlerArt, std::string> cases[] = {
      {FreundFehlerArt::EigeneId, "Das ist die eigene Quorlantix-ID"},
      {FreundFehlerArt::SchonBefreundet, "Ihr seid schon befreundet"},
      {FreundFehlerArt::AnfrageLaeuft, "Die Anfrage laeuft schon"},
      {FreundFehlerArt::KeineAnfrage, "Von dieser ID liegt keine Anfrage vor"},
      {FreundFehlerArt::NichtInListe, "Diese ID steht nicht in der Freundesliste"},
      {FreundFehlerArt::AufBlockliste, "Diese ID steht auf der Blockliste"},
      {FreundFehlerArt::Ungueltig, "Das ist keine gueltige Quorlantix-ID oder kein @Name"},
      {FreundFehlerArt::NamenBrauchenKonto, "Fuer @Namen bitte zuerst mit dem Bramsol-Konto anmelden"},
  };
  for (const auto& [art, text] : cases) EXPECT_EQ(fehler_text({art}), text);
  // The Relay kind has no fixed sentence and hands back the text stored beside it, so the
  // service's own wording reaches the user.
  EXPECT_EQ(fehler_text({FreundFehlerArt::Relay, "Nicht gefunden"}), "Nicht gefunden");
}

TEST(FriendTarget, KeysMatchByTheirKind) {
  struct Case {
    std::string key, qxid, person, handle;
    bool matches;
  };
  // The prefix picks the one field that is compared, so k:abc does not match a qxid that happens
  // to read k:abc. Nothing is normalised here apart from the case of a handle: 123 456 789 fails
  // against 123456789, so a typed ID has to go through friend_target first. A bare @ or k: must
  // not match, or it would hit every record whose handle or person is empty.
  const Case cases[] = {
      {"", "", "", "", false},
      {"123456789", "123456789", "", "", true},
      {"123 456 789", "123456789", "", "", false},
      {"@SONNE", "", "", "sonne", true},
      {"@sonn", "", "", "sonne", false},
      {"@", "", "", "", false},
      {"k:Abc", "", "Abc", "", true},
      {"k:abc", "", "Abc", "", false},
      {"k:", "", "", "", false},
      {"k:abc", "k:abc", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_matches(c.key, c.qxid, c.person, c.handle), c.matches);
  }
  // The key takes the first field that is set, in the order qxid, person, handle. A record with
  // none of them gets an empty key, which key_matches refuses.
  EXPECT_EQ(friend_key("", "p1", "h1"), "k:p1");
  EXPECT_EQ(friend_key("", "", "h1"), "@h1");
  EXPECT_EQ(friend_key("9", "p", "h"), "9");
  EXPECT_EQ(friend_key("", "", ""), "");
}

TEST(FriendTarget, ShownNamesPreferTheBook) {
  // A name made only of spaces counts as no name. This friend then shows its handle, and the next
  // one, which has no handle either, shows its grouped ID.
  Freund blank{.qxid = "111222333", .name = "   ", .handle = "sonne", .geraete = {{.qxid = "444555666"}}};
  Freund bare{.qxid = "777888999", .name = " "};
  Freund padded{.qxid = "123123123", .name = " Ida "};
  EXPECT_EQ(friend_display_name(blank), "@sonne");
  EXPECT_EQ(friend_display_name(bare), "777 888 999");
  // Trimming only decides whether there is a name at all; the name itself is returned with its
  // spaces.
  EXPECT_EQ(friend_display_name(padded), " Ida ");
  EXPECT_EQ(friend_display_name(Freund{}), "");

  Buch book;
  book.freunde = {blank, bare, padded};
  // A person with only an open request is in anfragen and not in freunde, so the lookup has to
  // search both lists.
  book.anfragen = {Anfrage{.qxid = "500600700", .name = "Oma", .richtung = Richtung::ausgehend}};
  EXPECT_EQ(contact_display_name(book, "444-555-666"), "@sonne") << "found by a device";
  EXPECT_EQ(contact_display_name(book, "500600700"), "Oma");
  // Someone the book does not know is shown as the normalised target, grouped for a number and
  // lower-cased for a name.
  EXPECT_EQ(contact_display_name(book, "987654321"), "987 654 321");
  EXPECT_EQ(contact_display_name(book, "@Nobody"), "@nobody");
  ASSERT_TRUE(find_friend(book.freunde, "@SONNE"));
  EXPECT_EQ(find_friend(book.freunde, "@SONNE")->qxid, "111222333");
  // The friends without a handle or person would be the first to match if an empty key were
  // allowed through.
  EXPECT_FALSE(find_friend(book.freunde, ""));
}

// ---- records ------------------------------------------------------------------------------

TEST(FriendsRecords, ReadsLenientlyButRefusesBrokenEntries) {
  // error is looked for as a part of the message, so the reader may add a position or other detail
  // around it.
  struct Case {
    std::string text;
    std::string error;  // empty: readable
  };
  // Unknown keys are skipped and absent lists are fine, but one bad entry refuses the whole text.
  // A record may also be an array in field order: a friend with 9 values is read, one with 10 is
  // refused, and a request with 3 lacks its direction. von_qxid is a second name for qxid, so
  // giving both counts as a duplicate. 4294967296 is 2^32, one more than a 32-bit version can
  // hold, and 1.0 is not taken as a whole number.
  const Case cases[] = {
      {"{}", ""},
      {"{}\n\n \t", ""},
      {R"({"zusatz": {"a": [1, {"b": null}]}, "freunde": [{"qxid": "1", "neu": [[]]}]})", ""},
      {R"({"anfragen": [{"von_qxid": "5", "richtung": "ausgehend"}]})", ""},
      {R"({"anfragen": [{"qxid": "5", "richtung": {"eingehend": null}}]})", ""},
      {R"({"freunde": [["1", "Ida", 3, true, 4, "", "", [["9"]], "q"]]})", ""},
      {R"({"anfragen": [["1", "", 0, "eingehend"]]})", ""},
      {"", "EOF"},
      {"{} x", "trailing"},
      {R"({"version": 1, "version": 2})", "duplicate field `version`"},
      {R"({"freunde": [{"name": "Ida"}]})", "missing field `qxid`"},
      {R"({"anfragen": [{"qxid": "5"}]})", "missing field `richtung`"},
      {R"({"anfragen": [{"qxid": "5", "richtung": "Eingehend"}]})", "unknown variant `Eingehend`"},
      {R"({"anfragen": [{"qxid": "5", "richtung": 1}]})", "expected string or map"},
      {R"({"anfragen": [{"qxid": "5", "von_qxid": "6", "richtung": "eingehend"}]})",
       "duplicate field `qxid`"},
      {R"({"freunde": [{"qxid": "1", "gesehen": -1}]})", "invalid value"},
      {R"({"freunde": [{"qxid": "1", "gesehen": 1.0}]})", "invalid type"},
      {R"({"freunde": [{"qxid": "1", "gesehen": null}]})", "invalid type: null"},
      {R"({"freunde": [{"qxid": "1", "name": null}]})", "invalid type: null"},
      {R"({"version": 4294967296})", "invalid value"},
      {R"({"freunde": {}})", "expected a sequence"},
      {R"({"anfragen": [["1", "", 0]]})", "invalid length 3"},
      {R"({"freunde": [["1", "", 0, false, 0, "", "", [], "", "zuviel"]]})", "invalid length 10"},
      {R"({"freunde": [5]})", "expected struct Freund"},
      {"[" + std::string(200, '[') + std::string(200, ']') + "]", "recursion limit"},
  };
  for (const auto& c : cases) {
    // The nesting case is 402 characters long, so the trace shows only its beginning.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto book = read_friends_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(book) << book.error();
    } else {
      // This has to stop the test on failure, since error() may only be asked of a result that
      // holds no book.
      ASSERT_FALSE(book);
      EXPECT_NE(book.error().find(c.error), std::string::npos) << book.error();
    }
  }
  // The table only shows that the second name is readable; this checks that its value really lands
  // in qxid.
  auto alias = read_friends_file(R"({"anfragen": [{"von_qxid": "5", "richtung": "ausgehend"}]})");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->anfragen.at(0).qxid, "5");
  EXPECT_EQ(alias->anfragen.at(0).richtung, Richtung::ausgehend);
}

TEST(FriendsRecords, WritesEveryFieldInOrderAndReadsItBack) {
  // An empty book still writes all seven keys, with zeros, empty strings and empty lists. The text
  // is compared exactly, so key order, the two-space indent and the missing final newline are part
  // of the format.
  EXPECT_EQ(friends_file_json(Buch{}),
            "{\n  \"version\": 0,\n  \"freunde\": [],\n  \"anfragen\": [],\n  \"blockiert\": [],\n"
            "  \"qxid\": \"\",\n  \"konto\": \"\",\n  \"stand\": 0\n}");
  // The values are picked to break a careless writer: the name holds a quote, a slash, a
  // backslash, a control byte and a two-byte letter, and gesehen is too large for 32 bits.
  Buch book;
  book.version = 1;
  book.freunde = {Freund{.qxid = "111222333",
                         .name = "Ida \"/\\ \x01 \xc3\xa4",
                         .seit = 5,
                         .online = true,
                         .gesehen = 1700000000123,
                         .person = "p",
                         .handle = "h",
                         .geraete = {{"444555666", "Laptop", true, 9}},
                         .quelle = "q"}};
  book.anfragen = {Anfrage{.qxid = "9", .wann = 3, .richtung = Richtung::ausgehend, .nachricht = "hi"}};
  book.blockiert = {Blockiert{.qxid = "8", .seit = 2, .name = "X"}};
  book.qxid = "123456789";
  book.konto = "ida";
  book.stand = 77;
  const std::string text = friends_file_json(book);
  EXPECT_NE(text.find(R"("name": "Ida \"/\\ \u0001 ä")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("richtung": "ausgehend")"), std::string::npos);
  auto back = read_friends_file(text);
  ASSERT_TRUE(back) << back.error();
  // Comparing whole books means that a field which is written but not read back, or the reverse,
  // fails here.
  EXPECT_EQ(*back, book);
  // Keys read in another order are written back in field order.
  auto shuffled = read_friends_file(R"({"stand": 1, "version": 1})");
  // The reader accepts keys in any order, but the writer goes by the fields, so the same book
  // gives the same bytes whatever order it was read from.
  ASSERT_TRUE(shuffled);
  EXPECT_TRUE(friends_file_json(*shuffled).starts_with("{\n  \"version\": 1,\n  \"freunde\""));
}

// ---- replies ------------------------------------------------------------------------------

TEST(FriendsReplies, StatusesAndBodiesGiveOneOutcome) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: the reply is taken
  };
  // Only status 200 can succeed, and only with a JSON object that has neither ok set to false nor
  // an error text. An error text from the body normally replaces the general sentence, as 202
  // shows with and without one. 401 is the exception and keeps its fixed sentence over the body's.
  // For other statuses an empty body is no parsing error: 404 with nothing in it still gives Nicht
  // gefunden.
  const Case cases[] = {
      {200, R"({"ok": true, "freunde": []})", ""},
      {200, "{}", ""},
      {200, "<html>kein json", "Antwort unverstaendlich: "},
      {200, "", "Antwort unverstaendlich: "},
      {200, "[]", "Antwort unverstaendlich: "},
      {200, R"({"ok": false})", "Relay meldet Fehler 200"},
      {200, R"({"ok": false, "error": "Geraet gesperrt"})", "Geraet gesperrt"},
      {200, R"({"freunde": [], "error": "kaputt"})", "kaputt"},
      {401, R"({"error": "anders"})", "Dieses Geraet kennt der Relay noch nicht"},
      {403, "", "Anfrage nicht moeglich"},
      {404, "", "Nicht gefunden"},
      {409, "", "Geht nicht - das laeuft schon"},
      {429, "", "Zu viele Anfragen - bitte kurz warten"},
      {500, "", "Relay meldet Fehler 500"},
      {202, R"({"error": "spaeter"})", "spaeter"},
      {202, "", "Relay meldet Fehler 202"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto reply = friends_reply(c.status, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << reply.error();
    } else {
      ASSERT_FALSE(reply);
      // Only the start is compared because the text for an unreadable body goes on with the
      // parser's own message.
      EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
  }
}

TEST(FriendsReplies, StatusReplyNeedsItsFriendsList) {
  // Chains both stages: friends_reply judges the status and the outer object, then
  // read_stand_reply turns the lists into records. A body can pass the first and fail the second,
  // as the empty object does.
  auto read = [](std::string_view body) -> Result<Stand> {
    auto reply = friends_reply(200, body);
    if (!reply) return fail(reply.error());
    return read_stand_reply(*reply);
  };
  EXPECT_FALSE(read("{}")) << "an empty object would wipe every friend";
  auto bad = read(R"({"freunde": [{"name": "x"}]})");
  ASSERT_FALSE(bad);
  // A record error gets the same opening words as a body that is not JSON, so the user sees one
  // kind of message for both stages.
  EXPECT_EQ(bad.error(), "Antwort unverstaendlich: missing field `qxid`");
  // Only freunde is required. ausgehend, blockiert, qxid and konto are absent here and the reply
  // is still taken.
  auto good = read(R"({"ok": true, "freunde": [], "eingehend": [{"qxid": "1", "richtung": "eingehend"}]})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->eingehend.size(), 1u);
}

TEST(FriendsReplies, AuthBodyListsKeysInOrderAndTokenOnlyWhenSet) {
  // An empty token leaves the key out altogether instead of sending an empty string.
  auto body = friends_auth_body("s3cret", "", "Laptop");
  EXPECT_FALSE(body.contains("token"));
  body["an"] = "123456789";
  body["nachricht"] = "";
  // Keys come out sorted whatever order they were added in: an and nachricht were added last, yet
  // stand first. An empty nachricht is still sent.
  EXPECT_EQ(body.dump(), R"({"an":"123456789","nachricht":"","name":"Laptop","secret":"s3cret"})");
  EXPECT_EQ(friends_auth_body("s", "t", "n").dump(), R"({"name":"n","secret":"s","token":"t"})");
}

// ---- the status reply becomes the book --------------------------------------------------------

TEST(FriendsBook, StatusReplyIsNormalisedAndCut) {
  // The reply is deliberately untidy: too many entries, IDs with dashes, entries without digits,
  // and directions that contradict the list they are in.
  Stand s;
  s.qxid = "123-456-789";
  s.konto = "ida";
  for (int i = 0; i < 600; ++i) s.freunde.push_back(Freund{.qxid = std::to_string(100000000 + i)});
  s.freunde[0].qxid = "123-456-789";
  s.freunde[0].geraete = {{.qxid = "abc"}, {.qxid = "9-9"}};
  s.freunde[1] = Freund{.qxid = "---"};
  // A friend without an ID is still reachable by handle and stays, unlike the one before it, whose
  // dashes leave no key at all.
  s.freunde[2] = Freund{.qxid = "", .handle = "sonne"};
  for (int i = 0; i < 150; ++i)
    s.eingehend.push_back(Anfrage{.qxid = std::to_string(i + 1), .richtung = Richtung::ausgehend});
  for (int i = 0; i < 100; ++i)
    s.ausgehend.push_back(Anfrage{.qxid = std::to_string(1000 + i), .richtung = Richtung::eingehend});
  s.blockiert = {Blockiert{.qxid = "x"}, Blockiert{.qxid = "7"}};

  const Buch b = book_from_stand(s, 42);
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.stand, 42u);
  EXPECT_EQ(b.qxid, "123456789");
  EXPECT_EQ(b.konto, "ida");
  // Of 600 friends the keyless one goes first and the remaining 599 are then cut to 500, so later
  // entries move up to fill its place.
  ASSERT_EQ(b.freunde.size(), 500u);
  EXPECT_EQ(b.freunde[0].qxid, "123456789");
  ASSERT_EQ(b.freunde[0].geraete.size(), 1u) << "a device without digits goes";
  EXPECT_EQ(b.freunde[0].geraete[0].qxid, "99");
  EXPECT_EQ(b.freunde[1].handle, "sonne") << "the keyless friend went";
  // Incoming requests come first and the cut takes the end: 150 incoming leave room for 50 of the
  // 100 outgoing, so the last index, 199, holds 1000 + 49.
  ASSERT_EQ(b.anfragen.size(), 200u);
  EXPECT_EQ(b.anfragen[149].richtung, Richtung::eingehend) << "the list decides the direction";
  EXPECT_EQ(b.anfragen[150].qxid, "1000");
  EXPECT_EQ(b.anfragen[150].richtung, Richtung::ausgehend);
  EXPECT_EQ(b.anfragen[199].qxid, "1049");
  // Entry x has no digits and goes, while 7 stays: what counts here is having digits, not the
  // length that is_friend_target asks for.
  ASSERT_EQ(b.blockiert.size(), 1u);

  // Own ID, time of the sync and version are left out of the comparison. The time changes with
  // later syncs, so counting it would turn an otherwise equal reply into a difference; the account
  // name does count.
  Buch other = b;
  other.qxid = "999";
  other.stand = 1;
  other.version = 0;
  EXPECT_FALSE(books_differ(b, other));
  other.konto = "";
  EXPECT_TRUE(books_differ(b, other));
}

TEST(FriendsBook, OnlineFirstThenByLowerCaseName) {
  // Online friends 4 and 2 come first, as apfel sorts before aprikose. Among the rest Birne and
  // birne are equal once lower-cased and keep their input order, 1 before 5. Äpfel goes last
  // because its first letter lies outside ASCII and sorts after b.
  const auto sorted = sorted_friends(std::vector<Freund>{{.qxid = "1", .name = "Birne"},
                                                         {.qxid = "2", .name = "aprikose", .online = true},
                                                         {.qxid = "3", .name = "Äpfel"},
                                                         {.qxid = "4", .name = "Apfel", .online = true},
                                                         {.qxid = "5", .name = "birne"}});
  std::vector<std::string> ids;
  for (const auto& f : sorted) ids.push_back(f.qxid);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "2", "1", "5", "3"}));
}

TEST(FriendsNotices, QueueKeepsTheNewest21) {
  NoticeQueue q;
  // Of 30 notices numbered 0 to 29 the oldest are pushed out, which leaves 9 to 29, 21 in all and
  // still in order.
  for (int i = 0; i < 30; ++i) push_notice(q, {FriendsNotice::Kind::Sent, std::to_string(i)});
  auto taken = take_notices(q);
  ASSERT_EQ(taken.size(), kMaxNotices);
  EXPECT_EQ(taken.front().text, "9");
  EXPECT_EQ(taken.back().text, "29");
  // Taking empties the queue, which the later tests rely on to count only what came after their
  // last take.
  EXPECT_TRUE(take_notices(q).empty());
}

// ---- the store against a scripted service ------------------------------------------------------

// Stands in for the relay: records each operation and answers from a script.
struct FakeService {
  struct Call {
    std::string op;
    FriendsBody body;
  };
  // Guards the call list and the script, since an action's request can run on another thread than
  // the test.
  std::mutex mutex;
  std::vector<Call> calls;
  std::string stand_body = R"({"ok": true, "freunde": []})";
  std::string action_body = R"({"ok": true})";
  // status and action_body have no locked setter, so the tests set them before they start the
  // request that will read them.
  std::uint16_t status = 200;

  FriendsTransport transport() {
    // The function keeps a pointer to this service, so the service must outlive every state that
    // was given the transport.
    return [this](const std::string&, std::string_view op, const FriendsBody& body) -> Result<JsonValue> {
      std::lock_guard lock(mutex);
      calls.push_back({std::string(op), body});
      // Each answer goes through the real friends_reply, so a scripted status or broken body fails
      // as a genuine one would. Operation stand has its own body; all others share action_body.
      return friends_reply(status, op == "stand" ? stand_body : action_body);
    };
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    // Swapping in an empty list makes each take cover only the calls since the one before.
    return std::exchange(calls, {});
  }
  void answer_stand(std::string body) {
    std::lock_guard lock(mutex);
    stand_body = std::move(body);
  }
};

// Holds everything a state points to. The tests create their state after these members, so it is
// gone before they are.
struct StoreFixture : ::testing::Test {
  test::TempDir dir;
  FakeService service;
  ManualClock clock;
  // The wall clock gives the times written into records; the other clock paces the loop. Both
  // stand still until a test moves them, so recorded times can be compared exactly.
  ManualWallClock wall{1'700'000'000};
  std::mutex token_mutex;
  std::string token;

  FriendsSetup setup() {
    FriendsSetup s;
    s.relay_url = "wss://relay.invalid/qx/ws";
    s.secret = std::string(64, 'a');
    s.device_name = "Werkbank";
    s.folder = dir.path();
    s.clock = &clock;
    s.wall = &wall;
    s.post = service.transport();
    // The token is passed as a function and not as a value, so a sign-in or sign-out after setup
    // can still be noticed. It locks because the loop may ask while the test is changing the
    // token.
    s.token = [this] {
      std::lock_guard lock(token_mutex);
      return token;
    };
    return s;
  }
  void set_token(std::string t) {
    std::lock_guard lock(token_mutex);
    token = std::move(t);
  }
  fs::path file() const { return dir.path() / "freunde.json"; }
};

TEST_F(StoreFixture, UnreadableReplyLeavesBookAndFileAlone) {
  // The state is built directly instead of through start_friends, so syncs happen only where the
  // test calls friends_sync.
  FriendsState state(setup());
  service.answer_stand(
      R"({"ok": true, "qxid": "111 222 333", "freunde": [{"qxid": "444555666", "name": "Ida"}],
          "eingehend": [{"qxid": "777888999", "richtung": "eingehend"}]})");
  friends_sync(state);
  ASSERT_TRUE(state.reached);
  ASSERT_EQ(book_copy(state).freunde.size(), 1u);
  const std::string saved = test::read_file(file());
  const Buch before = book_copy(state);
  // Removes the notice of the successful sync; otherwise the first round below would find two.
  take_notices(*state.notices);

  // Each body fails at a different stage: not JSON, not an object, no friends list, a reported
  // error, or a bad record. In the seventh the friends are fine and only the request lacks its
  // direction, yet nothing from the reply may be used.
  const std::string broken[] = {
      "<html>kein json",
      "",
      "{}",
      "[]",
      R"({"ok": false, "freunde": []})",
      R"({"freunde": [], "error": "Wartung"})",
      R"({"freunde": [{"qxid": "1"}], "eingehend": [{"qxid": "2"}]})",
      R"({"freunde": [{"qxid": null}]})",
  };
  for (const auto& body : broken) {
    SCOPED_TRACE(body);
    service.answer_stand(body);
    // Set again in every round, because a value left false by the previous round would hide a sync
    // that does not clear it.
    state.reached = true;
    friends_sync(state);
    EXPECT_FALSE(state.reached);
    EXPECT_EQ(book_copy(state), before);
    EXPECT_EQ(test::read_file(file()), saved);
    auto notices = take_notices(*state.notices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, FriendsNotice::Kind::Failed);
    EXPECT_FALSE(notices[0].text.empty());
  }
  // The wall clock was not moved in this test, so the time of the last sync is still the
  // 1,700,000,000 it started with.
  EXPECT_EQ(state.last_sync, wall.unix_seconds());
}

TEST_F(StoreFixture, SyncWritesOnlyChangesAndKeepsTheBackup) {
  FriendsState state(setup());
  service.answer_stand(R"({"ok": true, "qxid": "1", "freunde": [{"qxid": "444555666"}]})");
  friends_sync(state);
  // These exact bytes are needed again below, both as the file to be replaced and as the expected
  // backup.
  const std::string first = test::read_file(file());
  auto notices = take_notices(*state.notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (FriendsNotice{FriendsNotice::Kind::Synced, "", 1, 0}));

  // Only the own ID differs: the book takes it, the file stays.
  fs::remove(file());
  // With the file deleted beforehand, any save would bring it back, so its absence shows that
  // nothing was written.
  service.answer_stand(R"({"ok": true, "qxid": "2", "freunde": [{"qxid": "444555666"}]})");
  // Moves the wall clock so that the new time in the book can be told apart from that of the first
  // sync.
  wall.advance(30);
  friends_sync(state);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(book_copy(state).qxid, "2");
  EXPECT_EQ(book_copy(state).stand, wall.unix_seconds());

  // An empty list is a change: written, the previous file kept aside.
  test::write_file(file(), first);
  // An empty list is a valid answer and has to clear the friends, unlike a reply without the list,
  // which changes nothing.
  service.answer_stand(R"({"ok": true, "freunde": []})");
  friends_sync(state);
  EXPECT_EQ(test::read_file(dir.path() / "freunde.bak.json"), first);
  auto now = read_friends_file(test::read_file(file()));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->freunde.empty());
  EXPECT_EQ(now->version, 1u);
}

TEST_F(StoreFixture, LoadFallsBackToTheBackup) {
  Buch b;
  b.freunde = {Freund{.qxid = "123456789", .name = "Ida"}};
  // The main file exists but cannot be read, so the fallback must depend on reading it and not
  // just on finding it.
  test::write_file(dir.path() / "freunde.json", "{kaputt");
  test::write_file(dir.path() / "freunde.bak.json", friends_file_json(b));
  EXPECT_EQ(load_friends(dir.path()), b);
  // A broken file never becomes the backup.
  save_friends(dir.path(), Buch{});
  EXPECT_EQ(load_friends(dir.path()), Buch{});
  // Copying the broken file aside on save would overwrite the last good copy, so the backup must
  // still hold Ida.
  EXPECT_EQ(test::read_file(dir.path() / "freunde.bak.json"), friends_file_json(b));
  fs::remove(dir.path() / "freunde.json");
  fs::remove(dir.path() / "freunde.bak.json");
  // With neither file present, as on a first start, loading gives an empty book and not an error.
  EXPECT_EQ(load_friends(dir.path()), Buch{});
}

TEST_F(StoreFixture, LoopSyncsAtOnceThenEvery20sAndOnRequest) {
  auto state = start_friends(setup());
  // Waits until more than the given number of syncs are done, or the time runs out, and returns
  // the count. The first sync needs no movement of the clock.
  ASSERT_GE(friends_syncs_after(*state, 0, 10s), 1u);
  ASSERT_EQ(service.taken().size(), 1u);

  clock.advance(19s);
  // The loop waits on a clock that moves only by hand, so it has to be woken to look at it again.
  // A nudge alone does not cause a sync, as the count of 1 after 19 seconds shows.
  friends_nudge(*state);
  EXPECT_EQ(friends_syncs_after(*state, 1, 50ms), 1u) << "not yet";
  clock.advance(1s);
  friends_nudge(*state);
  ASSERT_EQ(friends_syncs_after(*state, 1, 10s), 2u);

  // A request does not wait for the interval: the clock has not moved since the second sync.
  request_sync(*state->wake);
  ASSERT_EQ(friends_syncs_after(*state, 2, 10s), 3u);
  auto calls = service.taken();
  // The first call was already taken above, which leaves the timed one and the requested one.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.op, "stand");
}

TEST_F(StoreFixture, EachSyncReadsTheCurrentAccount) {
  auto state = start_friends(setup());
  // Waiting for each sync before the token changes ties every call to one token; two quick
  // requests could otherwise end in a single sync.
  ASSERT_GE(friends_syncs_after(*state, 0, 10s), 1u);
  EXPECT_FALSE(has_account_token(*state));
  set_token("tok-1");
  request_sync(*state->wake);
  ASSERT_GE(friends_syncs_after(*state, 1, 10s), 2u);
  EXPECT_TRUE(has_account_token(*state));
  set_token("");
  request_sync(*state->wake);
  ASSERT_GE(friends_syncs_after(*state, 2, 10s), 3u);
  EXPECT_FALSE(has_account_token(*state));
  auto calls = service.taken();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].body.contains("token"));
  // Reading with a default keeps a missing key from throwing, so it shows up as a plain mismatch.
  EXPECT_EQ(calls[1].body.value("token", ""), "tok-1");
  EXPECT_FALSE(calls[2].body.contains("token")) << "a sign-out stops sending the token";
  EXPECT_EQ(calls[1].body.value("secret", ""), std::string(64, 'a'));
  EXPECT_EQ(calls[1].body.value("name", ""), "Werkbank");
}

// ---- actions ------------------------------------------------------------------------------------

struct ActionFixture : StoreFixture {
  // Belongs to the derived fixture and is therefore destroyed before the service, clocks and
  // folder it points to.
  std::unique_ptr<FriendsState> state;
  void SetUp() override {
    state = std::make_unique<FriendsState>(setup());
    // The book has one entry for each case the actions distinguish: Ida with a second device, a
    // friend known only by handle, an incoming, an outgoing and a blocked ID. 444555666 is in both
    // request lists, so a test can check that both entries go together.
    service.answer_stand(
        R"({"ok": true, "qxid": "100200300",
            "freunde": [{"qxid": "111222333", "name": "Ida", "geraete": [{"qxid": "111000111"}]},
                        {"qxid": "", "handle": "sonne", "name": "Sonne"}],
            "eingehend": [{"qxid": "444555666", "name": "Oma", "richtung": "eingehend", "online": true}],
            "ausgehend": [{"qxid": "777888999", "richtung": "ausgehend"},
                          {"qxid": "444555666", "richtung": "ausgehend"}],
            "blockiert": [{"qxid": "999000999"}]})");
    friends_sync(*state);
    ASSERT_TRUE(state->reached);
    // Drops the notice and the call of this first sync, so each test counts only its own.
    take_notices(*state->notices);
    service.taken();
  }
  std::vector<FakeService::Call> calls_after_idle() {
    // Actions return before their request is done, so the calls are complete only after this wait.
    // It is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(friends_requests_idle(*state, 10s));
    return service.taken();
  }
};

TEST_F(ActionFixture, LocalChecksRefuseWithoutTouchingAnything) {
  const Buch before = book_copy(*state);
  const std::string file_before = test::read_file(file());
  // No account token is set, so names and k: keys are refused for that reason first, even for
  // Sonne, who is already a friend. @!! has nothing left after normalising and is therefore
  // invalid instead. 111000111 is only a device of Ida's and still counts as her.
  const std::pair<std::string, FreundFehlerArt> cases[] = {
      {"@sonne", FreundFehlerArt::NamenBrauchenKonto}, {"k:abc", FreundFehlerArt::NamenBrauchenKonto},
      {"12345", FreundFehlerArt::Ungueltig},           {"@!!", FreundFehlerArt::Ungueltig},
      {"100 200 300", FreundFehlerArt::EigeneId},      {"111-222-333", FreundFehlerArt::SchonBefreundet},
      {"111000111", FreundFehlerArt::SchonBefreundet}, {"999000999", FreundFehlerArt::AufBlockliste},
      {"777888999", FreundFehlerArt::AnfrageLaeuft},
  };
  for (const auto& [typed, art] : cases) {
    SCOPED_TRACE(typed);
    auto refused = send_friend_request(*state, typed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->art, art);
  }
  // The other actions need an existing entry: a request to drop or accept, a friend to remove.
  EXPECT_EQ(drop_request(*state, "123123123"), FreundFehler{FreundFehlerArt::KeineAnfrage});
  EXPECT_EQ(remove_friend(*state, Freund{.qxid = "123123123"}), FreundFehler{FreundFehlerArt::NichtInListe});
  EXPECT_EQ(accept_request(*state, Anfrage{.qxid = "123123123"}).error().art, FreundFehlerArt::KeineAnfrage);
  EXPECT_EQ(book_copy(*state), before);
  EXPECT_EQ(test::read_file(file()), file_before);
  // The calls are read last, after waiting for idle, so a request sent late by one of the refused
  // actions would still be seen.
  EXPECT_TRUE(calls_after_idle().empty());
}

TEST_F(ActionFixture, SendingToSomeoneWhoAskedMakesFriendsAtOnce) {
  service.action_body = R"({"ok": true, "angenommen": true})";
  // The ID is typed with spaces and matches Oma's incoming request only once it is normalised. An
  // empty result means that there was no local objection.
  EXPECT_FALSE(send_friend_request(*state, "444 555 666"));
  const Buch b = book_copy(*state);
  ASSERT_TRUE(find_friend(b.freunde, "444555666"));
  // The new friend takes the online mark from the request, so Oma does not appear offline until
  // the next sync; seit is the time of the action.
  EXPECT_TRUE(find_friend(b.freunde, "444555666")->online);
  EXPECT_EQ(find_friend(b.freunde, "444555666")->seit, wall.unix_seconds());
  for (const auto& a : b.anfragen) EXPECT_NE(a.qxid, "444555666") << "both requests are gone";
  // The change is already on disk when the action returns, without waiting for the service.
  EXPECT_EQ(read_friends_file(test::read_file(file())).value(), b);
  auto calls = calls_after_idle();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "anfragen");
  EXPECT_EQ(calls[0].body.value("an", ""), "444555666");
  // The default x tells a missing key from an empty one: the message has to be sent even when it
  // is empty.
  EXPECT_EQ(calls[0].body.value("nachricht", "x"), "");
  auto notices = take_notices(*state->notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (FriendsNotice{FriendsNotice::Kind::BothAsked, "444 555 666"}));
  // No loop is running in this fixture, so the flag stays set and can be checked.
  EXPECT_TRUE(state->wake->sync_now) << "the sync follows";
}

TEST_F(ActionFixture, NewRequestIsKeptAndSentOrFailsVisibly) {
  set_token("tok");
  friends_sync(*state);  // takes the token
  take_notices(*state->notices);
  service.taken();
  // Set only after the sync above, so that one succeeds and the request alone fails.
  service.status = 404;
  // The action reports no error because the local checks passed; the refusal by the service
  // arrives later as a notice.
  EXPECT_FALSE(send_friend_request(*state, "@Bert"));
  const auto out = outgoing_requests(*state);
  // A new request is added at the end of the list. The typed name goes into handle in lower case,
  // and qxid stays empty because no number is known yet.
  ASSERT_EQ(out.back().handle, "bert");
  EXPECT_EQ(out.back().qxid, "");
  EXPECT_EQ(out.back().name, "Werkbank");
  EXPECT_EQ(out.back().wann, wall.unix_seconds());
  auto calls = calls_after_idle();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.value("an", ""), "@bert");
  EXPECT_EQ(calls[0].body.value("token", ""), "tok");
  auto notices = take_notices(*state->notices);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (FriendsNotice{FriendsNotice::Kind::Failed, "Nicht gefunden"}));
  EXPECT_EQ(outgoing_requests(*state).back().handle, "bert") << "kept until the next sync";
}

TEST_F(ActionFixture, FullRequestListDropsTheNewOneButStillSends) {
  {
    std::lock_guard lock(state->book_mutex);
    // Growing the list keeps the entries from SetUp and fills it up to the limit. The filler is
    // incoming, so it cannot show up among the outgoing requests checked below.
    state->book.anfragen.resize(kMaxRequests, Anfrage{.qxid = "5", .richtung = Richtung::eingehend});
  }
  EXPECT_FALSE(send_friend_request(*state, "321321321"));
  // The full list is no reason to refuse: the action still succeeds and the request is sent, it
  // just has no entry in the book until a sync brings one.
  EXPECT_EQ(book_copy(*state).anfragen.size(), kMaxRequests);
  for (const auto& a : outgoing_requests(*state)) EXPECT_NE(a.qxid, "321321321");
  auto calls = calls_after_idle();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.value("an", ""), "321321321");
}

TEST_F(ActionFixture, AcceptDeclineAndRemoveSendTheirOperations) {
  auto accepted = accept_request(*state, incoming_requests(*state).at(0));
  ASSERT_TRUE(accepted);
  // Accepting returns the name to show, taken from the request.
  EXPECT_EQ(*accepted, "Oma");
  EXPECT_TRUE(incoming_requests(*state).empty());
  // Already a friend: nothing changes, the request still goes out.
  const Buch after = book_copy(*state);
  // The request is gone by now, but the ID is among the friends, so this is not refused as
  // KeineAnfrage the way an unknown ID is.
  EXPECT_TRUE(accept_request(*state, Anfrage{.qxid = "444555666"}));
  EXPECT_EQ(book_copy(*state), after);

  // Dropping also works on a request of one's own. The list is empty afterwards because accepting
  // Oma already removed the outgoing entry to her.
  EXPECT_FALSE(drop_request(*state, "777888999"));
  EXPECT_TRUE(outgoing_requests(*state).empty());

  {
    std::lock_guard lock(state->book_mutex);
    // Adds a second friend whose device carries Ida's ID, because removal matches devices as well
    // as a friend's own ID. Of Ida, Sonne, Oma and this one, two remain.
    state->book.freunde.push_back(Freund{.qxid = "222", .geraete = {{.qxid = "111222333"}}});
  }
  EXPECT_FALSE(remove_friend(*state, Freund{.qxid = "111222333"}));
  for (const auto& f : book_copy(*state).freunde) EXPECT_NE(f.qxid, "111222333");
  EXPECT_EQ(book_copy(*state).freunde.size(), 2u) << "the owner of that device went too";
  // The friend was added in memory only, so the file can match the book only if the removal saved
  // it.
  EXPECT_EQ(read_friends_file(test::read_file(file())).value(), book_copy(*state));

  auto calls = calls_after_idle();
  ASSERT_EQ(calls.size(), 4u);
  // Requests may reach the service in another order than the actions were called, so they are
  // sorted by operation. Index 2 is the second annehmen, with the same ID as index 1.
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.op < b.op; });
  EXPECT_EQ(calls[0].op, "ablehnen");
  EXPECT_EQ(calls[0].body.value("von", ""), "777888999");
  EXPECT_EQ(calls[1].op, "annehmen");
  EXPECT_EQ(calls[1].body.value("von", ""), "444555666");
  EXPECT_EQ(calls[3].op, "entfernen");
  EXPECT_EQ(calls[3].body.value("qxid", ""), "111222333");
  auto notices = take_notices(*state->notices);
  ASSERT_EQ(notices.size(), 4u);
  std::vector<FriendsNotice::Kind> kinds;
  for (const auto& n : notices) kinds.push_back(n.kind);
  // Notices are counted by kind for the same reason; the repeated accept gives one of its own.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), FriendsNotice::Kind::Accepted), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), FriendsNotice::Kind::Declined), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), FriendsNotice::Kind::Removed), 1);
}

}  // namespace
}  // namespace ze
