// The devices page without a window: search keys, filter, groups, folders,
// names and icons, and what its dialogs and clicks do to the address book.
#include "ui/devices.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runtime.h"
#include "core/texts.h"
#include "services/account.h"
#include "services/partner_secret.h"
#include "support/support.h"
#include "ui/mainapp.h"
#include "ui/sessions.h"

namespace ze {
namespace {

Partner entry(std::string id, std::string name = "", std::string group = "", bool favorite = false) {
  return Partner{
      .id = std::move(id), .name = std::move(name), .favorite = favorite, .group = std::move(group)};
}

std::vector<std::string> ids(const std::vector<Partner>& entries) {
  std::vector<std::string> out;
  for (const auto& p : entries) out.push_back(p.id);
  return out;
}

const PresenceLookup kUnknown = [](std::string_view) { return std::optional<DevicePresence>(); };

TEST(DeviceSearch, KeysDropSeparatorsAndLowerEveryCharacter) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"Max Mü-Ller_2.0", "maxmüller20"},
      {"ÄBC", "äbc"},
      {"123 456-789", "123456789"},
      {" -._", ""},
      {"Tab\there", "tab\there"},    // only the four separators go
      {"\xC4\xB0x", "i\xCC\x87x"},   // capital I with dot: two characters
      {"ΣΑΣ", "σασ"},                // each on its own: no final form
      {"ab\xFF\xC3", "ab\xFF\xC3"},  // not UTF-8: kept byte for byte
  };
  for (const auto& c : cases) EXPECT_EQ(search_key(c.text), c.key) << c.text;
  EXPECT_EQ(lower_case("Notebook Büro"), "notebook büro");
}

TEST(DeviceSearch, FilterMatchesNameIdAndFolder) {
  const Partner named = entry("123456789", "Büro-PC Nord", "Kunden");
  const Partner nameless = entry("1234567890", "  ");
  const Partner spaced_folder = entry("555555555", "", " Kunden");
  const struct {
    const char* search;
    const char* folder;
    const Partner* p;
    bool match;
  } cases[] = {
      {"", "", &named, true},
      {"büro pc", "", &named, true},  // blank against dash, any case
      {"BÜRO", "", &named, true},
      {"buero", "", &named, false},
      {"123 456", "", &named, true},  // found through the raw ID
      {"123-456-789", "", &named, true},
      {"nord", "Kunden", &named, true},
      {"nord", "kunden", &named, false},  // folders compare exactly
      {"", "Privat", &named, false},
      {"1 234 567 890", "", &nameless, true},
      {"4567", "", &nameless, true},
      {"0987", "", &nameless, false},
      {"", "Kunden", &spaced_folder, false},  // untrimmed folder never matches
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_matches_filter(device_filter(c.search, c.folder), *c.p), c.match)
        << c.search << " / " << c.folder << " / " << c.p->id;
}

TEST(DeviceGroups, RecentFavouritesOnlineOffline) {
  std::vector<Partner> four = {entry("1", "a", "", true), entry("2", "b"), entry("3", "c", "F"),
                               entry("4", "d")};
  const PresenceLookup two_online = [](std::string_view id) {
    return id == "2" || id == "1" ? std::optional<DevicePresence>(DevicePresence{true, ""})
                                  : std::optional<DevicePresence>(DevicePresence{false, ""});
  };
  const struct {
    const char* name;
    std::size_t count;
    const char* search;
    const char* folder;
    const PresenceLookup* presence;
    std::vector<std::pair<std::string_view, std::vector<std::string>>> groups;
  } cases[] = {
      {"three: no recent",
       3,
       "",
       "",
       &kUnknown,
       {{"dev.group_fav", {"1"}}, {"dev.group_offline", {"1", "2", "3"}}}},
      {"four: recent first three",
       4,
       "",
       "",
       &two_online,
       {{"dev.group_recent", {"1", "2", "3"}},
        {"dev.group_fav", {"1"}},
        {"dev.group_online", {"1", "2"}},
        {"dev.group_offline", {"3", "4"}}}},
      {"search: no recent", 4, "b", "", &kUnknown, {{"dev.group_offline", {"2"}}}},
      {"folder: no recent", 4, "", "F", &kUnknown, {{"dev.group_offline", {"3"}}}},
      {"no hit: no groups", 4, "zzz", "", &kUnknown, {}},
  };
  for (const auto& c : cases) {
    const std::vector<Partner> listed(four.begin(), four.begin() + static_cast<long>(c.count));
    const auto groups = build_device_groups(listed, device_filter(c.search, c.folder), *c.presence);
    std::vector<std::pair<std::string_view, std::vector<std::string>>> got;
    for (const auto& g : groups) got.emplace_back(g.title_key, ids(g.entries));
    EXPECT_EQ(got, c.groups) << c.name;
  }
}

