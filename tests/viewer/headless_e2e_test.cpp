// The command-line viewers as real processes: the stand-in relay, a headless
// host on an X display, and `z-elmora --connect` / `--ask`.

#include <gtest/gtest.h>

#include <regex>

#include "core/runtime.h"
#include "host/hostside.h"
#include "host/video.h"
#include "relay_client.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;

class HeadlessViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root window whose colour keeps changing, so the host has pictures
    // to send.
    painter = std::make_unique<Child>(
        std::vector<std::string>{
            "/bin/bash", "-c",
            "while true; do xsetroot -solid \"#$(printf %06x $((RANDOM * 512)))\"; sleep 0.05; done"},
        std::map<std::string, std::string>{{"DISPLAY", screen.display()}});
  }

  std::map<std::string, std::string> env(const test::TempConfig& dir,
                                         std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{
        {"QX_CONFIG", dir.str()},         {"HOME", dir.str()}, {"QX_RELAY", relay.url()},
        {"QX_ALLOW_INSECURE_RELAY", "1"}, {"QX_NOP2P", "1"},   {"QX_AUTOCONFIRM", "\x01unset"},
        {"DISPLAY", screen.display()}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Starts `z-elmora --headless` with the password and returns its ID.
  std::string start_host(std::map<std::string, std::string> extra = {}) {
    extra["QX_PASSWORD"] = "geheim12";
    host = std::make_unique<Child>(std::vector<std::string>{test::program_path().string(), "--headless"},
                                   env(host_config, extra));
    auto line = host->wait_for_line(
        [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
        30s);
    EXPECT_TRUE(line) << host->output();
    if (!line) return "";
    return line->substr(3, 11);  // "ddd ddd ddd"
  }

  test::Xvfb screen{"1280x720x24"};
  std::unique_ptr<Child> painter;
  test::TempConfig relay_dir, host_config, viewer_config;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
};

TEST_F(HeadlessViewer, ConnectCountsPicturesAndReportsWrongPasswords) {
  const std::string id = start_host();
  ASSERT_EQ(id.size(), 11u);

  Child ok({test::program_path().string(), "--connect", id, "geheim12", "20"}, env(viewer_config));
  ASSERT_EQ(ok.wait_exit(60s), 0) << ok.output();
  const std::string out = ok.output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nframe \d+ \d+x\d+\n)"))) << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(OK: \d+ Frames in \d+\.\ds, [0-9.]+ fps, [0-9.]+ kbit/s, [0-9.]+ ms rtt, Cursor \(-?\d+, -?\d+, (true|false)\)\n)")))
      << out;
  EXPECT_NE(out.find("Transport: Relay (0 Bilder direkt per UDP, Rest ueber den Relay)"), std::string::npos)
      << out;

  Child wrong({test::program_path().string(), "--connect", id, "falsch", "20"}, env(viewer_config));
  ASSERT_EQ(wrong.wait_exit(60s), 1) << wrong.output();
  EXPECT_NE(wrong.output().find("FAIL: Fehler: Passwort falsch\n"), std::string::npos) << wrong.output();

  Child offline({test::program_path().string(), "--connect", "111 111 111", "x"}, env(viewer_config));
  ASSERT_EQ(offline.wait_exit(60s), 1);
  EXPECT_NE(offline.output().find("FAIL: Fehler: ID ist nicht online\n"), std::string::npos)
      << offline.output();
}

TEST_F(HeadlessViewer, AskPrintsTheCodeTheHostShows) {
  // The host runs in this process so that its code can be read.
  setenv("QX_CONFIG", host_config.str().c_str(), 1);
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  setenv("QX_NOP2P", "1", 1);
  setenv("QX_AUTOCONFIRM", "1", 1);
  setenv("DISPLAY", screen.display().c_str(), 1);
  if (!runtime_ready()) {
    ASSERT_TRUE(build_runtime(2));
  }
  set_host_session_hooks({.start_input_thread = {}, .start_video_thread = start_session_video_thread});
  auto shared = make_shared_state({.relay_url = relay.url(), .password = "geheim12", .device_name = "Host"});
  asio::co_spawn(runtime(), host_relay_loop(std::string(64, 'd'), shared, false), asio::detached);
  ASSERT_TRUE(test::wait_until([&] { return !shared->device_id.get().empty(); }, 20s));

  Child ask({test::program_path().string(), "--ask", shared->device_id.get(), "3"}, env(viewer_config));
  ASSERT_EQ(ask.wait_exit(60s), 0) << ask.output();
  std::smatch m;
  const std::string out = ask.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(OK: \d+ Frames in \d+\.\ds, Code (\d{4})\n)"))) << out;
  EXPECT_EQ(m[1].str(), shared->session_code.get());
  unsetenv("QX_AUTOCONFIRM");
  // The host's session threads hold connections to this test's X server:
  // let the session end before the server goes away with the fixture.
  EXPECT_TRUE(test::wait_until([&] { return shared->session_text.get() == "Keine aktive Sitzung"; }, 20s));
  std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace ze
