// The command-line viewers as real processes: the stand-in relay, a headless
// host on an X display, and `z-elmora --connect` / `--ask`.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "core/runtime.h"
#include "host/hostside.h"
#include "host/video.h"
#include "relay_client.h"
#include "support/headless_host.h"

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
                                         const std::map<std::string, std::string>& extra = {}) {
    return test::session_env(dir, relay.url(), screen.display(), extra);
  }

  // Starts `z-elmora --headless` with the password and returns its ID.
  std::string start_host(std::map<std::string, std::string> extra = {}) {
    extra["QX_PASSWORD"] = "geheim12";
    const std::string id = test::start_headless_host(host, env(host_config, extra));
    EXPECT_EQ(id.size(), 11u) << host->output();
    return id;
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
  // Without a direct path every picture came through the relay, and each is counted.
  std::smatch transport;
  ASSERT_TRUE(std::regex_search(
      out, transport, std::regex(R"(Transport: Relay \(0 Bilder direkt per UDP, (\d+) ueber den Relay\))")))
      << out;
  EXPECT_GE(std::stoi(transport[1].str()), 20) << out;

  Child wrong({test::program_path().string(), "--connect", id, "falsch", "20"}, env(viewer_config));
  ASSERT_EQ(wrong.wait_exit(60s), 1) << wrong.output();
  EXPECT_NE(wrong.output().find("FAIL: Fehler: Passwort falsch\n"), std::string::npos) << wrong.output();

  Child offline({test::program_path().string(), "--connect", "111 111 111", "x"}, env(viewer_config));
  ASSERT_EQ(offline.wait_exit(60s), 1);
  EXPECT_NE(offline.output().find("FAIL: Fehler: ID ist nicht online\n"), std::string::npos)
      << offline.output();
}

// Something on the host repaints the screen with the very same pixels, over
// and over: the viewer still gets a picture about once a second, as from a
// screen that stands still.
TEST_F(HeadlessViewer, IdenticalRepaintsStillBringAPictureEverySecond) {
  painter.reset();
  Child repainter({"/bin/bash", "-c", "while true; do xsetroot -solid '#336699'; sleep 0.2; done"},
                  {{"DISPLAY", screen.display()}});
  const std::string id = start_host();
  ASSERT_EQ(id.size(), 11u);
  Child viewer({test::program_path().string(), "--connect", id, "geheim12", "5"}, env(viewer_config));
  ASSERT_EQ(viewer.wait_exit(60s), 0) << viewer.output();
  EXPECT_NE(viewer.output().find("OK: 5 Frames in "), std::string::npos) << viewer.output();
}

