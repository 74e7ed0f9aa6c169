// `z-elmora --inputtest` against a real host through the stand-in relay: a
// host that takes input passes, a host whose X server has no XTEST fails.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "relay_client.h"
#include "support/support.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;

class InputTestE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const test::TempConfig& dir, const std::string& display) {
    return {{"QX_CONFIG", dir.str()},         {"HOME", dir.str()}, {"QX_RELAY", relay.url()},
            {"QX_ALLOW_INSECURE_RELAY", "1"}, {"QX_NOP2P", "1"},   {"DISPLAY", display}};
  }

  // The headless host on the screen; its ID as digits.
  std::string start_host(const test::Xvfb& screen) {
    auto e = env(host_config, screen.display());
    e["QX_PASSWORD"] = "geheim12";
    host = std::make_unique<Child>(std::vector<std::string>{test::program_path().string(), "--headless"}, e);
    auto line = host->wait_for_line(
        [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
        30s);
    EXPECT_TRUE(line) << host->output();
    std::string id;
    if (line)
      for (char c : line->substr(3, 11))
        if (c != ' ') id.push_back(c);
    return id;
  }

  // Someone at the host who answers the test's clipboard text with one of
  // their own.
  void answer_clipboard(const test::Xvfb& screen) {
    answering = std::thread([this, &screen] {
      while (!stop.load()) {
        if (test::XclipTexts::get(screen).starts_with("QX-CLIP-")) {
          clip.set(screen, "Antwort vom Host");
          return;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }

  void TearDown() override {
    stop.store(true);
    if (answering.joinable()) answering.join();
  }

  // The viewer on a display without a server: on a shared one (the
  // sandbox's :0) its clipboard would carry other tests' texts to the host.
  static constexpr const char* kNoDisplay = ":9999";

  Child run_input_test(const std::string& id) {
    return Child({test::program_path().string(), "--inputtest", id, "geheim12"},
                 env(viewer_config, kNoDisplay));
  }

  test::TempConfig relay_dir, host_config, viewer_config;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
  test::XclipTexts clip;
  std::thread answering;
  std::atomic<bool> stop{false};
};

// The step lines, in order, with rising times.
std::vector<std::pair<long, std::string>> step_lines(const std::string& output) {
  std::vector<std::pair<long, std::string>> out;
  const std::regex line(R"(\[ *(\d+) ms\] ([^\n]*))");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stol((*it)[1]), (*it)[2]);
  return out;
}

TEST_F(InputTestE2e, AHostThatTakesInputPasses) {
  test::Xvfb screen("1280x720x24");
  const std::string id = start_host(screen);
  ASSERT_EQ(id.size(), 9u);
  answer_clipboard(screen);
  Child run = run_input_test(id);
  ASSERT_EQ(run.wait_exit(90s), 0) << run.output() << host->output();
  const std::string out = run.output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^verbunden nach \d+ ms$)", std::regex::multiline))) << out;
  const auto steps = step_lines(out);
  const std::vector<std::string> want = {"mouse_abs 5000/5000 = Bildmitte",
                                         "mouse_abs 2500/2500 = oben links",
                                         "SetMode -> Spiel",
                                         "mouse_delta 30x (+10/0) = +300 px relativ",
                                         "mouse_delta 30x (0/+8) = +240 px relativ",
                                         "NumLock tippen #1",
                                         "NumLock tippen #2",
                                         "Strg DOWN (bleibt absichtlich haengen)",
                                         "Special RELEASE (haengende Tasten loesen)",
                                         "Zwischenablage -> QX-CLIP-",
                                         "warte auf Zwischenablage-Nachrichten vom Host (max 10 s)",
                                         "1 Zwischenablage-Update(s) vom Host empfangen",
                                         "SetMode -> Fernwartung"};
  ASSERT_EQ(steps.size(), want.size()) << out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(steps[i].second.starts_with(want[i])) << steps[i].second;
    // The script's steps pause between them; the wait may end at once.
    if (i > 0 && i < 10) {
      EXPECT_GT(steps[i].first, steps[i - 1].first);
    } else if (i > 0) {
      EXPECT_GE(steps[i].first, steps[i - 1].first);
    }
  }
  // The marker's time is that of its own step line at most.
  EXPECT_LE(std::stol(steps[9].second.substr(std::string("Zwischenablage -> QX-CLIP-").size())),
            steps[9].first + 1);
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(OK: inputtest durch, Remote 1280x720, \d+ fps, \d+ kbit/s, \d+ ms rtt\n$)")))
      << out;
  // The held Ctrl was let go on the host.
  EXPECT_NE(test::read_file(host_config.path() / "capture.log").find("Sondertaste 6 vom Viewer"),
            std::string::npos);
}

TEST_F(InputTestE2e, AHostWithoutXtestFails) {
  test::Xvfb screen("1280x720x24", {"-extension", "XTEST"});
  const std::string id = start_host(screen);
  ASSERT_EQ(id.size(), 9u);
  answer_clipboard(screen);
  Child run = run_input_test(id);
  EXPECT_EQ(run.wait_exit(90s), 1) << run.output();
  const std::string out = run.output();
  EXPECT_NE(out.find("FEHLER: Mauszeiger des Hosts steht bei"), std::string::npos) << out;
  EXPECT_NE(out.find("FAIL: inputtest mit"), std::string::npos) << out;
  EXPECT_EQ(out.find("OK: inputtest"), std::string::npos) << out;
}

TEST_F(InputTestE2e, AWrongPasswordFailsWithTheViewersReason) {
  test::Xvfb screen("640x480x24");
  const std::string id = start_host(screen);
  ASSERT_EQ(id.size(), 9u);
  Child run({test::program_path().string(), "--inputtest", id, "falsch"}, env(viewer_config, kNoDisplay));
  EXPECT_EQ(run.wait_exit(60s), 1) << run.output();
  EXPECT_NE(run.output().find("FAIL: "), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("verbunden"), std::string::npos) << run.output();
}

}  // namespace
}  // namespace ze