TEST(DeviceGroups, FolderRowsCountListedEntries) {
  Book book;
  book.entries = {entry("1", "", "Kunden"), entry("2", "", "Kunden"), entry("3", "", " Kunden"),
                  entry("4", "", "Arbeit"), entry("5", "", "Alt")};
  book.entries[4].deleted = true;
  const auto listed = listed_partners(book.entries);
  const auto rows = folder_rows(book, listed, "Alle");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Alle");
  EXPECT_EQ(rows[0].value, "");
  EXPECT_EQ(rows[0].count, 4u);
  EXPECT_EQ(rows[1].value, "Arbeit");
  EXPECT_EQ(rows[1].count, 1u);
  EXPECT_EQ(rows[2].value, "Kunden");
  EXPECT_EQ(rows[2].count, 2u);  // " Kunden" is listed under its trimmed name but not counted
}

TEST(DeviceNames, DisplayNameIconAndLastConnection) {
  const PresenceLookup reports = [](std::string_view id) {
    if (id == "111111111") return std::optional<DevicePresence>(DevicePresence{true, "  Laptop Anna "});
    if (id == "222222222") return std::optional<DevicePresence>(DevicePresence{false, "  "});
    return std::optional<DevicePresence>();
  };
  EXPECT_EQ(device_display_name(entry("111111111", " Werkstatt "), reports), " Werkstatt ");
  EXPECT_EQ(device_display_name(entry("111111111", " "), reports), "Laptop Anna");
  EXPECT_EQ(device_display_name(entry("222222222"), reports), "222 222 222");
  EXPECT_EQ(device_display_name(entry("1234567890"), reports), "1 234 567 890");

  const struct {
    const char* name;
    std::string_view icon;
  } icons[] = {{"MacBook Pro", "laptop"}, {"Notebook Büro", "laptop"}, {"NOTE 7", "laptop"},
               {"LAPTOP", "laptop"},      {"Büro-PC", "monitor"},      {"", "monitor"}};
  for (const auto& c : icons) EXPECT_EQ(device_kind_icon(c.name), c.icon) << c.name;

  const std::uint64_t now = 1'750'000'000;
  const struct {
    std::uint64_t last;
    const char* text;
  } times[] = {{0, "noch nie"},
               {now - 59, "gerade eben"},
               {now - 60, "vor 1 Min."},
               {now - 3599, "vor 59 Min."},
               {now - 86399, "vor 23 Std."},
               {now - 86400, "gestern"},
               {now - 172800, "vor 2 Tagen"},
               {now + 500, "gerade eben"}};
  for (const auto& c : times) EXPECT_EQ(last_connection_text(c.last, now), c.text) << c.last;
}

class DeviceActions : public ::testing::Test {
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
  }
  void TearDown() override {
    if (app->session_task) end_remote_session(*app);
  }
  Book file() { return read_partners_file().value_or(Book{}); }

  test::TempConfig config;
  std::unique_ptr<MainApp> app;
};

TEST_F(DeviceActions, AddingChecksTheIdAndRecordsTheDevice) {
  record_partner_connect(app->partners, "111111111", "", false);
  record_partner_connect(app->partners, "222222222", "", false);
  delete_partner(app->partners, "222222222");
  const struct {
    const char* id;
    const char* error;
  } refused[] = {{"12 345 678", "dev.add_bad_id"},
                 {"12345678901", "dev.add_bad_id"},
                 {"", "dev.add_bad_id"},
                 {"497 628 420", "dev.add_self"},
                 {"111-111-111", "dev.add_known"}};
  for (const auto& c : refused) {
    app->add_device = AddDeviceState{c.id, "Name", "", "", ""};
    confirm_add_device(*app);
    ASSERT_TRUE(app->add_device) << c.id;
    EXPECT_EQ(app->add_device->error, tr(c.error)) << c.id;
  }
  EXPECT_EQ(file().entries.size(), 2u);

  app->search_text = "333";
  app->add_device = AddDeviceState{"333 444 555", " Laptop Anna ", " Kunden ", "pw 1", "alt"};
  confirm_add_device(*app);
  EXPECT_FALSE(app->add_device);
  EXPECT_EQ(app->selected_device, "333444555");
  EXPECT_EQ(app->search_text, "");
  const auto added = find_partner(file().entries, "333444555");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "Laptop Anna");
  EXPECT_EQ(added->group, "Kunden");
  EXPECT_EQ(added->count, 1u);
  EXPECT_EQ(partner_password(app->partners, "333444555"), "pw 1");

  // A deleted device may be added again: its tombstone comes back.
  app->add_device = AddDeviceState{"222222222", "", "", "", ""};
  confirm_add_device(*app);
  EXPECT_FALSE(app->add_device);
  EXPECT_TRUE(find_partner(file().entries, "222222222"));
  EXPECT_EQ(file().entries.size(), 3u);
}

