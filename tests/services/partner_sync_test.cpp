/*
 * Checks the two directions of device sync: book entries turned into records and JSON text for
 * sending, and received records read and merged back into the book. A record carries no password,
 * so the merge has to leave a stored one in place or clear it on deletion. Conflicts are settled
 * by the `at` stamp, while the counters take the larger side. The merge tests run on a book
 * folder, because a merge that changes something also prunes and saves the book.
 */
#include "services/partner_sync.h"

#include <gtest/gtest.h>

#include <string>

#include "book_fixture.h"
#include "services/partner_secret.h"

namespace ze {
namespace {

using test::read_file;

using DeviceSync = test::BookFolder;

TEST_F(DeviceSync, UploadCarriesEveryEntryAndNoPassword) {
  Book book;
  // The clock stands still, so connecting and renaming both stamp kNow; the expected record below
  // has `last` and `at` equal for that reason.
  record_partner_connect(book, "111111111", "Sehr-Geheim", true, clock);
  set_partner_name(book, "111111111", "Laden", clock);
  book.entries.push_back(Partner{.id = "222222222", .last = 500, .at = 0});
  // A tombstone with a secret still set, so the search for the key name below also covers a
  // deleted entry.
  book.entries.push_back(Partner{.id = "333333333", .secret = "00", .at = 77, .deleted = true});
  book.entries.push_back(Partner{.id = "444444444"});
  const Book before = book;

  auto devices = partners_to_sync_devices(book.entries);
  // The fallback from `at` to `last` is worked out for the record and not written back to the
  // entry.
  EXPECT_EQ(book, before);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0],
            (SyncDevice{.id = "111111111", .name = "Laden", .last = kNow, .count = 1, .at = kNow}));
  EXPECT_EQ(devices[1].at, 500u);  // `at` 0: the last connection stands in
  EXPECT_EQ(devices[2].at, 77u);
  EXPECT_TRUE(devices[2].deleted);
  EXPECT_EQ(devices[3].at, 0u);

  // The sealed text is searched for as well as the clear one: neither may leave in a record, and
  // the key name may not appear either.
  const std::string sealed = *book.entries[0].secret;
  for (const auto& d : devices) {
    const std::string text = sync_device_json(d);
    EXPECT_EQ(text.find("Sehr-Geheim"), std::string::npos);
    EXPECT_EQ(text.find(sealed), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
  EXPECT_EQ(sync_device_json(devices[3]),
            R"({"id":"444444444","name":"","group":"","note":"","favorite":false,"last":0,"count":0,)"
            R"("seconds":0,"at":0,"deleted":false})");
  EXPECT_EQ(sync_device_json(SyncDevice{.id = "1",
                                        .name = "A \"B\"",
                                        .group = "G",
                                        .note = "x\ny",
                                        .favorite = true,
                                        .last = 2,
                                        .count = 3,
                                        .seconds = 4,
                                        .at = 5,
                                        .deleted = true}),
            R"({"id":"1","name":"A \"B\"","group":"G","note":"x\ny","favorite":true,"last":2,"count":3,)"
            R"("seconds":4,"at":5,"deleted":true})");
  // A book of tombstones only gives a list of the same length.
  for (auto& p : book.entries) p.deleted = true;
  // Tombstones are passed on like live entries; dropping them here would keep a deletion from
  // reaching the other side.
  EXPECT_EQ(partners_to_sync_devices(book.entries).size(), 4u);
}

// Each text must first pass the strict parser, so a refusal in this table comes from
// read_sync_device and its checks on types and ranges.
TEST(SyncRecordText, ReadingTable) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  // 4294967296 is 2^32, one more than a 32-bit count can hold; it is refused and not cut down to
  // 0.
  const Case cases[] = {
      {"only id", R"({"id":"1"})", true},
      {"any order, unknown keys", R"({"at":3,"extra":{"k":[1]},"id":"1","secret":"x"})", true},
      {"no id", R"({"name":"x"})", false},
      {"null value", R"({"id":"1","name":null})", false},
      {"null for an unknown key", R"({"id":"1","extra":null})", false},
      {"text for a number", R"({"id":"1","last":"1"})", false},
      {"negative", R"({"id":"1","seconds":-2})", false},
      {"fraction", R"({"id":"1","at":2.5})", false},
      {"count above 32 bits", R"({"id":"1","count":4294967296})", false},
      {"not an object", R"(["1"])", false},
  };
  for (const auto& c : cases) {
    // Null is let through here so that the two null cases reach read_sync_device, which refuses
    // them even under an unknown key.
    auto json = parse_strict_json(c.text, StrictJsonOptions{.allow_null = true});
    ASSERT_TRUE(json) << c.name;
    EXPECT_EQ(read_sync_device(*json).has_value(), c.readable) << c.name;
  }
  // A key given twice is refused by the reader of the reply already.
  EXPECT_FALSE(parse_strict_json(R"({"id":"1","id":"2"})"));

