// A friend's "Meeting" button as two friends use it: Anna and Bert, each an
// installation of their own (own X screen, sound server, configuration and
// home folder), both signed in to their accounts on the stand-in relay and
// friends there, with the stand-in meeting server on loopback. Anna presses
// "Meeting" on Bert's card: the meeting is made, its invitation lies on her
// clipboard, her meeting page shows it and she joins. Bert gets the
// invitation as he would in a chat and opens its meeting as a program link:
// his window fills in the meeting page and he joins the same meeting. Both
// meeting windows show two cameras, and the server lists two participants.
#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"
#include "meet/meet.h"
#include "relay_client.h"
#include "services/account.h"
#include "services/freunde.h"
#include "support/env_guard.h"
#include "support/meet_desk.h"
#include "support/pulse.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The meeting window goes right of the main window (1100 wide).
constexpr int kMeetingX = 1120;
constexpr char kAccountPassword[] = "geheim 1";

struct Person {
  Person(std::string device_name, std::string account)
      : name(std::move(device_name)),
        user(std::move(account)),
        screen("2080x1000x24"),
        x(screen.display()),
        desk(screen.display()) {}
  std::string name, user;
  Xvfb screen;
  TempConfig config;
  XDisplay x;
  Desk desk;
  PulseServer pulse;
  std::string secret, token;  // the device's identity, the account's token
  std::string id;             // the device ID the relay gave the identity
  std::unique_ptr<Child> window;
  ::Window meeting = 0;

  Picture meeting_shot() { return x.grab(meeting); }
  // Rests the pointer on an empty part of the main window, where it makes
  // no button of the next page look hovered.
  void rest_pointer() { desk.run({"/usr/bin/xdotool", "mousemove", "600", "690"}); }
};

