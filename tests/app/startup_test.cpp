#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "core/texts.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using test::EnvGuard;
using test::read_file;
using test::TempConfig;
using test::write_file;

Args args_of(std::vector<std::string> rest) {
  Args a;
  a.list.push_back("/usr/bin/z-elmora");
  for (auto& s : rest) a.list.push_back(std::move(s));
  return a;
}

TEST(CommandLine, SwitchesMatchWholeArgumentsOnly) {
  Args a = args_of({"--install-service", "-v", "--version=1", "--gputest", "7", "--gputest", "9", "--last"});
  EXPECT_FALSE(has_arg(a, "--install"));
  EXPECT_TRUE(has_arg(a, "--install-service"));
  EXPECT_FALSE(has_arg(a, "-V"));
  EXPECT_FALSE(has_arg(a, "--version"));
  EXPECT_FALSE(has_arg(a, "--gpu"));
  EXPECT_TRUE(has_arg(a, "/usr/bin/z-elmora")) << "the program path is scanned too";
  EXPECT_EQ(arg_position(a, "--gputest"), 4u);
  EXPECT_EQ(arg_after(a, "--gputest"), "7") << "values follow the first occurrence";
  EXPECT_EQ(arg_at(a, "--gputest", 2), "--gputest");
  EXPECT_EQ(arg_after(a, "--last"), std::nullopt);
  EXPECT_EQ(arg_after(a, "--missing"), std::nullopt);
  EXPECT_EQ(arg_at(a, "--gputest", 0), std::nullopt);
}

TEST(CommandLine, TestViewerMode) {
  EXPECT_TRUE(is_test_viewer_mode(args_of({"--ask", "123"})));
  EXPECT_TRUE(is_test_viewer_mode(args_of({"--inputtest"})));
  EXPECT_TRUE(is_test_viewer_mode(args_of({"x", "--connect"})));
  EXPECT_FALSE(is_test_viewer_mode(args_of({"--connect=1", "--Ask", "--agent"})));
}

TEST(CommandLine, Numbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint8_t> u8;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"+7", 7, 7, 7},
      {"007", 7, 7, 7},
      {"255", 255, 255, 255},
      {"256", 256, 256, none},
      {"4294967295", 4294967295u, 4294967295u, none},
      {"4294967296", 4294967296u, none, none},
      {"18446744073709551615", 18446744073709551615u, none, none},
      {"18446744073709551616", none, none, none},
      {"99999999999999999999", none, none, none},
      {"", none, none, none},
      {"+", none, none, none},
      {"-", none, none, none},
      {"-1", none, none, none},
      {"++1", none, none, none},
      {" 1", none, none, none},
      {"1 ", none, none, none},
      {"1.0", none, none, none},
      {"1e3", none, none, none},
      {"0x10", none, none, none},
      {"١", none, none, none},  // digits of other scripts are no digits here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_arg_number(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_arg_u32(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_arg_u8(c.text), c.u8) << c.text;
  }
}