  // A `secret` sent by the other side is skipped like an unknown key, and the missing keys take
  // their defaults.
  auto only_id = read_sync_device(*parse_strict_json(R"({"id":"7","secret":"ignored"})"));
  ASSERT_TRUE(only_id);
  EXPECT_EQ(*only_id, SyncDevice{.id = "7"});
  // Written and read back.
  const SyncDevice full{.id = "9",
                        .name = "n",
                        .group = "g",
                        .note = "t",
                        .favorite = true,
                        .last = 1,
                        .count = 2,
                        .seconds = 3,
                        .at = 4,
                        .deleted = true};
  EXPECT_EQ(read_sync_device(*parse_strict_json(sync_device_json(full))), full);
}

TEST_F(DeviceSync, MergeTable) {
  // Local entry: stamp 100, with a stored password and counters.
  const Partner local{.id = "111111111",
                      .name = "lokal",
                      .last = 90,
                      .count = 5,
                      .seconds = 50,
                      .favorite = true,
                      .secret = "00aa",
                      .group = "L",
                      .note = "ln",
                      .at = 100,
                      .deleted = false};
  // `count` is larger than the local one, `last` and `seconds` are smaller, so one merge shows the
  // larger value winning from either side.
  const SyncDevice remote{.id = "111111111",
                          .name = "fern",
                          .group = "R",
                          .note = "rn",
                          .favorite = false,
                          .last = 80,
                          .count = 9,
                          .seconds = 20,
                          .at = 101,
                          .deleted = false};
  auto with = [](Partner p, auto change) {
    change(p);
    return p;
  };
  auto rec = [&](auto change) {
    SyncDevice d = remote;
    change(d);
    return d;
  };
  // `secret` is not touched here: a winning record replaces the texts and the flag but leaves 00aa
  // in place.
  const Partner taken = with(local, [](Partner& p) {
    p.name = "fern";
    p.group = "R";
    p.note = "rn";
    p.favorite = false;
    p.count = 9;     // larger of 5 and 9
    p.last = 90;     // larger of 90 and 80
    p.seconds = 50;  // larger of 50 and 20
    p.at = 101;
  });
  struct Case {
    const char* name;
    Partner entry;
    SyncDevice record;
    Partner expected;
    bool changed;
  };
  // A record needs a stamp strictly above the local one. With local `at` 0 the local `last` of 90
  // is compared, so a record at 90 ties and loses; compared with 0 it would have won.
  const Case cases[] = {
      {"newer record wins, counters only grow, password kept", local, remote, taken, true},
      {"equal stamp: the local entry wins", local, rec([](SyncDevice& d) { d.at = 100; }), local, false},
      {"older record changes nothing", local, rec([](SyncDevice& d) { d.at = 99; }), local, false},
      {"record stamp 0 changes nothing", local, rec([](SyncDevice& d) { d.at = 0; }), local, false},
      {"newer tombstone deletes and clears the password", local, rec([](SyncDevice& d) { d.deleted = true; }),
       with(taken,
            [](Partner& p) {
              // A winning tombstone still merges texts and counters as in `taken`; besides the
              // flag, only the password differs.
              p.deleted = true;
              p.secret.reset();
            }),
       true},
      {"a local tombstone beats an older live record",
       with(local,
            [](Partner& p) {
              p.deleted = true;
              p.secret.reset();
            }),
       rec([](SyncDevice& d) { d.at = 50; }),
       with(local,
            [](Partner& p) {
              p.deleted = true;
              p.secret.reset();
            }),
       false},
      {"local stamp 0 falls back to last", with(local, [](Partner& p) { p.at = 0; }),
       rec([](SyncDevice& d) { d.at = 90; }), with(local, [](Partner& p) { p.at = 0; }), false},
      {"a newer live record revives a tombstone",
       with(local,
            [](Partner& p) {
              // The record has no password to give back, so the revived entry ends up without one.
              p.deleted = true;
              p.secret.reset();
            }),
       remote, with(taken, [](Partner& p) { p.secret.reset(); }), true},
  };
  // Stamps near 1970, with the clock a little later: no tombstone here is old
  // enough to be pruned.
  const ManualWallClock near{1000};
  for (const auto& c : cases) {
    Book book{.entries = {c.entry}};
    EXPECT_EQ(merge_sync_devices(book, {c.record}, near), c.changed) << c.name;
    ASSERT_EQ(book.entries.size(), 1u) << c.name;
    EXPECT_EQ(book.entries[0], c.expected) << c.name;
  }
}