// Accent buttons of the main window (left of the meeting window), top to
// bottom.
std::vector<Box> main_window_buttons(const Picture& p) {
  std::vector<Box> found = find_buttons(p, kAccent);
  std::erase_if(found, [](const Box& b) { return b.x0 < 60 || b.x0 > kMeetingX - 20; });
  std::ranges::sort(found, [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  return found;
}

// The friend card's "Meeting" button, drawn in the card's own fill with a
// border, left of its "Fernwartung" button: from the gap between the two,
// the first pixels that differ from the fill leftwards are its right edge,
// and it ends where the fill runs on for longer than its padding.
std::optional<Box> meeting_button_left_of(const Picture& p, const Box& remote) {
  const int y = remote.cy();
  const std::uint32_t fill = p.at(remote.x0 - 4, y);
  int x = remote.x0 - 4;
  while (x > 0 && p.at(x, y) == fill) --x;
  const int right = x;
  int left = x, plain = 0;
  for (; x > 0 && plain < 24; --x) {
    if (p.at(x, y) == fill) {
      ++plain;
    } else {
      plain = 0;
      left = x;
    }
  }
  if (right - left < 40 || right - left > 200) return std::nullopt;
  return Box{left, remote.y0, right, remote.y1};
}

// Pixels near the accent colour inside the box: small text in it is
// blended into the ground and seldom hits the colour itself.
int accent_text_pixels(const Picture& p, const Box& box) {
  int n = 0;
  for (int y = std::max(0, box.y0); y <= box.y1 && y < p.height; ++y)
    for (int x = std::max(0, box.x0); x <= box.x1 && x < p.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      n += std::abs(r - 0x2f) < 40 && std::abs(g - 0x86) < 40 && std::abs(b - 0xff) < 60;
    }
  return n;
}

class FriendMeetingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    ::setenv("ZE_ACCOUNT_PASSWORD", kAccountPassword, 1);
    relay = std::make_unique<RelayProcess>(
        relay_dir.path() / "ids.txt", nullptr, 0,
        RelayOptions{.args = {"--accounts", relay_dir.str(), "--add-user", "anna", "--add-user", "bert"}});
  }

  std::map<std::string, std::string> env(const Person& p) {
    auto e = p.pulse.env();
    e.insert({{"QX_TESTKAMERA", "1"},
              {"QX_CONFIG", p.config.str()},
              {"HOME", p.config.str()},
              {"DISPLAY", p.screen.display()},
              {"QX_RELAY", relay->url()},
              {"QX_ALLOW_INSECURE_RELAY", "1"},
              {"QX_NOP2P", "1"},
              {"QX_AUTOCONFIRM", "\x01unset"},
              {"QX_MEET", meet_url},
              {"QX_MEET_PROBE", "127.0.0.1:9"}});
    return e;
  }

  // What the installation's first start and a sign-in on its settings page
  // leave behind: the device's name and identity, and the account's session
  // in the home folder.
  void set_up_installation(Person& p) {
    ::setenv("HOME", p.config.str().c_str(), 1);
    ::setenv("QX_CONFIG", p.config.str().c_str(), 1);
    write_file(p.config.path() / "name.txt", p.name);
    auto identity = load_identity();
    ASSERT_TRUE(identity) << identity.error();
    p.secret = identity->secret;
    auto signed_in = login(relay->url(), p.user, kAccountPassword);
    ASSERT_TRUE(signed_in) << signed_in.error();
    p.token = load_session().value_or(Session{}).token;
    ASSERT_FALSE(p.token.empty());
  }

  // The installation's friends as the relay keeps them, worked from here
  // with its identity and account; its own folder keeps this copy's file.
  std::shared_ptr<FriendsState> friends_of(const Person& p, const TempDir& folder) {
    FriendsSetup setup;
    setup.relay_url = relay->url();
    setup.secret = p.secret;
    setup.device_name = p.name;
    setup.folder = folder.path();
    setup.token = [token = p.token] { return token; };
    return start_friends(std::move(setup));
  }

  // Anna asks Bert, Bert accepts; both learn their device IDs on the way.
  void make_friends(Person& a, Person& b) {
    TempDir folder_a, folder_b;
    auto fa = friends_of(a, folder_a), fb = friends_of(b, folder_b);
    for (auto [state, person] : {std::pair{fa.get(), &a}, std::pair{fb.get(), &b}}) {
      ASSERT_GE(friends_syncs_after(*state, 0, 20s), 1u);
      ASSERT_TRUE(state->reached) << relay->child().output();
      ASSERT_TRUE(has_account_token(*state)) << "signed in";
      person->id = book_copy(*state).qxid;
      ASSERT_EQ(person->id.size(), 9u);
    }
    ASSERT_FALSE(send_friend_request(*fa, b.id));
    ASSERT_TRUE(friends_requests_idle(*fa, 20s));
    auto synced_until = [](FriendsState& s, const std::function<bool()>& done) {
      return wait_until(
          [&] {
            const std::uint64_t seen = friends_syncs_after(s, ~std::uint64_t{0}, 0ms);
            request_sync(*s.wake);
            (void)friends_syncs_after(s, seen, 20s);
            return done();
          },
          30s);
    };
    ASSERT_TRUE(synced_until(*fb, [&] { return !incoming_requests(*fb).empty(); }));
    ASSERT_TRUE(accept_request(*fb, incoming_requests(*fb).at(0)));
    ASSERT_TRUE(friends_requests_idle(*fb, 20s));
    ASSERT_TRUE(synced_until(*fa, [&] { return find_friend(book_copy(*fa).freunde, b.id).has_value(); }));
  }

  // The window, once the relay has registered its device under the ID the
  // friends service knows it by.
  void start_window(Person& p) {
    ASSERT_TRUE(start_main_window(p.window, p.config, env(p), p.x)) << p.window->output();
    const std::regex registered("registered id " + p.id + " name \"" + p.name + "\"");
    ASSERT_TRUE(relay->child().wait_for_line(
        [&](const std::string& line) { return std::regex_search(line, registered); }, 30s))
        << relay->child().output();
  }

  // Two signed-in installations, friends, with their windows running.
  void befriended_windows(Person& a, Person& b) {
    ASSERT_NO_FATAL_FAILURE(set_up_installation(a));
    ASSERT_NO_FATAL_FAILURE(set_up_installation(b));
    ASSERT_NO_FATAL_FAILURE(make_friends(a, b));
    // Bert's window first, so that Anna's first sync finds him online.
    ASSERT_NO_FATAL_FAILURE(start_window(b));
    ASSERT_NO_FATAL_FAILURE(start_window(a));
  }

  // Opens the friends page and presses "Meeting" on the friend's card, which
  // stands left of its "Fernwartung" (live: the friend is online). Returns
  // the page as it was before the press.
  std::optional<Picture> press_friends_meeting_button(Person& p) {
    p.desk.click(kRailX, kRailFriendsY);
    std::vector<Box> buttons;
    Picture page;
    // The request form's button and the card's "Fernwartung".
    const bool shown = wait_until(
        [&] {
          page = p.x.grab();
          buttons = main_window_buttons(page);
          return rail_marks(page, kRailFriendsY) && buttons.size() == 2;
        },
        60s);
    keep_shot(page, "friend_card_" + p.name);
    if (!shown) {
      ADD_FAILURE() << "the friend's card: " << p.window->output();
      return std::nullopt;
    }
    const auto meeting_button = meeting_button_left_of(page, buttons[1]);
    if (!meeting_button) {
      ADD_FAILURE() << "the card's Meeting button";
      return std::nullopt;
    }
    p.desk.click(meeting_button->cx(), meeting_button->cy());
    return page;
  }

  std::vector<MeinMeeting> own_meetings(const Person& p) {
    ::setenv("QX_CONFIG", p.config.str().c_str(), 1);
    return load_my_meetings();
  }

  // Places the meeting window beside the main window and joins there.
  bool join_in_window(Person& p) {
    p.meeting = place_meeting_window(p.x, p.desk, kMeetingX);
    return p.meeting != 0 && press_join_now(p.x, p.desk, kMeetingX);
  }

  EnvGuard guard{{"HOME", "QX_CONFIG", "QX_ALLOW_INSECURE_RELAY", "ZE_ACCOUNT_PASSWORD", "QX_MEET"}};
  TempConfig relay_dir;
  std::unique_ptr<RelayProcess> relay;
  Child meet{{server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"}};
  std::string meet_url = wait_for_listening_url(meet, 10s).value_or("");
};

TEST_F(FriendMeetingE2e, AFriendsMeetingButtonMakesTheMeetingTheInvitedFriendJoins) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Person a("Anna", "anna"), b("Bert", "bert");
  ASSERT_NO_FATAL_FAILURE(befriended_windows(a, b));
  ASSERT_TRUE(press_friends_meeting_button(a));

  // The meeting "Mit Bert" is made and remembered, its invitation is on
  // Anna's clipboard, and her window shows it on the meeting page.
  ASSERT_TRUE(wait_until([&] { return own_meetings(a).size() == 1; }, 30s)) << a.window->output();
  const MeinMeeting made = own_meetings(a).front();
  EXPECT_EQ(made.titel, "Mit Bert");
  EXPECT_TRUE(made.e2e.empty()) << "a friend's meeting is not end-to-end encrypted";
  std::string invitation;
  ASSERT_TRUE(XclipTexts::wait_for(
      a.screen, [](const std::string& text) { return text.starts_with("Mit Bert\nMeeting-ID: "); },
      invitation))
      << invitation;
  const auto invited = meeting_from_invitation(invitation);
  ASSERT_TRUE(invited) << invitation;
  EXPECT_EQ(invited->id, made.id);
  EXPECT_EQ(invited->passwort, made.passwort);
  // The page's "Meeting starten", the new meeting's "Beitreten" below it,
  // and the join column's "Beitreten". The pointer, still where "Meeting"
  // was, moves off the page once the page has switched.
  ASSERT_TRUE(wait_until([&] { return rail_marks(a.x.grab(), kRailMeetY); }, 20s));
  a.rest_pointer();
  std::optional<Box> join_made;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = a.x.grab();
        const std::vector<Box> page = meet_page_buttons(p, kMeetingX - 20);
        if (!rail_marks(p, kRailMeetY) || page.size() < 3) return false;
        for (const Box& bx : page)
          if (bx.x0 < page.front().x1 && bx.y0 > page.front().y1 + 40) join_made = bx;
        return join_made.has_value();
      },
      20s))
      << "the made meeting on the meeting page" << (keep_shot(a.x.grab(), "friend_meeting_page_missing"), "");
  keep_shot(a.x.grab(), "friend_meeting_page");
  a.desk.click(join_made->cx(), join_made->cy());
  ASSERT_TRUE(join_in_window(a)) << a.window->output();

  // Bert opens the invitation's meeting as a program link: a second start
  // hands it to his running window, which fills in the meeting page.
  const std::size_t pass_at = invitation.find("pass=", invitation.rfind('?'));
  ASSERT_NE(pass_at, std::string::npos) << invitation;
  const std::string pass = invitation.substr(pass_at, invitation.find_first_of("#& \n", pass_at) - pass_at);
  Child opened({program_path().string(), "zelmora://meet/" + invited->id + "?" + pass}, env(b));
  ASSERT_EQ(opened.wait_exit(30s), 0) << opened.output();
  EXPECT_NE(opened.output().find("Link an das laufende Fenster uebergeben"), std::string::npos)
      << opened.output();
  b.rest_pointer();
  std::vector<Box> page_b;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = b.x.grab();
        page_b = meet_page_buttons(p, kMeetingX - 20);
        return rail_marks(p, kRailMeetY) && page_b.size() >= 2;
      },
      20s))
      << b.window->output() << (keep_shot(b.x.grab(), "friend_invited_page_missing"), "");
  keep_shot(b.x.grab(), "friend_invited_page");
  b.desk.click(page_b.back().cx(), page_b.back().cy());
  ASSERT_TRUE(join_in_window(b)) << b.window->output();
  ASSERT_TRUE(wait_until([&] { return own_meetings(b).size() == 1; }, 10s));
  EXPECT_EQ(own_meetings(b).front().id, made.id);
  EXPECT_EQ(own_meetings(b).front().passwort, made.passwort);

  // Both are in the one meeting: each window shows both cameras, and the
  // server lists both.
  const bool both = wait_until(
      [&] { return camera_tiles(a.meeting_shot()) == 2 && camera_tiles(b.meeting_shot()) == 2; }, 120s);
  keep_shot(a.meeting_shot(), "friend_meeting_a");
  keep_shot(b.meeting_shot(), "friend_meeting_b");
  EXPECT_TRUE(both) << a.window->output() << b.window->output();
  ::setenv("QX_MEET", meet_url.c_str(), 1);
  std::vector<MeetingPeekEntry> inside;
  EXPECT_TRUE(wait_until(
      [&] {
        auto peeked = peek_meeting(made.id, made.passwort);
        if (peeked) inside = *peeked;
        return inside.size() == 2;
      },
      30s))
      << inside.size() << " participants; " << meet.output();

  // Anna's friends page keeps the result for her next visit.
  a.desk.click(kRailX, kRailFriendsY);
  EXPECT_TRUE(wait_until([&] { return rail_marks(a.x.grab(), kRailFriendsY); }, 20s));
  a.rest_pointer();
  keep_shot(a.x.grab(), "friend_page_after");
}

