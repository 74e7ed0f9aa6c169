// A downloaded copy of the program with a setup code at its end, as a
// person meets it: the window opens the setup form once the relay gave the
// device its ID, nothing is claimed until the person confirms, and then the
// link's owner sees the device among the ones set up with the code.
#include <gtest/gtest.h>

#include "relay_client.h"
#include "services/account.h"
#include "support/env_guard.h"
#include "support/x11_desk.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace test;

bool same_place(const Box& a, const Box& b) {
  return std::abs(a.cx() - b.cx()) < 4 && std::abs(a.cy() - b.cy()) < 4;
}

struct SetupPayloadE2e : ::testing::Test {
  EnvGuard env{{"HOME", "QX_ALLOW_INSECURE_RELAY", "ZE_ACCOUNT_PASSWORD"}};
  Xvfb screen{"1600x1000x24"};
  TempConfig relay_dir, config;
  TempDir owner_home, exe_dir;
  int port = free_tcp_port();
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/qx/ws";

  void SetUp() override {
    ::setenv("HOME", owner_home.str().c_str(), 1);
    ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    ::setenv("ZE_ACCOUNT_PASSWORD", "geheim 1", 1);
  }
  fs::path copy_with_payload(const std::string& code) {
    const fs::path copy = exe_dir.path() / "z-elmora";
    fs::copy_file(program_path(), copy);
    std::string bytes = read_file(copy);
    bytes += "QXSETUP1:{\"code\":\"" + code + "\",\"name\":\"Empfang\"}\n";
    write_file(copy, bytes);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }
};

TEST_F(SetupPayloadE2e, TheCopyAsksForTheNameAndClaimsOnlyWhenConfirmed) {
  RelayProcess relay(relay_dir.path() / "ids.txt", nullptr, port,
                     {.args = {"--accounts", relay_dir.str(), "--add-user", "ann"}});
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  const std::string token = load_session()->token;
  auto link = create_setup_link(url, token, "zugang77", "Vorschlag", 1);
  ASSERT_TRUE(link) << link.error();

  // Where the start page's own buttons are, from a plain copy's window.
  auto window_env = [&](const TempConfig& dir) {
    write_file(dir.path() / "appearance.json", "{\"preset\": \"dunkel\"}");
    return std::map<std::string, std::string>{
        {"QX_CONFIG", dir.str()},         {"HOME", dir.str()}, {"QX_RELAY", url},
        {"QX_ALLOW_INSECURE_RELAY", "1"}, {"QX_NOP2P", "1"},   {"QX_AUTOCONFIRM", "\x01unset"},
        {"DISPLAY", screen.display()}};
  };
  XDisplay x(screen.display());
  std::vector<Box> before;
  {
    TempConfig plain;
    Child window({program_path().string()}, window_env(plain));
    ASSERT_TRUE(wait_until([&] { return !(before = find_buttons(x.grab(), kAccent)).empty(); }, 40s))
        << window.output();
  }

  const fs::path copy = copy_with_payload(link->code);
  Child window({copy.string()}, window_env(config));
  std::optional<Box> confirm;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = x.grab();
        for (const Box& b : find_buttons(p, kAccent)) {
          if (std::ranges::none_of(before, [&](const Box& o) { return same_place(o, b); })) confirm = b;
        }
        if (confirm) keep_shot(p, "setup_form");
        return confirm.has_value();
      },
      60s))
      << window.output();

  // Shown, not claimed: the owner's inbox has no device yet.
  auto inbox = setup_inbox(url, token);
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_TRUE(inbox->claimed.empty());
  ASSERT_EQ(inbox->pending.size(), 1u);

  Desk desk(screen.display());
  desk.click(confirm->cx(), confirm->cy());
  ASSERT_TRUE(wait_until(
      [&] {
        inbox = setup_inbox(url, token);
        return inbox && inbox->claimed.size() == 1;
      },
      30s))
      << window.output();
  EXPECT_EQ(inbox->claimed[0].name, "Empfang");
  EXPECT_EQ(inbox->claimed[0].id.size(), 9u) << inbox->claimed[0].id;
  EXPECT_TRUE(inbox->pending.empty()) << "a one-time link is used up";
  // The copy keeps the name and the access password the link came with.
  ASSERT_TRUE(wait_until([&] { return fs::exists(config.path() / "password.txt"); }, 10s));
  EXPECT_EQ(read_file(config.path() / "name.txt"), "Empfang");
  EXPECT_EQ(read_file(config.path() / "password.txt"), "zugang77");
  keep_shot(x.grab(), "setup_done");
}