TEST_F(DeviceSync, MergeAppendsSkipsAndSaves) {
  Book book{.version = 3, .entries = {Partner{.id = "111111111", .at = 100}}};
  save_partners(book);
  const std::string before = read_file(file("partners.json"));

  // Nothing newer: nothing saved.
  EXPECT_FALSE(
      merge_sync_devices(book, {SyncDevice{.id = "111111111", .at = 100}, SyncDevice{.id = ""}}, clock));
  // A tie at stamp 100 and a record without an ID both count as no change, so the file keeps its
  // bytes.
  EXPECT_EQ(read_file(file("partners.json")), before);

  const SyncDevice fresh{.id = "222222222",
                         .name = "neu",
                         .group = "g",
                         .note = "n",
                         .favorite = true,
                         .last = 7,
                         .count = 2,
                         .seconds = 30,
                         .at = 8,
                         .deleted = false};
  const SyncDevice old_tomb{.id = "333333333", .at = 1, .deleted = true};  // beyond 60 days: pruned
  // `fresh` is appended, the empty ID is skipped, and the old tombstone does not survive the
  // pruning that comes with the merge: one entry becomes two.
  EXPECT_TRUE(merge_sync_devices(book, {fresh, SyncDevice{.id = ""}, old_tomb}, clock));
  ASSERT_EQ(book.entries.size(), 2u);
  EXPECT_EQ(book.entries[1], (Partner{.id = "222222222",
                                      .name = "neu",
                                      .last = 7,
                                      .count = 2,
                                      .seconds = 30,
                                      .favorite = true,
                                      .secret = std::nullopt,
                                      .group = "g",
                                      .note = "n",
                                      .at = 8,
                                      .deleted = false}));
  EXPECT_EQ(read_partners_file(), book);
  // An unknown ID with nothing but its ID is added too.
  EXPECT_TRUE(merge_sync_devices(book, {SyncDevice{.id = "444444444"}}, clock));
  // A stamp of 0 loses against a known entry, but an unknown ID has no entry to lose against.
  EXPECT_EQ(book.entries.back(), Partner{.id = "444444444"});
}

}  // namespace
}  // namespace ze