TEST(CommandLine, SwitchTableOrderDecides) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Job> job;
  };
  const Case cases[] = {
      {{"--update", "--version"}, Job::version},
      {{"--version", "--install"}, Job::install},
      {{"--headless", "--version"}, Job::version},
      {{"-V"}, Job::version},
      {{"-v"}, std::nullopt},
      {{"--VERSION"}, std::nullopt},
      {{"--version=1"}, std::nullopt},
      {{"--install-service"}, Job::install_service},
      {{"--uninstall-service", "--install"}, Job::install},
      {{"--uninstall", "--all"}, Job::uninstall},
      {{"--meetalles", "--audiodev"}, Job::audiodev},
      {{"--deltatest", "30", "--p2ptest"}, Job::p2ptest},
      {{"--status", "--service"}, Job::service},
      {{"--apply-update", "a", "b", "--install"}, Job::apply_update},
      {{"--connect", "123456789", "--agent", "--headless"}, std::nullopt},
      {{"zelmora://x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matching_job(args_of(c.args)), c.job) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, SwitchTableIsConsistent) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < switch_table().size(); ++i) {
    const auto& row = switch_table()[i];
    EXPECT_EQ(static_cast<std::size_t>(row.job), i) << row.switches[0];
    EXPECT_EQ(&switch_row(row.job), &row);
    for (auto sw : row.switches) {
      if (sw.empty()) continue;
      EXPECT_TRUE(seen.insert(sw).second) << sw;
      // Each switch alone selects its own row.
      EXPECT_EQ(matching_job(args_of({std::string(sw)})), row.job) << sw;
    }
  }
}

TEST(CommandLine, UnknownSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"zelmora://connect/123456789"}, std::nullopt},
      {{"--headless"}, std::nullopt},
      {{"--connect", "123 456 789", "-pw-", "20", "--probe", "0.5,0.5", "--poll", "1"}, std::nullopt},
      {{"--inputtest", "123456789", "--secret"}, std::nullopt},
      {{"--sendfile", "-file.txt", "--connect", "1", "2"}, std::nullopt},
      {{"--shot", "x.jpg", "--demo", "--view", "settings", "--tab", "access"}, std::nullopt},
      {{"--monitor"}, std::nullopt},
      {{"--poll", "-1"}, std::nullopt},
      {{"-"}, std::nullopt},
      // A job of the switch table reads its own further arguments.
      {{"--install", "--with-service"}, std::nullopt},
      {{"--update", "--dry"}, std::nullopt},
      {{"--helpme"}, "--helpme"},
      {{"--headless", "-v"}, "-v"},
      {{"--connect", "1", "2", "3", "--proble", "1,1"}, "--proble"},
      {{"--Headless"}, "--Headless"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unknown_switch(args_of(c.args)), c.unknown) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ProgramLinks) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"zelmora://connect/123"}, "zelmora://connect/123"},
      {{"--tray", "  ZELMORA:abc \t"}, "  ZELMORA:abc \t"},
      {{"\u3000Quorlantix:setup?x=1"}, "\u3000Quorlantix:setup?x=1"},
      {{"zelmora:a", "quorlantix:b"}, "zelmora:a"},
      {{"zelmora"}, std::nullopt},
      {{"zelmora//x"}, std::nullopt},
      {{"x zelmora:y"}, std::nullopt},
      {{"https://zelmora:1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_link_arg(args_of(c.args)), c.link) << ::testing::PrintToString(c.args);
  Args own_path;
  own_path.list = {"ZElmora:/self"};
  EXPECT_EQ(find_link_arg(own_path), "ZElmora:/self") << "the program path is an argument too";
}

// ---- the start-up order, run in this process with recording hooks -------

struct Record {
  std::vector<std::string> calls;
  // Follower threads are detached and may outlive the record.
  std::shared_ptr<std::atomic<int>> followers = std::make_shared<std::atomic<int>>(0);
  Startup seen;  // copy of what the last hook saw
  std::string host_status_at_window;
  bool hidden = false;
};

StartupHooks recording_hooks(Record& r) {
  StartupHooks h = default_hooks();
  h.spawn_host_task = [&r](const Startup& s, bool agent) {
    r.calls.push_back(agent ? "host+agent" : "host");
    r.seen = s;
  };
  h.spawn_publish_state = [&r](const Startup&) { r.calls.push_back("publish"); };
  h.follow_published_state = [followers = r.followers](SharedStateRef) { ++*followers; };
  h.headless = [&r](Startup&) {
    r.calls.push_back("headless");
    return 0;
  };
  h.connect_test = [&r](Startup&) {
    r.calls.push_back("connect");
    return 1;
  };
  h.ask_test = [&r](Startup&) {
    r.calls.push_back("ask");
    return 0;
  };
  h.input_test = [&r](Startup&) {
    r.calls.push_back("inputtest");
    return 0;
  };
  h.start_auto_update = [&r](SharedStateRef) { r.calls.push_back("update"); };
  h.shot = [&r](Startup&) -> Status {
    r.calls.push_back("shot");
    return fail("kein Bild");
  };
  h.parse_link = [](std::string_view link) { return link.find("gut") != std::string_view::npos; };
  h.run_window = [&r](Startup& s, bool hidden, std::optional<SetupLink>) -> Status {
    r.calls.push_back("window");
    r.seen = s;
    r.hidden = hidden;
    r.host_status_at_window = s.state->host_status.get();
    return {};
  };
  h.set(Job::version, [&r](Startup& s) {
    r.calls.push_back("version");
    r.seen = s;
    return 0;
  });
  return h;
}

int run(std::vector<std::string> args, const StartupHooks& hooks) {
  Args a = args_of(std::move(args));
  std::vector<char*> argv;
  for (auto& s : a.list) argv.push_back(s.data());
  return run_startup(static_cast<int>(argv.size()), argv.data(), hooks);
}

class StartupOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvGuard::set("QX_CONFIG", config.str());
    EnvGuard::set("HOME", home.str());
    EnvGuard::set("QX_NAME", "Testgeraet");
  }
  EnvGuard env;
  TempConfig config;
  test::TempDir home;
};