// The rail's settings entry and a section list entry (its middle).
constexpr int kRailX = 28, kRailSettingsY = 262, kNavX = 150;
int nav_y(int section) {
  return 78 + 42 * section;
}
// The fill of the section list's entry for the section shown (dark look).
constexpr std::uint32_t kNavShown = 0x19263b;

// Whether the settings page is shown: its section list marks one entry.
bool settings_shown(const Picture& p) {
  for (int section = 0; section < 8; ++section)
    if (p.at(kNavX + 75, nav_y(section)) == kNavShown) return true;
  return false;
}

// The one filled button of the settings section `section` with at least
// two input fields straight above it, once the list marks that section as
// shown: on a busy machine the window may still show the page or section
// it showed before the clicks.
std::optional<Box> section_form_button(const Picture& p, int section) {
  if (p.at(kNavX + 75, nav_y(section)) != kNavShown) return std::nullopt;
  const auto buttons = find_buttons(p, kAccent);
  if (buttons.size() != 1 || fields_above(p, buttons[0].x0 + 3, buttons[0].y0 - 2, kFieldFill).size() < 2)
    return std::nullopt;
  return buttons[0];
}

TEST_F(SetupPayloadE2e, SigningInThroughTheFormThenALinkFromTheSetupSection) {
  RelayProcess relay(relay_dir.path() / "ids.txt", nullptr, port,
                     {.args = {"--accounts", relay_dir.str(), "--add-user", "ann"}});
  write_file(config.path() / "appearance.json", "{\"preset\": \"dunkel\"}");
  Child window({program_path().string()}, {{"QX_CONFIG", config.str()},
                                           {"HOME", config.str()},
                                           {"QX_RELAY", url},
                                           {"QX_ALLOW_INSECURE_RELAY", "1"},
                                           {"QX_NOP2P", "1"},
                                           {"QX_AUTOCONFIRM", "\x01unset"},
                                           {"DISPLAY", screen.display()}});
  XDisplay x(screen.display());
  Desk desk(screen.display());
  ASSERT_TRUE(wait_until([&] { return !find_buttons(x.grab(), kAccent).empty(); }, 40s)) << window.output();
  desk.click(kRailX, kRailSettingsY);
  ASSERT_TRUE(wait_until([&] { return settings_shown(x.grab()); }, 60s)) << window.output();
  desk.click(kNavX, nav_y(2));

  // The sign-in form: user and password above the one filled button.
  std::optional<Box> login_button;
  std::vector<Box> fields;
  ASSERT_TRUE(wait_until(
      [&] {
        const Picture p = x.grab();
        login_button = section_form_button(p, 2);
        if (login_button) fields = fields_above(p, login_button->x0 + 3, login_button->y0 - 2, kFieldFill);
        return login_button.has_value();
      },
      60s))
      << window.output();
  desk.click(fields[1].cx(), fields[1].cy());
  desk.type("ann");
  desk.click(fields[0].cx(), fields[0].cy());
  desk.type("geheim 1");
  desk.click(login_button->cx(), login_button->cy());

  const fs::path session = config.path() / ".config" / "quorlantix" / "account.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(session); }, 60s)) << window.output();
  EXPECT_EQ(fs::status(session).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(session).find("geheim"), std::string::npos) << "the password is never kept";

  // The setup section makes a link and puts it on the clipboard. While the
  // section asks the relay for its list (every few seconds) the button is
  // out of use and a click on it does nothing; so it is clicked again when
  // it shows in use again and neither the clipboard nor the relay holds a
  // link. A link made copies itself in the frame that shows the button in
  // use again, so the clipboard is read after the picture; a click gets
  // ten seconds to show before the next.
  desk.click(kNavX, nav_y(3));
  ASSERT_TRUE(login(url, "ann", "geheim 1"));
  const std::string token = load_session()->token;
  std::string link;
  int clicks = 0;
  auto last_click = std::chrono::steady_clock::now() - 1h;
  const bool copied = wait_until(
      [&] {
        const auto make = section_form_button(x.grab(), 3);
        link = XclipTexts::get(screen);
        if (link.starts_with("zelmora://setup/")) return true;
        if (!make || std::chrono::steady_clock::now() - last_click < 10s) return false;
        const auto pending = setup_inbox(url, token);
        if (!pending || !pending->pending.empty()) return false;
        desk.click(make->cx(), make->cy());
        last_click = std::chrono::steady_clock::now();
        ++clicks;
        return false;
      },
      120s, 200ms);
  ASSERT_TRUE(copied) << link << " after " << clicks << " clicks\n" << window.output();
  auto inbox = setup_inbox(url, token);
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_EQ(inbox->pending.size(), 1u);
  EXPECT_EQ("zelmora://setup/" + inbox->pending[0].code, link);
  keep_shot(x.grab(), "setup_link_made");
}

}  // namespace
}  // namespace ze
