/*
 * Runs the partner book through its life on disk and in memory: the exact text it is written as,
 * what the reader refuses, and how main file and backup stand in for each other. Editing calls
 * such as record_partner_connect and delete_partner change the book passed in and save it, so the
 * tests compare it with what read_partners_file gives back. Deleting keeps a tombstone, which
 * finding and listing skip, pruning removes by age, and touch_partner turns live again. The
 * fixture's clock moves when a test advances it, which makes stamps exact.
 */
#include "services/partners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "services/partners_json.h"

namespace ze {
namespace {

using test::BookFolder;
using test::read_file;
using test::write_file;

using PartnersFile = BookFolder;

// The designated initialisers must follow the field order of Partner, so `at` comes before
// `deleted` here although the parameters have it last. Left at 0, `at` makes a tombstone old
// enough to be pruned under any clock used here.
Partner entry(std::string id, std::uint64_t last = 0, bool favorite = false, bool deleted = false,
              std::uint64_t at = 0) {
  return Partner{.id = std::move(id), .last = last, .favorite = favorite, .at = at, .deleted = deleted};
}

std::vector<std::string> ids(const std::vector<Partner>& entries) {
  std::vector<std::string> out;
  for (const auto& p : entries) out.push_back(p.id);
  return out;
}

const char* const kEmptyText =
    "{\n"
    "  \"version\": 0,\n"
    "  \"entries\": []\n"
    "}";

TEST_F(PartnersFile, WrittenInTheFixedForm) {
  // `count` and `seconds` hold the largest 32-bit and 64-bit values. 18446744073709551615 is 2^64
  // - 1, which a double cannot hold exactly, so a number going through floating point would come
  // back changed.
  Book book{.version = 7,
            .entries = {Partner{.id = "123456789",
                                .name = "B\xc3\xbcro \"A\"",
                                .last = 1700000000,
                                .count = 4294967295u,
                                .seconds = 18446744073709551615ull,
                                .favorite = true,
                                .secret = "00ff",
                                .group = "Kunden",
                                .note = "Zeile 1\nZeile\t2\\",
                                .at = 1700000001,
                                .deleted = false},
                        Partner{.id = "1234567890", .deleted = true}}};
  save_partners(book);
  // Quotes, backslashes, newlines and tabs are escaped, while the two UTF-8 bytes of the umlaut
  // are written as they are. An unset password becomes null, distinct from an empty text.
  const std::string expected =
      "{\n"
      "  \"version\": 7,\n"
      "  \"entries\": [\n"
      "    {\n"
      "      \"id\": \"123456789\",\n"
      "      \"name\": \"B\xc3\xbcro \\\"A\\\"\",\n"
      "      \"last\": 1700000000,\n"
      "      \"count\": 4294967295,\n"
      "      \"seconds\": 18446744073709551615,\n"
      "      \"favorite\": true,\n"
      "      \"secret\": \"00ff\",\n"
      "      \"group\": \"Kunden\",\n"
      "      \"note\": \"Zeile 1\\nZeile\\t2\\\\\",\n"
      "      \"at\": 1700000001,\n"
      "      \"deleted\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"1234567890\",\n"
      "      \"name\": \"\",\n"
      "      \"last\": 0,\n"
      "      \"count\": 0,\n"
      "      \"seconds\": 0,\n"
      "      \"favorite\": false,\n"
      "      \"secret\": null,\n"
      "      \"group\": \"\",\n"
      "      \"note\": \"\",\n"
      "      \"at\": 0,\n"
      "      \"deleted\": true\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(file("partners.json")), expected);
  EXPECT_EQ(read_partners_file(), book);

  // A new book without any file.
  fs::remove(file("partners.json"));
  Book empty = load_partners();
  EXPECT_EQ(empty, Book{});
  save_partners(empty);
  EXPECT_EQ(read_file(file("partners.json")), kEmptyText);
}

// One fault anywhere refuses the whole text, even when an earlier entry was good. A half-read
// book, once saved, would lose the entries that were skipped.
TEST(PartnersText, ReadingAcceptsOrRefusesTheWholeFile) {
  const std::string entry_start = R"({"version":1,"entries":[)";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Null is accepted for `secret` and below unknown keys, but not for the other known keys tried
  // here. 4294967296 is 2^32, just past the 32-bit range of `count` and `version`.
  const Case cases[] = {
      {"only id, keys in any order", R"({"entries":[{"id":"1"}],"version":2})", true},
      {"unknown keys, nested, with null", R"({"x":{"a":null},"entries":[{"id":"1","later":[1,2]}]})", true},
      {"secret null", entry_start + R"({"id":"1","secret":null}]})", true},
      {"white space around", " \n" + entry_start + R"({"id":"1"}]} )" + "\t\r\n", true},
      {"no entries key", R"({"version":3})", true},
      {"entry without id", entry_start + R"({"id":"1"},{"name":"x"}]})", false},
      {"key twice in an entry", entry_start + R"({"id":"1","name":"a","name":"b"}]})", false},
      {"key twice in the book", R"({"version":1,"version":1,"entries":[]})", false},
      {"text for a number", entry_start + R"({"id":"1","last":"5"}]})", false},
      {"negative number", entry_start + R"({"id":"1","seconds":-1}]})", false},
      {"fraction", entry_start + R"({"id":"1","at":1.5}]})", false},
      {"count above 32 bits", entry_start + R"({"id":"1","count":4294967296}]})", false},
      {"version above 32 bits", R"({"version":4294967296,"entries":[]})", false},
      {"null name", entry_start + R"({"id":"1","name":null}]})", false},
      {"null version", R"({"version":null,"entries":[]})", false},
      {"null entries", R"({"version":1,"entries":null})", false},
      {"number for a flag", entry_start + R"({"id":"1","deleted":0}]})", false},
      {"number for the id", entry_start + R"({"id":1}]})", false},
      {"entry not an object", entry_start + R"(["1"]]})", false},
      {"book not an object", R"([])", false},
      {"text after the book", entry_start + R"({"id":"1"}]}{})", false},
      {"byte-order mark", "\xef\xbb\xbf" + entry_start + R"({"id":"1"}]})", false},
      {"truncated", entry_start + R"({"id":"1"})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto book = parse_book(c.text);
    EXPECT_EQ(book.has_value(), c.readable) << c.name << ": " << (book ? "" : book.error());
  }
  // Missing keys take their defaults; the version read is kept.
  auto book = parse_book(R"({"version":9,"entries":[{"id":"42"}]})");
  ASSERT_TRUE(book);
  EXPECT_EQ(*book, (Book{.version = 9, .entries = {Partner{.id = "42"}}}));
}

TEST_F(PartnersFile, LoadingFallsBackToTheBackup) {
  const std::string good_main = R"({"version":1,"entries":[{"id":"111111111"}]})";
  const std::string good_backup = R"({"version":2,"entries":[{"id":"222222222"}]})";
  const std::string empty_book = R"({"version":5,"entries":[]})";
  const Book main_book{.version = 1, .entries = {Partner{.id = "111111111"}}};
  const Book backup_book{.version = 2, .entries = {Partner{.id = "222222222"}}};
  struct Case {
    const char* name;
    std::optional<std::string> main, backup;
    Book expected;
  };
  // A main file that reads well but has no entries gives way to a backup that has some; without
  // such a backup it is still used, which its version 5 shows. The truncated case loses the
  // closing `}]}`, so the entry is left open.
  const Case cases[] = {
      {"main good", good_main, good_backup, main_book},
      {"main missing", std::nullopt, good_backup, backup_book},
      {"main truncated", good_main.substr(0, good_main.size() - 3), good_backup, backup_book},
      {"main garbage", "\x01\xff garbage", good_backup, backup_book},
      {"main zero bytes", "", good_backup, backup_book},
      {"main without entries", empty_book, good_backup, backup_book},
      {"main without entries, no backup", empty_book, std::nullopt, Book{.version = 5}},
      {"main without entries, broken backup", empty_book, "{", Book{.version = 5}},
      {"main entry without id", R"({"entries":[{"name":"x"}]})", good_backup, backup_book},
      {"both broken", "{", "[", Book{}},
      {"neither", std::nullopt, std::nullopt, Book{}},
  };
  for (const auto& c : cases) {
    // Both files go first, or a case without one of them would read what the case before it wrote.
    fs::remove(file("partners.json"));
    fs::remove(file("partners.bak.json"));
    // An unset optional means no file, an empty string a file of zero bytes; both make the loader
    // turn to the backup.
    if (c.main) write_file(file("partners.json"), *c.main);
    if (c.backup) write_file(file("partners.bak.json"), *c.backup);
    EXPECT_EQ(load_partners(), c.expected) << c.name;
    // Loading rewrites nothing.
    if (c.main) {
      EXPECT_EQ(read_file(file("partners.json")), *c.main) << c.name;
    }
  }
}

TEST_F(PartnersFile, SavingKeepsThePreviousFileAndNeverLosesAGoodOne) {
  const std::string good_backup = R"({"version":2,"entries":[{"id":"222222222"}]})";
  const Book one{.entries = {Partner{.id = "111111111"}}};
  const Book two{.entries = {Partner{.id = "111111111"}, Partner{.id = "333333333"}}};

  // An ordinary save: the previous file becomes the backup.
  save_partners(one);
  const std::string first = read_file(file("partners.json"));
  save_partners(two);
  EXPECT_EQ(read_file(file("partners.bak.json")), first);
  EXPECT_EQ(read_partners_file(), two);

  // An empty book never replaces a readable file with entries.
  const std::string before = read_file(file("partners.json"));
  // With the backup out of the way, its absence after the refused save shows that the backup step
  // was not run either.
  fs::remove(file("partners.bak.json"));
  save_partners(Book{});
  EXPECT_EQ(read_file(file("partners.json")), before);
  EXPECT_FALSE(exists("partners.bak.json"));
  EXPECT_EQ(names(), (std::vector<std::string>{"partners.json"}));

  // A broken file is not copied over a good backup, whatever is saved.
  for (const Book& book : {Book{}, one}) {
    write_file(file("partners.json"), "{\"entries\": [");
    write_file(file("partners.bak.json"), good_backup);
    // Even the empty book is written here: the file on disk cannot be read, so it does not count
    // as one with entries to protect.
    save_partners(book);
    EXPECT_EQ(read_file(file("partners.bak.json")), good_backup);
    EXPECT_EQ(read_partners_file(), book);
  }
  // Without a good backup the broken file is kept there for recovery.
  write_file(file("partners.json"), "{broken");
  fs::remove(file("partners.bak.json"));
  save_partners(Book{});
  EXPECT_EQ(read_file(file("partners.bak.json")), "{broken");
  EXPECT_EQ(read_file(file("partners.json")), kEmptyText);
  // A readable empty book does not push a good backup out either.
  write_file(file("partners.bak.json"), good_backup);
  // At this point the main file is the empty book just written. Saving over it would normally turn
  // it into the backup, but the backup with an entry is worth more and stays.
  save_partners(one);
  EXPECT_EQ(read_file(file("partners.bak.json")), good_backup);
  EXPECT_EQ(names(), (std::vector<std::string>{"partners.bak.json", "partners.json"}));
}

TEST_F(PartnersFile, AFailedWriteLeavesTheFileAlone) {
  save_partners(Book{.entries = {Partner{.id = "111111111"}}});
  const std::string before = read_file(file("partners.json"));
  // Without write permission on the folder, files in it can be neither created nor renamed.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  save_partners(Book{.entries = {Partner{.id = "999999999"}}});
  // Restored before the skip below can leave the test, so the folder does not stay read-only.
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  EXPECT_EQ(read_file(file("partners.json")), before);
}

TEST_F(PartnersFile, PruningDropsOldTombstonesAndKeeps200) {
  // A tombstone stamped exactly at the cutoff goes, one second later stays. The live entry `c`
  // stays although its stamp is 1, since age counts for tombstones alone.
  const std::uint64_t cutoff = kNow - kTombstoneSeconds;
  // Tombstones at the 60-day boundary.
  Book aged{.entries = {entry("a", 0, false, true, cutoff), entry("b", 0, false, true, cutoff + 1),
                        entry("c", 0, false, false, 1), entry("d", 0, false, true, 0)}};
  prune_partners(aged, clock);
  EXPECT_EQ(ids(aged.entries), (std::vector<std::string>{"b", "c"}));

  // A clock before the 60 days have passed since 1970 removes only stamps 0.
  ManualWallClock early{100};
  Book young{.entries = {entry("a", 0, false, true, 0), entry("b", 0, false, true, 1)}};
  // 100 seconds minus 60 days is below zero and would wrap to a huge value in unsigned arithmetic,
  // dropping `b` too. The limit has to stop at 0.
  prune_partners(young, early);
  EXPECT_EQ(ids(young.entries), (std::vector<std::string>{"b"}));

  // Each ID is also the index, and `last` grows with it, so entry 0 has the oldest connection.
  auto full = [](std::size_t n) {
    Book book;
    for (std::size_t i = 0; i < n; ++i) book.entries.push_back(entry(std::to_string(i), 1000 + i));
    return book;
  };
  // 200 entries stay as they are, in stored order.
  Book exact = full(200);
  // A fresh tombstone counts towards the 200 but is not dropped while the limit holds; sorting
  // does not happen either.
  exact.entries[5].deleted = true;
  exact.entries[5].at = kNow;
  const Book untouched = exact;
  prune_partners(exact, clock);
  EXPECT_EQ(exact, untouched);

  struct Case {
    const char* name;
    void (*shape)(Book&);
    std::string dropped;
  };
  const Case cases[] = {
      {"a young tombstone goes first",
       [](Book& b) {
         b.entries[7].deleted = true;
         b.entries[7].at = kNow;
         b.entries[7].last = 999999;
       },
       "7"},
      {"then the non-favourite with the oldest connection", [](Book&) {}, "0"},
      {"favourites stay even when old",
       [](Book& b) {
         b.entries[0].favorite = true;
         b.entries[1].favorite = true;
       },
       "2"},
      {"of equal ones the last in stored order",
       [](Book& b) {
         // 3 and 9 tie as the oldest; the order among equals has to stay as stored, so 9 ends up
         // last and is cut.
         b.entries[3].last = 1;
         b.entries[9].last = 1;
       },
       "9"},
  };
  for (const auto& c : cases) {
    Book book = full(201);
    c.shape(book);
    prune_partners(book, clock);
    ASSERT_EQ(book.entries.size(), 200u) << c.name;
    auto kept = ids(book.entries);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), c.dropped), 0) << c.name;
    // Sorted: live before tombstones, favourites first, newest connection first.
    EXPECT_TRUE(
        std::is_sorted(book.entries.begin(), book.entries.end(),
                       [](const Partner& a, const Partner& b) {
                         // false sorts before true, hence `!a.favorite`. The cast comes before the
                         // minus because negating an unsigned 0 gives 0, which would put an entry
                         // that never connected ahead of the newest one.
                         return std::tuple(a.deleted, !a.favorite, -static_cast<std::int64_t>(a.last)) <
                                std::tuple(b.deleted, !b.favorite, -static_cast<std::int64_t>(b.last));
                       }))
        << c.name;
  }
}