TEST_F(StartupOrder, HostDecisionAndModes) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    int followers;
    int exit_code;
  };
  const Case cases[] = {
      {{}, {"host", "update", "window"}, 1, 0},
      {{"--agent"}, {"host+agent", "publish", "update", "window"}, 0, 0},
      {{"--connect", "123456789", "--agent"}, {"publish", "connect"}, 0, 1},
      {{"--connect", "1", "--headless"}, {"headless"}, 0, 0},
      {{"--headless", "--agent"}, {"host+agent", "publish", "headless"}, 0, 0},
      {{"--inputtest", "--ask", "1"}, {"ask"}, 0, 0},
      {{"--inputtest"}, {"inputtest"}, 0, 0},
      {{"--shot", "x.png"}, {"host", "update", "shot"}, 1, 1},
      {{"--headless", "--version"}, {"version"}, 0, 0},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(run(c.args, recording_hooks(r)), c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.calls, c.calls) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(test::wait_until([&] { return r.followers->load() == c.followers; }, std::chrono::seconds(5)))
        << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(runtime_ready());
  ASSERT_NE(shared_state_global(), nullptr);
}

TEST_F(StartupOrder, WindowGetsTheBuiltState) {
  const bool slot_was_empty = shared_state_global() == nullptr;  // set once per process
  Record r;
  ASSERT_EQ(run({"--tray"}, recording_hooks(r)), 0);
  const auto& st = *r.seen.state;
  EXPECT_TRUE(r.hidden);
  EXPECT_EQ(r.host_status_at_window, tr("host.mac_permissions"));
  EXPECT_EQ(st.session_text.get(), "Keine aktive Sitzung");
  EXPECT_EQ(st.device_name.get(), "Testgeraet");
  EXPECT_EQ(st.relay_url, built_in_relay_url());
  EXPECT_TRUE(st.relay_url.starts_with("wss://") && st.relay_url.ends_with("/qx/ws")) << st.relay_url;
  EXPECT_EQ(r.seen.identity, read_file(config.path() / "identity.txt"));
  EXPECT_FALSE(st.auto_update.load()) << "TempConfig carries the noupdate marker";
  EXPECT_TRUE(st.clipboard_sync.load());
  EXPECT_EQ(st.download_folder.get(), (home.path() / "Downloads" / "Z-Elmora").string());
  EXPECT_TRUE(fs::is_directory(home.path() / "Downloads" / "Z-Elmora"));
  if (slot_was_empty) {
    EXPECT_EQ(shared_state_global(), r.seen.state) << "registered before the window";
  }

  Record again;
  ASSERT_EQ(run({"--background"}, recording_hooks(again)), 0);
  EXPECT_TRUE(again.hidden);
  ASSERT_EQ(run({}, recording_hooks(again)), 0);
  EXPECT_FALSE(again.hidden);
}

