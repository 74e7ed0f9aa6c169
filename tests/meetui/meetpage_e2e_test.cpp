// The meeting page as people use it: a private X server per person, the
// program's window, clicks and typing through xdotool, and the stand-in
// meeting server on loopback. What the page did is read from the screen,
// the clipboard, meine-meetings.json and the meeting windows it opened.
#include <gtest/gtest.h>

#include "meet/meet.h"
#include "support/env_guard.h"
#include "support/meet_desk.h"
#include "support/pulse.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using namespace test;

class MeetPageE2e : public ::testing::Test {
 protected:
  struct Person {
    explicit Person(const std::string& screen_size)
        : screen(screen_size), x(screen.display()), desk(screen.display()) {}
    Xvfb screen;
    TempConfig config;
    XDisplay x;
    Desk desk;
    std::unique_ptr<Child> window;
  };

  std::map<std::string, std::string> env(const Person& p) {
    auto e = no_sound_env();
    e.insert({{"QX_CONFIG", p.config.str()},
              {"HOME", p.config.str()},
              {"DISPLAY", p.screen.display()},
              {"QX_RELAY", "ws://127.0.0.1:9/qx/ws"},
              {"QX_ALLOW_INSECURE_RELAY", "1"},
              {"QX_MEET", meet_url}});
    return e;
  }

  // Starts the window and opens its meeting page; false when it did not show.
  bool open_page(Person& p) {
    return start_main_window(p.window, p.config, env(p), p.x) && open_meet_page(p.x, p.desk);
  }

  static std::vector<MeinMeeting> own_meetings(const Person& p) {
    EnvGuard guard{{"QX_CONFIG"}};
    ::setenv("QX_CONFIG", p.config.str().c_str(), 1);
    return load_my_meetings();
  }

  // The meeting window once it is mapped (moved off the main window's page).
  ::Window meeting_window(Person& p) { return place_meeting_window(p.x, p.desk, 1000); }

  Child meet{{server_path("meet").string(), "--listen", "127.0.0.1:0"}};
  std::string meet_url = wait_for_listening_url(meet, 60s).value_or("");
};

TEST_F(MeetPageE2e, EncryptedMeetingIsCreatedOpenedAndJoinedByItsInvitation) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Person a("1600x1000x24"), b("1600x1000x24");
  ASSERT_TRUE(open_page(a)) << a.window->output();
  const Picture page = a.x.grab();
  const std::vector<Box> buttons = meet_page_buttons(page);
  const Box start = buttons.front();
  // The encryption switch sits between the title field and the button.
  const auto fields = fields_above(page, start.x0 + 4, start.y0 - 2, kFieldFill);
  ASSERT_FALSE(fields.empty()) << "title field above the start button";
  a.desk.click(start.x0 + 8, fields[0].y1 + 26);
  ASSERT_TRUE(wait_until(
      [&] {
        return colour_count(a.x.grab(), Box{start.x0, fields[0].y1 + 18, start.x0 + 17, fields[0].y1 + 34},
                            kAccent) > 100;
      },
      60s))
      << "the switch turns on";
  a.desk.click(start.cx(), start.cy());

  // The window opens on its pre-join screen and the meeting is remembered.
  ASSERT_NE(meeting_window(a), 0u) << a.window->output();
  ASSERT_TRUE(wait_until([&] { return own_meetings(a).size() == 1; }, 60s));
  const MeinMeeting made = own_meetings(a).front();
  EXPECT_FALSE(made.id.empty());
  EXPECT_EQ(made.e2e.size(), 43u) << "an encrypted meeting has its room key";

  // Below the start button: the new meeting's own "Beitreten", and beside
  // it "Einladung kopieren".
  const std::string invitation = copy_new_meetings_invitation(a.screen, a.x, a.desk, start);
  ASSERT_NE(invitation.find("#k="), std::string::npos) << invitation;
  const auto invited = meeting_from_invitation(invitation);
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->id, made.id);
  EXPECT_EQ(invited->passwort, made.passwort);
  EXPECT_EQ(invited->e2e, made.e2e);

  // B types the invitation's link into the ID field and joins.
  ASSERT_TRUE(open_page(b)) << b.window->output();
  const Picture page_b = b.x.grab();
  const Box join = meet_page_buttons(page_b).back();
  const auto join_fields = fields_above(page_b, join.x0 + 4, join.y0 - 2, kFieldFill);
  ASSERT_GE(join_fields.size(), 2u) << "password and ID fields above the join button";
  b.desk.click(join_fields[1].cx(), join_fields[1].cy());
  b.desk.type(invitation.substr(invitation.rfind('\n') + 1));
  b.desk.click(join.cx(), join.cy());
  ASSERT_NE(meeting_window(b), 0u) << b.window->output();
  ASSERT_TRUE(wait_until([&] { return own_meetings(b).size() == 1; }, 60s));
  EXPECT_EQ(own_meetings(b).front().id, made.id);
  EXPECT_EQ(own_meetings(b).front().passwort, made.passwort);
  EXPECT_EQ(own_meetings(b).front().e2e, made.e2e) << "the link's key came along";
}

TEST_F(MeetPageE2e, RunningListDropsGoneMeetingsAndPicksOne) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Person a("1600x1000x24");
  std::vector<MeinMeeting> running;
  {
    EnvGuard guard{{"QX_MEET"}};
    ::setenv("QX_MEET", meet_url.c_str(), 1);
    for (const char* title : {"Erstes", "Zweites"}) {
      auto m = create_meeting(title, false);
      ASSERT_TRUE(m) << m.error();
      running.push_back(*m);
    }
  }
  // Newest first; the middle one is gone from the server.
  const MeinMeeting gone{"999-999-999", "Weg", "x", "", ""};
  {
    EnvGuard guard{{"QX_CONFIG"}};
    ::setenv("QX_CONFIG", a.config.str().c_str(), 1);
    ASSERT_TRUE(save_my_meetings({running[1], gone, running[0]}));
  }
  ASSERT_TRUE(open_page(a)) << a.window->output();
  ASSERT_TRUE(wait_until([&] { return own_meetings(a).size() == 2; }, 60s))
      << "the refresh drops the gone one";
  EXPECT_EQ(own_meetings(a), (std::vector<MeinMeeting>{running[1], running[0]}));

  // Two rows below the join button; the second row's click fills the ID
  // (the password stays empty), and joining puts that meeting first.
  const Box join = meet_page_buttons(a.x.grab()).back();
  // Rows are 33 points apart, the first starts below the card's heading.
  std::optional<int> second_row;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = a.x.grab();
        // The rows' green dots in the join column.
        std::vector<int> dots;
        for (int y = join.y1 + 40; y < p.height; ++y) {
          const std::uint32_t c = p.at(join.x0 + 8, y);
          const int g = (c >> 8) & 0xff, r = c >> 16;
          if (g > 150 && r < 120 && (dots.empty() || y - dots.back() > 12)) dots.push_back(y);
        }
        if (dots.size() == 2) second_row = dots[1];
        return dots.size() == 2;
      },
      60s))
      << "two running rows";
  a.desk.click(join.x0 + 80, *second_row);
  a.desk.click(join.cx(), join.cy());
  ASSERT_NE(meeting_window(a), 0u) << a.window->output();
  ASSERT_TRUE(wait_until([&] { return own_meetings(a).front().id == running[0].id; }, 60s));
  EXPECT_EQ(own_meetings(a).front().passwort, "") << "a row gives the ID only";
}

}  // namespace
}  // namespace ze
