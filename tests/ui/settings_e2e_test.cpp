// The settings page as a person uses it, on private X servers and driven
// with xdotool: the look applied at once, clipboard sharing and permanent
// passwords that a host process on the same configuration honours, and a
// changed device name that reaches the relay and another host's request
// dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/utf8.h"
#include "relay_client.h"
#include "support/x11_desk.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace test;

// The rail's settings entry and the section list's entries (their middle),
// as the window lays them out at any size.
constexpr int kRailX = 28, kRailSettingsY = 262;
constexpr int kNavX = 150;
int nav_y(int section) {
  return 78 + 42 * section;
}

constexpr std::uint32_t kHellBg = 0xf4f6fb;

// A checked box: an accent square of 17 points, its check mark crossing
// the middle rows. Found by its first full-width row and its left column.
std::optional<Box> checked_box(const Picture& p) {
  for (int y = 0; y < p.height; ++y) {
    for (const Box& run : colour_runs(p, y, kAccent, 15, 19)) {
      int bottom = y;
      while (bottom + 1 < p.height && p.at(run.x0 + 1, bottom + 1) == kAccent) ++bottom;
      if (bottom - y >= 12 && bottom - y <= 19) return Box{run.x0, y, run.x1, bottom};
    }
  }
  return std::nullopt;
}

class SettingsE2e : public TwoDesks {
 protected:
  void open_section(Desk& desk, int section) {
    desk.click(kRailX, kRailSettingsY);
    desk.click(kNavX, nav_y(section));
  }

  // The field of that width (its fill 4 less, ±4) on the screen, once
  // drawn; pixels inside `except` are not looked at.
  std::optional<Box> field(XDisplay& x, int width, std::optional<Box> except = std::nullopt) {
    std::optional<Box> found;
    wait_until(
        [&] { return (found = find_button(x.grab(), kFieldFill, except, width - 8, width)).has_value(); },
        10s);
    return found;
  }

  fs::path headless_path() const { return build_dir() / "z-elmora-headless"; }

  // A viewer without a window on the viewer's screen (its clipboard is
  // that screen's), connecting with the password.
  std::unique_ptr<Child> viewer(const std::string& id, const std::string& password) {
    return std::make_unique<Child>(
        std::vector<std::string>{headless_path().string(), "--connect", id, password, "1000"},
        env(viewer_config, viewer_screen.display()));
  }

  // The ID of the host that registered with the relay under that name.
  std::string registered_id_named(const std::string& name) {
    const std::regex line("registered id (\\d{9}) name \"" + name + "\"");
    std::smatch m;
    std::string log;
    wait_until(
        [&] {
          relay.child().wait_for_output("\x01", 50ms);
          log = relay.child().output();
          return std::regex_search(log, m, line);
        },
        30s);
    return m.empty() ? "" : m[1].str();
  }

  // Waits for the text in the child's output after the mark.
  static bool output_after(Child& c, std::size_t mark, const std::string& text, std::chrono::seconds limit) {
    return wait_until(
        [&] {
          c.wait_for_output("\x01", 50ms);
          return c.output().find(text, mark) != std::string::npos;
        },
        limit);
  }

  // What a child printed so far, for a failure's message.
  static std::string said(Child& c) {
    c.wait_for_output("\x01", 100ms);
    return c.output();
  }

  test::TempConfig shared_config;
};

TEST_F(SettingsE2e, TheHellTileWritesThePresetAndTheNextFrameIsLight) {
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());
  open_section(desk, 5);
  // The tile shows its preset's own background: the only such area in a
  // dark window.
  std::optional<Box> tile;
  ASSERT_TRUE(wait_until(
      [&] { return (tile = find_button(x.grab(), kHellBg, std::nullopt, 120, 141)).has_value(); }, 20s))
      << window->output();
  desk.click(tile->cx(), tile->cy());
  const fs::path file = viewer_config.path() / "appearance.json";
  ASSERT_TRUE(
      wait_until([&] { return read_file(file).find("\"preset\": \"hell\"") != std::string::npos; }, 10s))
      << read_file(file);
  Picture light;
  ASSERT_TRUE(wait_until(
      [&] {
        // Below the section's cards: the page's background.
        light = x.grab();
        return light.at(700, 600) == kHellBg;
      },
      10s));
  keep_shot(light, "settings-look-hell");
}

