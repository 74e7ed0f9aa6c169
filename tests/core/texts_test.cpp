#include "core/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace ze {
namespace {

// Restores the language byte after each test.
class Texts : public ::testing::Test {
 protected:
  void TearDown() override { ui_language_english = 0; }
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size()))
    ++n;
  return n;
}

TEST_F(Texts, TableShape) {
  std::set<std::string_view> keys;
  const std::regex key_form("[a-z]+\\.[a-z0-9_]+");
  int with_placeholder = 0;
  int with_second_name = 0;
  for (const auto& row : UI_TEXTS) {
    EXPECT_TRUE(keys.insert(row.key).second) << "duplicate " << row.key;
    EXPECT_TRUE(std::regex_match(std::string(row.key), key_form)) << row.key;
    EXPECT_FALSE(row.de.empty()) << row.key;
    EXPECT_FALSE(row.en.empty()) << row.key;
    // A placeholder appears once in both languages or in neither.
    EXPECT_EQ(count(row.de, "{}"), count(row.en, "{}")) << row.key;
    EXPECT_LE(count(row.de, "{}"), 1u) << row.key;
    if (count(row.de, "{}") == 1) ++with_placeholder;
    EXPECT_EQ(count(row.de, "Quorlantix") > 0, count(row.en, "Quorlantix") > 0) << row.key;
    if (count(row.de, "Quorlantix") > 0) ++with_second_name;
    EXPECT_EQ(count(row.de, "Z-Elmora"), 0u) << row.key << ": stored texts use the second name";
  }
  EXPECT_EQ(keys.size(), 387u);
  EXPECT_EQ(with_placeholder, 32);
  EXPECT_EQ(with_second_name, 19);
}

TEST_F(Texts, AStoredTextOfTheTableReadsInTheLanguageShownNow) {
  struct Case {
    std::uint8_t language;
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {1, "Bereit - warte auf Verbindungen", "Ready - waiting for connections"},
      {0, "Ready - waiting for connections", "Bereit - warte auf Verbindungen"},
      {1, "Ready - waiting for connections", "Ready - waiting for connections"},
      {1, "Z-Elmora - Sitzung", "Z-Elmora - Session"},  // stored with the product name shown
      {0, "Relay meldet: voll", "Relay meldet: voll"},  // not from the table
      {1, "", ""},
  };
  for (const auto& c : cases) {
    ui_language_english = c.language;
    EXPECT_EQ(in_current_language(c.stored), c.shown) << c.stored << " / " << int(c.language);
  }
}

TEST_F(Texts, Lookup) {
  struct Case {
    std::uint8_t language;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {0, "nav.start", "Start"},
      {1, "nav.start", "Home"},
      {2, "nav.start", "Start"},  // only 1 selects English
      {255, "nav.devices", "Geräte"},
      {0, "start.nosession", "Keine aktive Sitzung"},
      {0, "dev.add_id", "Z-Elmora-ID"},
      {1, "dev.add_id", "Z-Elmora ID"},
      {0, "acc.title", "Bramsol-Konto"},  // the maker's name stays
      {1, "acc.title", "Bramsol account"},
      {0, "sess.window", "Z-Elmora - Sitzung"},
      {1, "host.mac_permissions",
       "To share this computer: Z-Elmora shows the picture of the X11 session and controls it through the X "
       "extension XTEST - without XTEST viewers can only watch."},
      {0, "nav.start ", "nav.start "},  // unknown keys come back unchanged
      {0, "NAV.START", "NAV.START"},
      {1, "nav", "nav"},
      {0, "", ""},
      {0, "x.{}", "x.{}"},
  };
  for (const auto& c : cases) {
    ui_language_english = c.language;
    EXPECT_EQ(tr(c.key), c.expected) << c.key << " / " << int(c.language);
  }
}

TEST_F(Texts, ResultsStayValidAndPlainTextsAreTheTablesOwn) {
  EXPECT_EQ(tr("nav.start").data(), UI_TEXTS[0].de.data());
  std::string_view replaced = tr("meet.window");
  std::string_view unknown = tr(std::string("kein.schluessel"));
  for (int i = 0; i < 100; ++i) tr(std::string("other.key") + std::to_string(i));
  EXPECT_EQ(replaced, "Z-Elmora Meet");
  EXPECT_EQ(tr("meet.window").data(), replaced.data()) << "one built copy per text";
  EXPECT_EQ(unknown, "kein.schluessel");
}

TEST_F(Texts, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (tr("setup.auto") != "Z-Elmora wird auf diesem Gerät eingerichtet …") ++bad;
        if (tr("unbekannt." + std::to_string(i % 7)) != "unbekannt." + std::to_string(i % 7)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Texts, FormatReplacesOnlyTheFirstPlaceholder) {
  EXPECT_EQ(tr_fmt("dev.count", "3"), "3 Geräte");
  EXPECT_EQ(tr_fmt("pwask.title", "Büro"), "Mit Büro verbinden");
  EXPECT_EQ(tr_fmt("nav.start", "ignored"), "Start");
  EXPECT_EQ(tr_fmt("a{}b{}", "X"), "aXb{}");
  EXPECT_EQ(tr_fmt("dev.count", "{}"), "{} Geräte");
  ui_language_english = 1;
  EXPECT_EQ(tr_fmt("setup.done", "Anna"),
            "Done - installation is running. Anna now sees this device in the list.");
}

TEST_F(Texts, LanguageByteFromStoredChoice) {
  const std::pair<const char*, std::uint8_t> cases[] = {{"en", 1}, {"en-GB", 1}, {"english", 1}, {"e", 0},
                                                        {"EN", 0}, {"", 0},      {"de", 0},      {" en", 0}};
  for (auto [stored, byte] : cases) EXPECT_EQ(language_byte_for(stored), byte) << stored;
}

TEST(RelativeTime, Phrases) {
  const std::uint64_t now = 1'800'000'000'000;
  const std::uint64_t min = 60'000, hour = 60 * min, day = 24 * hour;
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "gerade eben"},
      {59'999, "gerade eben"},
      {min, "vor 1 Min."},
      {hour - 1, "vor 59 Min."},
      {hour, "vor 1 Std."},
      {day - 1, "vor 23 Std."},
      {day, "gestern"},
      {25 * hour, "gestern"},
      {2 * day - 1, "gestern"},
      {2 * day, "vor 2 Tagen"},
      {400 * day + 5 * hour, "vor 400 Tagen"},
  };
  for (auto [ago, text] : cases) EXPECT_EQ(relative_time_text_at(now - ago, now), text) << ago;
  EXPECT_EQ(relative_time_text_at(0, now), "noch nie");
  EXPECT_EQ(relative_time_text_at(now + day, now), "gerade eben") << "future";

  auto real_now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_EQ(relative_time_text(static_cast<std::uint64_t>(real_now) - 48 * hour - min), "vor 2 Tagen");
  EXPECT_EQ(relative_time_text(0), "noch nie");
}

}  // namespace
}  // namespace ze