// While the meeting server does not answer, the window goes on drawing and
// shows that the meeting is being made; when the request gives up, nothing
// is made: the page stays and neither the own meetings nor the clipboard
// change.
TEST_F(FriendMeetingE2e, ACreationThatFailsKeepsThePageAndChangesNothingElse) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Person a("Anna", "anna"), b("Bert", "bert");
  ASSERT_NO_FATAL_FAILURE(befriended_windows(a, b));
  Child stall({"/usr/bin/curl", "-s", "-X", "POST", "-d", "stall", meet_url + "/test/fault"});
  ASSERT_EQ(stall.wait_exit(20s), 0) << stall.output();
  ASSERT_TRUE(press_friends_meeting_button(a));
  // "Meeting wird angelegt ..." in the accent colour between the request
  // form and the card, while the request waits for its answer.
  auto creating = [&] {
    const Picture p = a.x.grab();
    const std::vector<Box> buttons = main_window_buttons(p);
    return buttons.size() == 2 &&
           accent_text_pixels(p, Box{70, buttons[0].y1 + 20, kMeetingX - 100, buttons[1].y0 - 20}) > 20;
  };
  ASSERT_TRUE(wait_until(creating, 20s)) << (keep_shot(a.x.grab(), "friend_meeting_not_creating"), "");
  keep_shot(a.x.grab(), "friend_meeting_creating");
  a.rest_pointer();  // its tooltip would cover the card
  // The request gives up after 20 s.
  const bool ended = wait_until([&] { return !creating(); }, 60s);
  keep_shot(a.x.grab(), "friend_meeting_failed");
  ASSERT_TRUE(ended) << a.window->output();
  EXPECT_TRUE(rail_marks(a.x.grab(), kRailFriendsY)) << "the friends page stays";
  EXPECT_TRUE(own_meetings(a).empty());
  EXPECT_EQ(XclipTexts::get(a.screen).find("Meeting-ID"), std::string::npos) << "no invitation copied";
}

}  // namespace
}  // namespace ze