TEST_F(SettingsE2e, ClipboardSwitchAndAddedPasswordReachTheHostOfTheSameConfiguration) {
  // The host runs as the machine's agent on the configuration the window
  // uses, so the window stays off the relay and edits what the host reads.
  host = std::make_unique<Child>(std::vector<std::string>{headless_path().string(), "--agent", "--headless"},
                                 env(shared_config, host_screen.display(), {{"QX_PASSWORD", "geheim12"}}));
  auto ready =
      host->wait_for_line([](const std::string& l) { return l.find("Bereit") != std::string::npos; }, 30s);
  ASSERT_TRUE(ready) << host->output();
  const std::string id = digits_only(ready->substr(3, 11));
  ASSERT_EQ(id.size(), 9u);
  // The window starts once the agent published its state, or it would
  // register the same identity itself.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(shared_config.path() / "state.json").find(ready->substr(3, 11)) != std::string::npos;
      },
      10s));
  auto window = start_window(shared_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());
  open_section(desk, 1);

  // Clipboard sharing is on: the only checked box of the options card.
  std::optional<Box> clip;
  ASSERT_TRUE(wait_until([&] { return (clip = checked_box(x.grab())).has_value(); }, 20s));
  desk.click(clip->cx(), clip->cy());
  const fs::path noclip = shared_config.path() / "noclip";
  ASSERT_TRUE(wait_until([&] { return fs::exists(noclip); }, 10s));
  EXPECT_EQ(read_file(noclip), "1");

  // The next session of the host shares no clipboard: the host reads what
  // is copied there but the viewer's screen never gets it.
  XclipTexts clips;
  std::size_t mark = host->output().size();
  {
    auto v = viewer(id, "geheim12");
    ASSERT_TRUE(output_after(*host, mark, "Verbunden", 30s)) << said(*v) << host->output();
    Child& owner = clips.set(host_screen, "nicht-teilen");
    ASSERT_TRUE(XclipTexts::handed_out(owner, 1, 10s)) << owner.output();
    EXPECT_FALSE(XclipTexts::arrives(viewer_screen, "nicht-teilen", 1500ms));
    mark = host->output().size();
  }
  ASSERT_TRUE(output_after(*host, mark, "Keine aktive Sitzung", 20s)) << host->output();

  // Switched on again: the marker goes, and the next session shares.
  desk.click(clip->cx(), clip->cy());
  ASSERT_TRUE(wait_until([&] { return !fs::exists(noclip); }, 10s));
  {
    mark = host->output().size();
    auto v = viewer(id, "geheim12");
    ASSERT_TRUE(output_after(*host, mark, "Verbunden", 30s)) << said(*v) << host->output();
    clips.set(host_screen, "jetzt-teilen");
    EXPECT_TRUE(XclipTexts::arrives(viewer_screen, "jetzt-teilen", 15s)) << v->output();
  }

  // A permanent password added in the form, written owner-only, lets a
  // viewer in.
  // The add form: the password field, and the label field left of it.
  const auto password = field(x, 160);
  ASSERT_TRUE(password);
  const auto label = field(x, 118, password);
  ASSERT_TRUE(label);
  desk.click(label->cx(), label->cy());
  desk.type("Handy");
  desk.click(password->cx(), password->cy());
  desk.type("Fest-Tulpe-7");
  desk.hold("Return");
  const fs::path passwords = shared_config.path() / "passwords.json";
  ASSERT_TRUE(wait_until([&] { return read_file(passwords).find("Fest-Tulpe-7") != std::string::npos; }, 10s))
      << read_file(passwords);
  EXPECT_NE(read_file(passwords).find("\"label\": \"Handy\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(passwords.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Child fixed({headless_path().string(), "--connect", id, "Fest-Tulpe-7", "1"},
              env(viewer_config, viewer_screen.display()));
  ASSERT_EQ(fixed.wait_exit(60s), 0) << fixed.output() << host->output();
  // It waits for one picture; on a busy machine a second one may come before it looks.
  EXPECT_TRUE(std::regex_search(fixed.output(), std::regex(R"((^|\n)OK: [1-9][0-9]* Frames)")))
      << fixed.output();
}

TEST_F(SettingsE2e, ANewDeviceNameReachesTheRelayAndTheAskedHostsDialog) {
  auto host_window = start_window(host_config, host_screen.display(), {{"QX_NAME", "Gastgeber"}});
  const std::string host_id = registered_id_named("Gastgeber");
  ASSERT_GE(host_id.size(), 9u) << relay.child().output();
  auto window = start_window(viewer_config, viewer_screen.display(), {{"QX_NAME", "Alter-Name"}});
  const std::string own_id = registered_id_named("Alter-Name");
  ASSERT_GE(own_id.size(), 9u) << relay.child().output();
  XDisplay x(viewer_screen.display());
  Desk desk(viewer_screen.display());
  open_section(desk, 0);
  const auto name = field(x, 240);
  ASSERT_TRUE(name);
  desk.click(name->cx(), name->cy());
  desk.hold("ctrl+a");
  desk.type("Halle Sieben");
  desk.key("Tab");
  const fs::path name_file = viewer_config.path() / "name.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(name_file) == "Halle Sieben"; }, 10s))
      << read_file(name_file);

  // The next registration: a refused viewer makes the window's host
  // register afresh.
  Child wrong({headless_path().string(), "--connect", own_id, "falsch99", "1"},
              env(host_config, host_screen.display()));
  EXPECT_EQ(wrong.wait_exit(60s), 1) << wrong.output();
  EXPECT_TRUE(relay.child().wait_for_output("id " + own_id + " name \"Halle Sieben\"", 20s))
      << relay.child().output();

  // Asking the other host from the start page (its ID, no password): its
  // dialog names us.
  desk.click(kRailX, 78);
  std::optional<Box> connect;
  std::vector<Box> fields;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture start = x.grab();
        connect = find_button(start, kAccent);
        if (connect) fields = fields_above(start, connect->x0 + 3, connect->y0 - 2, kFieldFill);
        return fields.size() >= 2;
      },
      10s));
  desk.click(fields[1].cx(), fields[1].cy());
  desk.type(host_id);
  // "Anfragen", 120 wide, 8 right of the connect button.
  desk.click(connect->x1 + 8 + 60, connect->cy());
  const fs::path log = host_config.path() / "capture.log";
  const std::regex shown(R"(Verbindungsanfrage angezeigt: (.*) mit Code)");
  std::smatch m;
  std::string text;
  ASSERT_TRUE(wait_until(
      [&] {
        text = read_file(log);
        return std::regex_search(text, m, shown);
      },
      30s))
      << said(*window) << read_file(viewer_config.path() / "capture.log");
  EXPECT_EQ(m[1].str(), "Halle Sieben");
}

}  // namespace
}  // namespace ze