TEST_F(PartnersFile, DeletionLeavesATombstoneThatTouchRevives) {
  Book book;
  record_partner_connect(book, "123456789", "", false, clock);
  // Name and group are trimmed, the group of a Unicode space too; the note keeps its blanks, as
  // the tombstone below shows.
  set_partner_name(book, "123456789", "  Werkstatt  ", clock);
  set_partner_group(book, "123456789", "\xe2\x80\x83Kunden ", clock);  // em space
  set_partner_note(book, "123456789", " Notiz ", clock);
  set_partner_favorite(book, "123456789", true, clock);
  book.entries[0].secret = "00";
  ASSERT_TRUE(add_session_time(book, "123456789", 75));

  clock.advance(60);
  ASSERT_TRUE(delete_partner(book, "123456789", clock));
  EXPECT_FALSE(delete_partner(book, "123456789", clock));
  const Partner tomb = book.entries.at(0);
  // The stamp moves to the time of deletion, 60 seconds on, while `last` stays. Favourite flag and
  // password are cleared; texts and counters remain for a later revival.
  EXPECT_EQ(tomb, (Partner{.id = "123456789",
                           .name = "Werkstatt",
                           .last = kNow,
                           .count = 1,
                           .seconds = 75,
                           .favorite = false,
                           .secret = std::nullopt,
                           .group = "Kunden",
                           .note = " Notiz ",
                           .at = kNow + 60,
                           .deleted = true}));
  EXPECT_EQ(read_partners_file()->entries, book.entries);  // saved
  EXPECT_FALSE(find_partner(book.entries, "123456789"));
  EXPECT_TRUE(listed_partners(book.entries).empty());
  EXPECT_TRUE(partner_folders(book.entries).empty());

  clock.advance(5);
  // Reuses the tombstone and does not append a second entry for the ID. The stamp becomes kNow +
  // 60 + 5, newer than the deletion, which a sync merge needs to let the live entry win.
  Partner revived = touch_partner(book, "123456789", clock);
  EXPECT_EQ(book.entries.size(), 1u);
  EXPECT_FALSE(revived.deleted);
  EXPECT_EQ(revived.at, kNow + 65);
  EXPECT_EQ(revived.name, "Werkstatt");
  EXPECT_EQ(revived.seconds, 75u);
  EXPECT_FALSE(revived.secret);
  EXPECT_EQ(find_partner(book.entries, "123456789"), revived);
  // IDs are compared byte for byte.
  EXPECT_FALSE(find_partner(book.entries, "123 456 789"));
  EXPECT_FALSE(add_session_time(book, "123 456 789", 5));
}

