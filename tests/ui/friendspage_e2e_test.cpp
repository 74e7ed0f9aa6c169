// The friends page as people use it, on two private X screens driven with
// xdotool: A's window and B's window (B also hosts its screen) meet through
// the stand-in relay; A asks B by ID, B accepts on its page, A connects to
// its online friend with one click and sees B's screen, then invites B to a
// new meeting, whose invitation reaches B's clipboard through the session.
#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"
#include "relay_client.h"
#include "services/freunde_json.h"
#include "support/x11_desk.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace test;

// The rail's friends entry, from the window's top-left corner.
constexpr int kRailX = 28, kFriendsY = 216;

// Each button filled with the colour, top to bottom: runs of 150 to 330
// pixels in rows close together (the label's rows break the runs).
std::vector<Box> buttons_of(const Picture& p, std::uint32_t colour) {
  std::vector<Box> out;
  std::optional<Box> open;
  auto close = [&] {
    if (open && open->y1 - open->y0 >= 15) out.push_back(*open);
    open.reset();
  };
  for (int y = 0; y < p.height; ++y) {
    const std::vector<Box> runs = colour_runs(p, y, colour, 150, 330);
    const std::optional<Box> row = runs.empty() ? std::nullopt : std::optional(runs.back());
    if (open && y - open->y1 > 16) close();
    if (!row) continue;
    if (open && std::abs(row->cx() - open->cx()) < 30) {
      open->x0 = std::min(open->x0, row->x0);
      open->x1 = std::max(open->x1, row->x1);
      open->y1 = y;
    } else {
      close();
      open = row;
    }
  }
  close();
  return out;
}

std::optional<Buch> friends_file(const TempConfig& dir) {
  const fs::path file = dir.path() / "freunde.json";
  if (!fs::exists(file)) return std::nullopt;
  auto book = read_friends_file(read_file(file));
  if (!book) return std::nullopt;
  return *book;
}

bool lists_friend(const TempConfig& dir, const std::string& id) {
  auto book = friends_file(dir);
  return book && std::any_of(book->freunde.begin(), book->freunde.end(),
                             [&](const Freund& f) { return f.qxid == id; });
}

class FriendsPageE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const TempConfig& dir, const std::string& display,
                                         std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"QX_CONFIG", dir.str()},  {"HOME", dir.str()},
                                         {"QX_RELAY", relay.url()}, {"QX_ALLOW_INSECURE_RELAY", "1"},
                                         {"QX_NOP2P", "1"},         {"QX_AUTOCONFIRM", "\x01unset"},
                                         {"QX_MEET", meet_url},     {"DISPLAY", display}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The window with its start page drawn.
  std::unique_ptr<Child> start_window(const TempConfig& dir, const Xvfb& screen, const std::string& name,
                                      std::map<std::string, std::string> extra = {}) {
    write_file(dir.path() / "appearance.json", "{\"preset\": \"dunkel\"}");
    write_file(dir.path() / "name.txt", name);
    auto child = std::make_unique<Child>(std::vector<std::string>{program_path().string()},
                                         env(dir, screen.display(), extra));
    XDisplay x(screen.display());
    EXPECT_TRUE(wait_until([&] { return find_button(x.grab(), kAccent).has_value(); }, 40s))
        << child->output();
    return child;
  }

  // The main window's top-left corner on the screen.
  static std::pair<int, int> window_origin(XDisplay& x) {
    const ::Window w = x.find("Z-Elmora", true);
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (w) XTranslateCoordinates(x.get(), w, DefaultRootWindow(x.get()), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }

  // Whether the marker stands left of the rail's friends entry.
  static bool marked(const Picture& p, int ox, int oy) {
    return colour_count(p, Box{ox, oy + kFriendsY - 4, ox + 8, oy + kFriendsY + 4}, kAccent) > 0;
  }

  // The friends page: the rail entry marked and the request form's button.
  std::optional<Box> open_friends_page(const Xvfb& screen) {
    XDisplay x(screen.display());
    const auto [ox, oy] = window_origin(x);
    Desk(screen.display()).click(ox + kRailX, oy + kFriendsY);
    std::optional<Box> send;
    const bool shown = wait_until(
        [&] {
          const Picture p = x.grab();
          auto found = buttons_of(p, kAccent);
          // The marker at the rail's left edge shows the friends entry.
          if (found.empty() || !marked(p, ox, oy)) return false;
          send = found[0];
          return true;
        },
        20s);
    if (!shown) {
      keep_shot(x.grab(), "friends_page_not_shown");
      ADD_FAILURE() << "window at " << ox << "," << oy;
      return std::nullopt;
    }
    return send;
  }

  // The ID the relay gave the host of that name.
  std::string registered_id(const std::string& name) {
    const std::regex pattern("registered id ([0-9]+) name \"" + name + "\"");
    auto line =
        relay.child().wait_for_line([&](const std::string& l) { return std::regex_search(l, pattern); }, 30s);
    std::smatch m;
    return line && std::regex_search(*line, m, pattern) ? m[1].str() : std::string();
  }

  Xvfb screen_a{"1600x1000x24"};
  Xvfb screen_b{"1920x1080x24"};
  TempConfig relay_dir, config_a, config_b;
  RelayProcess relay{relay_dir.path() / "ids.txt", nullptr, 0, RelayOptions{{"--accounts", relay_dir.str()}}};
  Child meet{{server_path("meet").string(), "--listen", "127.0.0.1:0"}};
  std::string meet_url = wait_for_listening_url(meet, 10s).value_or("");
};

