// The main window as a person uses it, on private X servers and driven with
// xdotool: the stand-in relay, a host on a second X server, and the window
// connecting from its start page, answering a request, taking a link.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "relay_client.h"
#include "services/partners_json.h"
#include "support/x11_desk.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Child;

using namespace test;

class MainWindowE2e : public TwoDesks {};

// The fill of the selected device row.
constexpr std::uint32_t kHover = 0x2b3140;
// From a row's menu button to the middle of the menu's last entry.
constexpr int kMenuRemoveOffset = 88;

// The address book the window wrote, or nothing.
std::optional<Book> book_in(const test::TempConfig& dir) {
  const fs::path file = dir.path() / "partners.json";
  if (!fs::exists(file)) return std::nullopt;
  auto book = parse_book(test::read_file(file));
  if (!book) return std::nullopt;
  return *book;
}

TEST_F(MainWindowE2e, TypingIdAndPasswordConnectsShowsTheHostsScreenAndBooksTheSession) {
  const std::string id = start_pattern_host();
  ASSERT_EQ(id.size(), 9u);
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());

  const Picture start = x.grab();
  const auto connect = find_button(start, kAccent);
  ASSERT_TRUE(connect);
  const auto fields = fields_above(start, connect->x0 + 3, connect->y0 - 2, kFieldFill);
  ASSERT_GE(fields.size(), 2u) << "password and partner fields above the connect button";
  desk.click(fields[1].cx(), fields[1].cy());
  desk.type(id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));

  // A wrong password first: refused, and no trace in the address book.
  desk.click(fields[0].cx(), fields[0].cy());
  desk.type("falsch99");
  desk.click(connect->cx(), connect->cy());
  const fs::path log = viewer_config.path() / "capture.log";
  ASSERT_TRUE(test::wait_until(
      [&] {
        return test::read_file(log).find("kam nicht zustande: Fehler: Passwort falsch") != std::string::npos;
      },
      30s))
      << test::read_file(log) << window->output();
  desk.run({"/usr/bin/xdotool", "mousemove", "5", "500"});  // off the button, so it is not hovered
  ASSERT_TRUE(test::wait_until([&] { return find_button(x.grab(), kAccent).has_value(); }, 20s));
  EXPECT_FALSE(fs::exists(viewer_config.path() / "partners.json"));

  desk.click(fields[0].cx(), fields[0].cy());
  desk.hold("ctrl+a");
  desk.type("geheim12");
  const auto clicked = std::chrono::steady_clock::now();
  desk.click(connect->cx(), connect->cy());

  ::Window session = 0;
  ASSERT_TRUE(test::wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window->output() << host->output();
  PatternSeen seen;
  ASSERT_TRUE(test::wait_until(
      [&] {
        seen = pattern_in(x.grab(session));
        return seen.magenta > 0.2 && seen.green > 0.2;
      },
      30s))
      << "magenta " << seen.magenta << " green " << seen.green;
  EXPECT_LT(seen.magenta_x, seen.green_x);

  // Closing the session window ends the session; the host is free again.
  ASSERT_TRUE(host->wait_for_output("Verbunden", 20s)) << host->output();
  const std::size_t mark = host->output().rfind("Verbunden");
  // At least two whole seconds to book.
  test::wait_until([&] { return std::chrono::steady_clock::now() - clicked > 2200ms; }, 5s);
  x.request_close(session);
  EXPECT_TRUE(test::wait_until([&] { return x.find("Z-Elmora - Sitzung") == 0; }, 20s));
  EXPECT_TRUE(test::wait_until(
      [&] {
        host->wait_for_output("\x01", 50ms);
        return host->output().find("Keine aktive Sitzung", mark) != std::string::npos;
      },
      20s))
      << host->output();

  // One connection, its time booked, the password not kept (remember off).
  std::optional<Book> book;
  ASSERT_TRUE(test::wait_until(
      [&] {
        book = book_in(viewer_config);
        return book && book->entries.size() == 1 && book->entries[0].seconds > 0;
      },
      10s));
  const Partner& p = book->entries[0];
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.count, 1u);
  EXPECT_GE(p.seconds, 2u);
  EXPECT_LT(p.seconds, 120u);
  EXPECT_GT(p.last, 0u);
  EXPECT_FALSE(p.secret);
}