// A probing viewer: every picture's frame line is followed by its probe line
// with a store time inside the run; --h264 turns the host's coder to H.264.
// A bad poll step ends the viewer before it connects.
TEST_F(HeadlessViewer, ProbeLinesFollowEachPictureAndH264IsUsedWhenWelcomed) {
  const std::string id = start_host();
  ASSERT_EQ(id.size(), 11u);
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  Child viewer({test::program_path().string(), "--connect", id, "geheim12", "12", "--probe", "0.5,0.5",
                "--poll", "5", "--h264"},
               env(viewer_config));
  ASSERT_EQ(viewer.wait_exit(60s), 0) << viewer.output();
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  const std::string out = viewer.output();
  EXPECT_NE(out.find("h264 -> allowed\n"), std::string::npos) << out;
  const std::regex pair(R"(frame (\d+) 1280x720\nprobe (\d+) (\d+) (\d+) (\d+) (\d+) (relay|direct)\n)");
  int pairs = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pair); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    EXPECT_EQ(m[1].str(), m[2].str()) << out;
    for (int channel = 3; channel <= 5; ++channel) EXPECT_LE(std::stoi(m[channel].str()), 255);
    const std::chrono::nanoseconds stored(std::stoll(m[6].str()));
    EXPECT_GT(stored, before) << out;
    EXPECT_LT(stored, after) << out;
    ++pairs;
  }
  EXPECT_GE(pairs, 2) << out;
  EXPECT_TRUE(host->wait_for_output("Video: H.264", 10000ms)) << host->output();

  Child bad({test::program_path().string(), "--connect", id, "geheim12", "5", "--poll", "0"},
            env(viewer_config));
  ASSERT_EQ(bad.wait_exit(20s), 2) << bad.output();
  EXPECT_EQ(bad.output(), "FAIL: --poll erwartet Millisekunden von 1 bis 1000, nicht \"0\"\n");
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
  auto shared = make_shared_state({.relay_url = relay.url(), .password = "geheim12", .device_name = "Host"});
  HostLoopOptions options;
  options.session_threads = {.start_input_thread = {}, .start_video_thread = start_session_video_thread};
  auto loop = options.stop = std::make_shared<HostLoopStop>();
  asio::co_spawn(runtime(), host_relay_loop(std::string(64, 'd'), shared, false, options), asio::detached);
  ASSERT_TRUE(test::wait_until([&] { return !shared->device_id.get().empty(); }, 20s));

  Child ask({test::program_path().string(), "--ask", shared->device_id.get(), "3"}, env(viewer_config));
  ASSERT_EQ(ask.wait_exit(60s), 0) << ask.output();
  std::smatch m;
  const std::string out = ask.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(OK: \d+ Frames in \d+\.\ds, Code (\d{4})\n)"))) << out;
  EXPECT_EQ(m[1].str(), shared->session_code.get());
  unsetenv("QX_AUTOCONFIRM");
  // The host ends with the test: its session first, then its relay loop.
  EXPECT_TRUE(test::wait_until([&] { return shared->session_text.get() == "Keine aktive Sitzung"; }, 20s));
  loop->requested.store(true);
  EXPECT_TRUE(test::wait_until([&] { return loop->ended.load(); }, 20s));
}

// A viewer whose relay or host goes quiet or away ends by itself, within
// its deadline, with the end text and exit code 1. The host here is a
// scripted relay client that registers and then never answers.
TEST_F(HeadlessViewer, SilentHostSilentRelayAndLostRelayEndTheViewerWithTheirTexts) {
  enum class Fault { host_never_answers, relay_stalls, relay_gone };
  struct Case {
    Fault fault;
    const char* text;
  };
  const Case cases[] = {
      {Fault::host_never_answers, "FAIL: Fehler: Host antwortet nicht\n"},
      {Fault::relay_stalls, "FAIL: Fehler: Relay antwortet nicht mehr\n"},
      {Fault::relay_gone, "FAIL: Fehler: Leitung zum Relay abgerissen\n"},
  };
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);  // for the scripted host in this process
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::TempDir dir;
    auto own_relay = std::make_unique<test::RelayProcess>(dir.path() / "ids.txt");
    test::TestClient silent_host;
    ASSERT_TRUE(silent_host.connect(own_relay->url()));
    ASSERT_TRUE(silent_host.send_text(host_register_message(test::test_secret('e'), "Stumm")));
    auto registered = silent_host.expect("registered");
    ASSERT_TRUE(registered);

    auto e = env(viewer_config, {{"QX_RELAY", own_relay->url()}});
    e["QX_HANDSHAKE_SEK"] = c.fault == Fault::host_never_answers ? "2" : "60";
    e["QX_STILL_SEK"] = "3";
    e["QX_PING_SEK"] = "1";
    Child viewer({test::program_path().string(), "--connect", registered->id, "geheim12", "5"}, e);
    ASSERT_TRUE(silent_host.expect("incoming")) << viewer.output();
    // The viewer's pings keep a live relay's session open past the silence limit.
    if (c.fault != Fault::host_never_answers) std::this_thread::sleep_for(4s);
    ASSERT_TRUE(viewer.running()) << viewer.output();
    const auto start = std::chrono::steady_clock::now();
    if (c.fault == Fault::relay_stalls) own_relay->child().signal(SIGSTOP);
    if (c.fault == Fault::relay_gone) own_relay->child().signal(SIGKILL);
    EXPECT_EQ(viewer.wait_exit(20s), 1) << viewer.output();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(viewer.output().find(c.text), std::string::npos) << viewer.output();
    EXPECT_LT(took, 15s);
    if (c.fault == Fault::relay_stalls) own_relay->child().signal(SIGCONT);
  }
}

}  // namespace
}  // namespace ze