TEST_F(FriendsPageE2e, AskAcceptConnectAndInviteFromThePage) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  XDisplay xb(screen_b.display());
  xb.paint_pattern();
  auto window_b = start_window(config_b, screen_b, "Bert", {{"QX_PASSWORD", "geheim12"}});
  auto window_a = start_window(config_a, screen_a, "Anna");
  const std::string id_b = registered_id("Bert"), id_a = registered_id("Anna");
  ASSERT_EQ(id_b.size(), 9u) << relay.child().output();
  ASSERT_EQ(id_a.size(), 9u) << relay.child().output();

  // A asks B by ID, submitted with Enter.
  XDisplay xa(screen_a.display());
  Desk desk_a(screen_a.display()), desk_b(screen_b.display());
  auto send_a = open_friends_page(screen_a);
  ASSERT_TRUE(send_a);
  desk_a.click(send_a->x0 - 200, send_a->cy());
  desk_a.type(id_b.substr(0, 3) + " " + id_b.substr(3, 3) + " " + id_b.substr(6));
  desk_a.hold("Return");
  ASSERT_TRUE(wait_until(
      [&] {
        auto book = friends_file(config_a);
        return book && !book->anfragen.empty() && book->anfragen[0].qxid == id_b;
      },
      20s))
      << window_a->output();

  // B's page shows the request once B has synced; B accepts there.
  ASSERT_TRUE(open_friends_page(screen_b));
  std::vector<Box> on_b;
  ASSERT_TRUE(wait_until(
      [&] {
        on_b = buttons_of(xb.grab(), kAccent);
        return on_b.size() >= 2;
      },
      40s))
      << "the request's accept button";
  desk_b.click(on_b[1].cx(), on_b[1].cy());
  ASSERT_TRUE(wait_until([&] { return lists_friend(config_b, id_a); }, 10s));

  // A's next sync lists B online: "Fernwartung" is live and connects.
  std::vector<Box> on_a;
  ASSERT_TRUE(wait_until(
      [&] {
        on_a = buttons_of(xa.grab(), kAccent);
        return on_a.size() >= 2 && lists_friend(config_a, id_b);
      },
      40s))
      << window_a->output();
  const Box remote = on_a[1];
  desk_a.click(remote.cx(), remote.cy());
  // No stored password: the question opens with the password field ready.
  ASSERT_TRUE(wait_until([&] { return buttons_of(xa.grab(), kAccent).size() == 1; }, 10s));
  desk_a.type("geheim12");
  desk_a.hold("Return");
  ::Window session = 0;
  ASSERT_TRUE(wait_until([&] { return (session = xa.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window_a->output() << window_b->output();
  PatternSeen seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = pattern_in(xa.grab(session));
        return seen.magenta > 0.03 && seen.green > 0.15;
      },
      30s))
      << "magenta " << seen.magenta << " green " << seen.green;
  keep_shot(xa.grab(session), "friends_session");

  // The session window goes aside; A invites B to a meeting from its card.
  desk_a.run({"/usr/bin/xdotool", "windowmove", std::to_string(session), "1190", "0"});
  ASSERT_TRUE(open_friends_page(screen_a));
  desk_a.click(remote.x0 - 8 - 35, remote.cy());
  ASSERT_TRUE(wait_until(
      [&] {
        auto file = read_config_file(config_a.path() / "meine-meetings.json");
        if (file.state != ReadState::ok) return false;
        return file.content.find("Mit Bert") != std::string::npos;
      },
      20s))
      << window_a->output() << meet.output();
  // The invitation went to A's clipboard and through the session to B's.
  std::string on_b_clipboard;
  EXPECT_TRUE(XclipTexts::wait_for(
      screen_b, [](const std::string& text) { return text.starts_with("Mit Bert\nMeeting-ID: "); },
      on_b_clipboard))
      << on_b_clipboard;
  EXPECT_NE(on_b_clipboard.find(meet_url + "/?room="), std::string::npos) << on_b_clipboard;
}

}  // namespace
}  // namespace ze