TEST_F(StartupOrder, PasswordRelayAndFolderSources) {
  auto password_of = [&](std::vector<std::string> args = {}) {
    Record r;
    EXPECT_EQ(run(std::move(args), recording_hooks(r)), 0);
    return r.seen.state->password.get();
  };
  // No password.txt, no QX_PASSWORD: a new random password per start, not saved.
  std::string first = password_of();
  std::string second = password_of();
  EXPECT_EQ(first.size(), 8u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(config.path() / "password.txt"));

  write_file(config.path() / "password.txt", " behalten1 \n");
  EXPECT_EQ(password_of(), "behalten1");
  EnvGuard::set("QX_PASSWORD", "");
  EXPECT_EQ(password_of(), "") << "an empty QX_PASSWORD wins over password.txt";
  EnvGuard::set("QX_PASSWORD", " mit Leer ");
  EXPECT_EQ(password_of(), " mit Leer ");
  EnvGuard::set("QX_PASSWORD", "\xff\xfe");
  EXPECT_EQ(password_of(), "behalten1") << "not UTF-8 counts as unset";

  struct RelayCase {
    std::optional<std::string> env;
    std::string url;
  };
  const RelayCase relays[] = {{"", ""},
                              {" ws://127.0.0.1:9/qx/ws ", " ws://127.0.0.1:9/qx/ws "},
                              {"\xc3", built_in_relay_url()},
                              {std::nullopt, built_in_relay_url()}};
  for (const auto& c : relays) {
    EnvGuard::set("QX_RELAY", c.env);
    Record r;
    ASSERT_EQ(run({}, recording_hooks(r)), 0);
    EXPECT_EQ(r.seen.state->relay_url, c.url);
  }

  struct FolderCase {
    std::optional<std::string> userprofile, home;
    std::string folder;
  };
  const FolderCase folders[] = {
      {(home.path() / "up").string(), home.str(), (home.path() / "up" / "Downloads" / "Z-Elmora").string()},
      {"\xff", home.str(), (home.path() / "Downloads" / "Z-Elmora").string()},
      {std::nullopt, std::nullopt, (config.path() / "files").string()},
  };
  for (const auto& c : folders) {
    EnvGuard::set("USERPROFILE", c.userprofile);
    EnvGuard::set("HOME", c.home);
    EXPECT_EQ(download_folder_from_env(), c.folder);
    Record r;
    ASSERT_EQ(run({}, recording_hooks(r)), 0);
    EXPECT_EQ(r.seen.state->download_folder.get(), c.folder);
    EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
  }

  // A download folder that cannot be made is no reason to stop.
  write_file(home.path() / "Downloads-file", "");
  EnvGuard::set("USERPROFILE", (home.path() / "Downloads-file").string());
  Record r;
  EXPECT_EQ(run({}, recording_hooks(r)), 0);
}

TEST_F(StartupOrder, MarkersOfAnyKind) {
  fs::remove(config.path() / "noupdate");
  Record r;
  ASSERT_EQ(run({}, recording_hooks(r)), 0);
  EXPECT_TRUE(r.seen.state->auto_update.load());
  fs::create_directory(config.path() / "noupdate");
  fs::create_symlink("/nonexistent", config.path() / "noclip");
  ASSERT_EQ(run({}, recording_hooks(r)), 0);
  EXPECT_FALSE(r.seen.state->auto_update.load());
  EXPECT_FALSE(r.seen.state->clipboard_sync.load());
}

TEST_F(StartupOrder, LinkHandOverThenOwnWindow) {
  Record r;
  ASSERT_EQ(run({"  zelmora://gut/1 "}, recording_hooks(r)), 0);
  EXPECT_EQ(read_file(config.path() / "inbox.txt"), "zelmora://gut/1");
  EXPECT_EQ(r.calls.back(), "window");

  fs::remove(config.path() / "inbox.txt");
  ASSERT_EQ(run({"zelmora://schlecht"}, recording_hooks(r)), 0);
  EXPECT_FALSE(fs::exists(config.path() / "inbox.txt")) << "a link the parser refuses is not handed over";
}

TEST_F(StartupOrder, ALinkARunningWindowTakesEndsThisProcessBeforeItsHost) {
  Record r;
  std::atomic<bool> done{false};
  // The running window: takes inbox.txt as soon as it appears.
  std::thread window([&] {
    while (!done.load()) {
      std::error_code ec;
      if (fs::remove(config.path() / "inbox.txt", ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(run({"zelmora://gut/2"}, recording_hooks(r)), 0);
  done.store(true);
  window.join();
  for (const auto& call : r.calls) {
    EXPECT_NE(call, "host");
    EXPECT_NE(call, "window");
  }
}

TEST_F(StartupOrder, MissingPiecesSayWhatIsMissing) {
  struct Case {
    std::vector<std::string> args;
    const char* names;
  };
  const Case cases[] = {
      {{"--meettest"}, "--meettest"},
      {{"--gputest", "5"}, "--gputest"},
      {{"--apply-update", "a", "b"}, "--apply-update"},
      {{"--headless"}, "--headless"},
      {{"--connect", "1"}, "--connect"},
      {{"--shot"}, "--shot"},
      {{}, "Fenster"},
  };
  StartupHooks bare = default_hooks();
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    int code = run(c.args, bare);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 2) << c.names;
    EXPECT_EQ(out, "") << c.names;
    EXPECT_NE(err.find(c.names), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
  }
}

}  // namespace
}  // namespace ze