TEST_F(MainWindowE2e, DevicesAreAddedConnectedByDoubleClickAndRemoved) {
  const std::string id = start_pattern_host();
  ASSERT_EQ(id.size(), 9u);
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());

  // The search field in the top bar; typing there opens the devices page,
  // whose add button takes the typed ID.
  // Its placeholder text breaks the fill in the middle rows: the first row
  // of the top bar with a long run is above the text.
  std::optional<Box> search;
  const Picture top = x.grab();
  for (int y = 4; y < 44 && !search; ++y) {
    const auto runs = colour_runs(top, y, kFieldFill, 150);
    if (!runs.empty()) search = runs.front();
  }
  ASSERT_TRUE(search);
  desk.click(search->cx(), search->cy());
  desk.type(id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
  desk.click(1058, 73);  // the plus at the list's top right (the window opens 1100 wide)

  // The add window: its accent button, the fields above it. The window's
  // outline and the focused field's are accent lines too, but wider.
  std::optional<Box> add;
  ASSERT_TRUE(test::wait_until(
      [&] { return (add = find_button(x.grab(), kAccent, std::nullopt, 150, 260)).has_value(); }, 20s));
  const auto fields = fields_above(x.grab(), add->x0 + 3, add->y0 - 2, kFieldFill);
  ASSERT_GE(fields.size(), 4u) << "password, folder, name and ID";
  desk.click(fields[0].cx(), fields[0].cy());
  desk.type("geheim12");
  desk.click(fields[2].cx(), fields[2].cy());
  desk.type("Halle");
  desk.hold("Return");
  std::optional<Book> book;
  ASSERT_TRUE(test::wait_until(
      [&] {
        book = book_in(viewer_config);
        return book && book->entries.size() == 1;
      },
      20s));
  EXPECT_EQ(book->entries[0].id, id);
  EXPECT_EQ(book->entries[0].name, "Halle");
  EXPECT_TRUE(book->entries[0].secret);

  // The new device is selected: its row carries the hover fill. A double
  // click on its name connects with the stored password.
  std::optional<Box> row;
  desk.run({"/usr/bin/xdotool", "mousemove", "5", "500"});
  ASSERT_TRUE(test::wait_until(
      [&] { return (row = find_button(x.grab(), kHover, std::nullopt, 300, 1000)).has_value(); }, 20s));
  // Each press and release held across a frame, so the toolkit sees both
  // clicks.
  desk.run({"/usr/bin/xdotool", "mousemove", std::to_string(row->x0 + 45), std::to_string(row->cy()),
            "mousedown", "1", "sleep", "0.04", "mouseup", "1", "sleep", "0.08", "mousedown", "1", "sleep",
            "0.04", "mouseup", "1"});
  ::Window session = 0;
  ASSERT_TRUE(test::wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window->output() << host->output();
  EXPECT_TRUE(test::wait_until([&] { return pattern_in(x.grab(session)).magenta > 0.2; }, 30s));
  x.request_close(session);
  ASSERT_TRUE(test::wait_until([&] { return x.find("Z-Elmora - Sitzung") == 0; }, 20s));
  ASSERT_TRUE(test::wait_until(
      [&] {
        book = book_in(viewer_config);
        return book && book->entries.size() == 1 && book->entries[0].count == 2;
      },
      20s));
  EXPECT_TRUE(book->entries[0].secret);  // kept: remember is off, but it was used, not typed

  // The row's menu, its last entry: removed, kept as a tombstone.
  // Its entry is clicked once the menu is drawn over the place.
  const int entry_x = row->x1 - 24 + 30, entry_y = row->cy() + kMenuRemoveOffset;
  const std::uint32_t before_menu = x.grab().at(entry_x, entry_y);
  desk.click(row->x1 - 24, row->cy());
  ASSERT_TRUE(test::wait_until([&] { return x.grab().at(entry_x, entry_y) != before_menu; }, 20s));
  desk.click(entry_x, entry_y);
  ASSERT_TRUE(test::wait_until(
      [&] {
        book = book_in(viewer_config);
        return book && book->entries.size() == 1 && book->entries[0].deleted;
      },
      20s))
      << test::read_file(viewer_config.path() / "partners.json");
  EXPECT_GT(book->entries[0].at, 0u);
  EXPECT_FALSE(book->entries[0].secret);
  EXPECT_EQ(book->entries[0].name, "Halle");
}

// The ID the stand-in relay gave the only host registered with it.
std::string registered_id(const fs::path& ids_file) {
  std::string id;
  test::wait_until(
      [&] {
        const std::string text = test::read_file(ids_file);
        const auto blank = text.find(' ');
        if (blank == std::string::npos) return false;
        id = text.substr(blank + 1, text.find('\n', blank) - blank - 1);
        return id.size() >= 9;
      },
      30s);
  return id;
}

TEST_F(MainWindowE2e, TheHostsRequestDialogShowsTheCodeAllowsAndRunsOut) {
  // The host in its window; a short wait, so running out takes no minute.
  auto host_window = start_window(host_config, host_screen.display(),
                                  {{"QX_PASSWORD", "geheim12"}, {"QX_ANFRAGE_SEK", "8"}});
  const std::string id = registered_id(relay_dir.path() / "ids.txt");
  ASSERT_GE(id.size(), 9u);
  XDisplay x(host_screen.display());
  Desk desk(host_screen.display());
  const auto start_button = find_button(x.grab(), kAccent);
  ASSERT_TRUE(start_button);
  const fs::path log = host_config.path() / "capture.log";
  const std::regex shown(R"(Verbindungsanfrage angezeigt: (.*) mit Code (\d{4}))");

  // Allowed: the viewer gets its pictures, and both sides name one code.
  Child ask({test::program_path().string(), "--ask", id, "2"},
            env(viewer_config, viewer_screen.display(), {{"QX_NAME", "Testplatz"}}));
  std::smatch m;
  std::string text;
  ASSERT_TRUE(test::wait_until(
      [&] {
        text = test::read_file(log);
        return std::regex_search(text, m, shown);
      },
      30s))
      << ask.output();
  EXPECT_EQ(m[1].str(), "Testplatz");
  const std::string code = m[2].str();
  std::optional<Box> allow;
  ASSERT_TRUE(test::wait_until(
      [&] { return (allow = find_button(x.grab(), kAccent, start_button)).has_value(); }, 10s));
  desk.click(allow->cx(), allow->cy());
  // Off the button: the next dialog comes up in the same place, and under
  // the pointer its button would show the hover fill, not the accent.
  desk.run({"/usr/bin/xdotool", "mousemove", "5", "500"});
  ASSERT_EQ(ask.wait_exit(60s), 0) << ask.output();
  EXPECT_NE(ask.output().find(", Code " + code + "\n"), std::string::npos) << ask.output() << code;
  // The dialog is gone once the host took the answer.
  EXPECT_TRUE(test::wait_until([&] { return !find_button(x.grab(), kAccent, start_button); }, 10s));

  // Unanswered: refused when the wait runs out, and the dialog goes away.
  // Until the first session's end has reached the host it refuses as busy:
  // asked again then.
  auto asked = std::chrono::steady_clock::now();
  std::unique_ptr<Child> waiting;
  ASSERT_TRUE(test::wait_until(
      [&] {
        if (!waiting || !waiting->running()) {
          asked = std::chrono::steady_clock::now();
          waiting = std::make_unique<Child>(
              std::vector<std::string>{test::program_path().string(), "--ask", id, "2"},
              env(viewer_config, viewer_screen.display()));
        }
        return find_button(x.grab(), kAccent, start_button).has_value();
      },
      30s));
  Child& unanswered = *waiting;
  ASSERT_EQ(unanswered.wait_exit(60s), 1) << unanswered.output();
  EXPECT_NE(unanswered.output().find("FAIL: Fehler: Anfrage abgelehnt oder nicht beantwortet"),
            std::string::npos)
      << unanswered.output();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 8s);
  EXPECT_TRUE(test::wait_until([&] { return !find_button(x.grab(), kAccent, start_button); }, 10s));
}

