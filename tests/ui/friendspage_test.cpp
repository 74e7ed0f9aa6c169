// The friends page's texts: what each notice says, the cut of a long
// request message and the info line and device list of a friend.
#include "ui/friendspage.h"

#include <gtest/gtest.h>

#include "core/texts.h"

namespace ze {
namespace {

TEST(FriendsPageTexts, NoticesBecomeTheStatusLine) {
  using Kind = FriendsNotice::Kind;
  const std::pair<FriendsNotice, std::optional<std::string>> cases[] = {
      {{Kind::Synced, "", 3, 1}, std::nullopt},
      {{Kind::Sent, "123 456 789"}, "Anfrage an 123 456 789 ist raus."},
      {{Kind::BothAsked, "Ida"}, "Ida hatte dich auch gefragt - ihr seid jetzt Freunde."},
      {{Kind::Accepted, "Ida"}, "Ida ist jetzt dein Freund."},
      {{Kind::Declined, "@sonne"}, "Anfrage von @sonne abgelehnt."},
      {{Kind::Removed, "Ida"}, "Ida entfernt."},
      {{Kind::Failed, "Relay meldet Fehler 500"}, "Relay meldet Fehler 500"},
  };
  for (const auto& [notice, text] : cases) EXPECT_EQ(notice_status_text(notice), text);
}

TEST(FriendsPageTexts, LongMessagesAreCutToNinetyCharacters) {
  const std::string ninety(90, 'x');
  EXPECT_EQ(shortened_message(ninety), ninety);
  EXPECT_EQ(shortened_message(ninety + "y"), std::string(89, 'x') + "\u2026");
  // Characters, not bytes: 91 umlauts keep 89 of them whole.
  std::string umlauts;
  for (int i = 0; i < 91; ++i) umlauts += "\u00e4";
  const std::string cut = shortened_message(umlauts);
  EXPECT_EQ(cut, umlauts.substr(0, 89 * 2) + "\u2026");
  EXPECT_EQ(shortened_message(umlauts.substr(0, 180)), umlauts.substr(0, 180));
  EXPECT_EQ(shortened_message(""), "");
}

TEST(FriendsPageTexts, InfoLineAndDeviceList) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    Freund f;
    std::string line;
  };
  const Case cases[] = {
      {Freund{.qxid = "123456789", .online = true}, "123 456 789 \u00b7 online"},
      {Freund{.qxid = "", .name = "Sonne", .online = true, .handle = "sonne"},
       "@sonne \u00b7 kein Z-Elmora-PC"},
      {Freund{.qxid = "123456789", .name = " @sonne ", .online = true, .handle = "sonne"},
       "123 456 789 \u00b7 online"},
      {Freund{.qxid = "123456789",
              .online = true,
              .geraete = {{"123456789", "A", true}, {"555666777", "B"}, {"888999000", "C"}}},
       "123 456 789 +2 PC \u00b7 online"},
      {Freund{.qxid = "123456789", .geraete = {{"123456789", "A"}}},
       "123 456 789 \u00b7 " + relative_time_text_at(0, now)},
  };
  for (const auto& c : cases) EXPECT_EQ(friend_info_line(c.f, now), c.line);

  EXPECT_EQ(friend_devices_tooltip(cases[3].f), "123 456 789  A  (online)\n555 666 777  B\n888 999 000  C");
  EXPECT_EQ(friend_devices_tooltip(cases[4].f), "") << "one device lists nothing";
}

}  // namespace
}  // namespace ze