TEST_F(PartnersFile, ConnectionsCountAndKeepThePassword) {
  Book book;
  record_partner_connect(book, "111111111", "geheim", true, clock);
  ASSERT_EQ(book.entries.size(), 1u);
  // Sealing takes a fresh nonce each time, so an unchanged text later proves that the password was
  // not sealed again.
  const auto sealed = book.entries[0].secret;
  ASSERT_TRUE(sealed);
  EXPECT_EQ(book.entries[0].count, 1u);
  EXPECT_EQ(book.entries[0].last, kNow);

  clock.advance(10);
  record_partner_connect(book, "111111111", "", true, clock);  // empty: keeps the stored one
  EXPECT_EQ(book.entries[0].secret, sealed);
  EXPECT_EQ(book.entries[0].count, 2u);
  EXPECT_EQ(book.entries[0].last, kNow + 10);

  book.entries[0].count = 4294967295u;
  record_partner_connect(book, "111111111", "neu", false, clock);  // remember off: keeps the stored one
  EXPECT_EQ(book.entries[0].secret, sealed);
  EXPECT_EQ(book.entries[0].count, 0u);  // wraps at 32 bits
  EXPECT_EQ(read_partners_file()->entries, book.entries);

  set_partner_secret(book, "111111111", std::string(), clock);  // an empty password is sealed too
  // 56 is 2 * (28 + 0): nonce and tag take 28 bytes, written as two hexadecimal digits each, and
  // the empty password adds none.
  EXPECT_EQ(book.entries[0].secret->size(), 56u);
  set_partner_secret(book, "111111111", std::nullopt, clock);
  EXPECT_FALSE(book.entries[0].secret);

  // Each recorded connection prunes: an old tombstone goes.
  book.entries.push_back(entry("222222222", 0, false, true, 1));
  record_partner_connect(book, "333333333", "", false, clock);
  EXPECT_EQ(ids(book.entries), (std::vector<std::string>{"111111111", "333333333"}));
}