TEST_F(MainWindowE2e, ASecondStartHandsItsLinkToTheRunningWindow) {
  const std::string id = start_pattern_host();
  ASSERT_EQ(id.size(), 9u);
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());

  Child second({test::program_path().string(), "zelmora://control/" + id},
               env(viewer_config, viewer_screen.display()));
  ASSERT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_NE(second.output().find("Link an das laufende Fenster uebergeben"), std::string::npos);
  EXPECT_FALSE(fs::exists(viewer_config.path() / "inbox.txt"));

  // No stored password: the window asks for one (a dialog in the middle of
  // the window, filled in `panel`), its field ready to type.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return colour_count(x.grab(), Box{450, 310, 650, 410}, kPanel) > 5000;
      },
      20s));
  desk.run({"/usr/bin/xdotool", "mousemove", "550", "360"});
  desk.type("geheim12");
  desk.hold("Return");
  ::Window session = 0;
  ASSERT_TRUE(test::wait_until([&] { return (session = x.find("Z-Elmora - Sitzung")) != 0; }, 40s))
      << window->output() << host->output();
  EXPECT_TRUE(test::wait_until([&] { return pattern_in(x.grab(session)).magenta > 0.2; }, 30s));
}

// How the relay goes away for a minute: its process ends (connections
// refused at once), or it stops answering without closing anything.
enum class RelayAway { ended, frozen };

