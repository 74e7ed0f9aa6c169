// What the meeting page opens for its join form, and the toast's fading.
#include "meetui/meetpage.h"

#include <gtest/gtest.h>

#include "meetui/meethost.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(MeetingPage, JoinFormGivesTheMeetingToOpen) {
  const std::string key(43, 'k');
  struct Case {
    const char* id;
    const char* password;
    std::optional<MeinMeeting> opened;
  };
  const Case cases[] = {
      // Blanks around the ID go, inner characters and the password stay.
      {"  482-913-770 ", " geheim ", MeinMeeting{"482-913-770", "", " geheim ", "", ""}},
      {"a b", "", MeinMeeting{"a b", "", "", "", ""}},
      {"   ", "pw", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_to_join(c.id, c.password), c.opened) << c.id;
  // An invitation link in the ID field brings its own password and key.
  const std::string link = "https://m.test/?room=7-7&pass=a%20b#k=" + key;
  EXPECT_EQ(meeting_to_join(link, "ignored"), (MeinMeeting{"7-7", "", "a b", "", key}));
}

TEST(MeetingPage, ToastFadesAfterItsTime) {
  const std::pair<std::chrono::milliseconds, std::optional<float>> cases[] = {
      {0ms, 1.0f}, {1800ms, 1.0f}, {2100ms, 0.5f}, {2400ms, 0.0f}, {2401ms, std::nullopt}};
  for (const auto& [age, alpha] : cases) {
    const auto got = toast_alpha(age);
    ASSERT_EQ(got.has_value(), alpha.has_value()) << age.count();
    if (alpha) {
      EXPECT_NEAR(*got, *alpha, 1e-4) << age.count();
    }
  }
}

}  // namespace
}  // namespace ze