TEST(PartnerViews, FoldersAndListing) {
  std::vector<Partner> entries = {
      entry("a", 10), entry("b", 30), entry("c", 20, true), entry("d", 30), entry("e", 99, true, true),
  };
  entries[0].group = " Kunden ";
  entries[1].group = "Kunden";
  entries[2].group = "buero";
  entries[3].group = "Zuhause";
  entries[4].group = "Alt";  // tombstone: not listed
  // Groups are trimmed before they are compared, so the first two entries give one folder. The
  // order is by bytes: `Z` is 0x5A and `b` is 0x62, so capitals come first.
  EXPECT_EQ(partner_folders(entries), (std::vector<std::string>{"Kunden", "Zuhause", "buero"}));
  // `c` leads as the favourite although 20 is older than 30; `b` and `d` tie and keep their stored
  // order.
  EXPECT_EQ(ids(listed_partners(entries)), (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST(PartnerViews, FormatId) {
  // IDs of nine or ten digits are grouped in threes from the right. The last case is ten bytes
  // long, eight digits and a two-byte letter, so the length alone must not decide.
  const std::pair<std::string, std::string> cases[] = {
      {"123456789", "123 456 789"},
      {"1234567890", "1 234 567 890"},
      {"12345678", "12345678"},
      {"12345678901", "12345678901"},
      {"", ""},
      {"12345678\xc3\xa4", "12345678\xc3\xa4"},
  };
  for (const auto& [id, shown] : cases) EXPECT_EQ(format_id(id), shown) << id;
}

}  // namespace
}  // namespace ze