// The top of the start page: the bar with the own ID and its badge, the
// card with ID, password and status line, the connect card beside it.
// The friends card below is left out: its notices follow the relay's
// services, not the host.
constexpr Box kIdAndStatus{0, 0, 1100, 290};

int differing_pixels(const Picture& a, const Picture& b, Box box) {
  int count = 0;
  for (int y = box.y0; y < box.y1 && y < a.height && y < b.height; ++y)
    for (int x = box.x0; x < box.x1 && x < a.width && x < b.width; ++x) count += a.at(x, y) != b.at(x, y);
  return count;
}

// The host in the window loses its relay for 60 s; once the relay is back
// the window shows the same ID and "Bereit" again, pixel for pixel as
// before, soon: the pause between attempts does not grow while the relay
// is away.
class MainWindowRelayBack : public TwoDesks {
 protected:
  void relay_away_a_minute(RelayAway how);
};

void MainWindowRelayBack::relay_away_a_minute(RelayAway how) {
  auto window = start_window(host_config, host_screen.display());
  XDisplay x(host_screen.display());
  ASSERT_TRUE(relay.child().wait_for_output("registered id ", 30s)) << relay.child().output();
  // The badge and the status line follow the registration within a frame
  // or two; the picture to come back to is the one that stays.
  Picture before;
  ASSERT_TRUE(test::wait_until(
      [&] {
        Picture now = x.grab();
        const bool steady = !before.rgb.empty() && differing_pixels(before, now, kIdAndStatus) == 0;
        before = std::move(now);
        return steady;
      },
      20s));
  test::keep_shot(before, "relay-away-before");

  const auto gone = std::chrono::steady_clock::now();
  if (how == RelayAway::ended) {
    relay.stop();
  } else {
    relay.child().signal(SIGSTOP);
  }
  // A frozen relay is noticed by its silence (more than 40 s without a
  // word, checked between pings every 15 s); an ended one at once.
  ASSERT_TRUE(test::wait_until([&] { return differing_pixels(before, x.grab(), kIdAndStatus) > 0; }, 90s))
      << window->output();
  test::keep_shot(x.grab(), "relay-away-lost");
  test::wait_until([&] { return std::chrono::steady_clock::now() - gone >= 60s; }, 70s);

  if (how == RelayAway::ended) {
    relay.start_again();
  } else {
    relay.child().signal(SIGCONT);
  }
  // Back within a few seconds; 30 s leaves room for a busy machine and
  // still fails a pause that grew to minutes.
  Picture after;
  const bool back = test::wait_until(
      [&] {
        after = x.grab();
        return differing_pixels(before, after, kIdAndStatus) == 0;
      },
      30s);
  test::keep_shot(after, "relay-away-after");
  EXPECT_TRUE(back) << differing_pixels(before, after, kIdAndStatus) << " pixels differ\n"
                    << window->output();
}

TEST_F(MainWindowRelayBack, AfterItsProcessEndedForAMinute) {
  relay_away_a_minute(RelayAway::ended);
}

TEST_F(MainWindowRelayBack, AfterItFroze) {
  relay_away_a_minute(RelayAway::frozen);
}

}  // namespace
}  // namespace ze