TEST_F(DeviceActions, RequestsEditFavouriteAndRemove) {
  record_partner_connect(app->partners, "111111111", "geheim", true);
  set_partner_name(app->partners, "111111111", "Werkstatt");
  set_partner_note(app->partners, "111111111", "Notiz");
  record_partner_connect(app->partners, "222222222", "", false);

  carry_out_device_requests(*app, DeviceRequests{.edit = "111111111"});
  ASSERT_TRUE(app->edit_device);
  EXPECT_EQ(app->selected_device, "111111111");
  EXPECT_EQ(app->edit_device->name, "Werkstatt");
  EXPECT_EQ(app->edit_device->note, "Notiz");
  EXPECT_EQ(app->edit_device->password, "");

  // Saving with an empty password keeps the stored one.
  app->edit_device->name = "  Halle 2 ";
  app->edit_device->folder = "Kunden";
  app->edit_device->note = "  neu \n";
  save_device_edit(*app);
  EXPECT_FALSE(app->edit_device);
  auto p = find_partner(file().entries, "111111111");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Halle 2");
  EXPECT_EQ(p->group, "Kunden");
  EXPECT_EQ(p->note, "neu");
  EXPECT_EQ(partner_password(app->partners, "111111111"), "geheim");
  // A typed password replaces it; the removal button drops it at once.
  app->edit_device = EditDeviceState{"111111111", "Halle 2", "anders", "Kunden", ""};
  save_device_edit(*app);
  EXPECT_EQ(partner_password(app->partners, "111111111"), "anders");
  forget_device_password(*app, "111111111");
  EXPECT_FALSE(find_partner(file().entries, "111111111")->secret);

  carry_out_device_requests(*app, DeviceRequests{.favorite = "222222222"});
  EXPECT_TRUE(find_partner(file().entries, "222222222")->favorite);
  carry_out_device_requests(*app, DeviceRequests{.favorite = "222222222"});
  EXPECT_FALSE(find_partner(file().entries, "222222222")->favorite);

  // Removing another device leaves the selection; removing the selected one
  // closes the details and the edit card. Both stay as tombstones.
  app->edit_device = EditDeviceState{"111111111", "", "", "", ""};
  carry_out_device_requests(*app, DeviceRequests{.remove = "222222222"});
  EXPECT_EQ(app->selected_device, "111111111");
  EXPECT_TRUE(app->edit_device);
  carry_out_device_requests(*app, DeviceRequests{.remove = "111111111"});
  EXPECT_FALSE(app->selected_device);
  EXPECT_FALSE(app->edit_device);
  const Book book = file();
  ASSERT_EQ(book.entries.size(), 2u);
  for (const auto& e : book.entries) {
    EXPECT_TRUE(e.deleted) << e.id;
    EXPECT_GT(e.at, 0u) << e.id;
  }
  EXPECT_EQ(book.entries[0].name, "Halle 2");  // kept in the tombstone
  EXPECT_TRUE(listed_partners(book.entries).empty());
}

TEST_F(DeviceActions, ConnectAndAskRequestsStartSessions) {
  record_partner_connect(app->partners, "111111111", "geheim", true);
  carry_out_device_requests(*app, DeviceRequests{.connect = "111111111"});
  ASSERT_TRUE(app->session_target);  // the stored password started it at once
  EXPECT_EQ(app->connect_password, "geheim");
  end_remote_session(*app);

  app->connect_password = "x";
  carry_out_device_requests(*app, DeviceRequests{.ask = "222 222 222"});
  ASSERT_TRUE(app->session_target);
  EXPECT_EQ(app->session_target->first, "222222222");
  EXPECT_EQ(app->connect_password, "");
  EXPECT_EQ(app->selected_device, "222 222 222");
  ASSERT_TRUE(app->pending_record);
  EXPECT_EQ(app->pending_record->password, "");
  end_remote_session(*app);

  // The own device is refused with the start page's text.
  carry_out_device_requests(*app, DeviceRequests{.ask = "497628420"});
  EXPECT_FALSE(app->session_target);
  EXPECT_EQ(app->notice, tr("start.self"));
}

}  // namespace
}  // namespace ze
