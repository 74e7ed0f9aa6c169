// Session audio between real processes: a headless host and a viewer meet
// through the stand-in relay; each sends its test tone and dumps what the
// other sends. Without any sound device the session runs on without audio.

#include <gtest/gtest.h>

#include "relay_client.h"
#include "support/headless_host.h"
#include "support/pulse.h"
#include "wav_check.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;

class SessionAudioE2e : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const test::TempConfig& dir,
                                         std::map<std::string, std::string> extra) {
    for (const char* name : {"QX_AUDIO_MIC", "QX_AUDIO_TONE", "QX_AUDIO_DUMP"})
      if (!extra.count(name)) extra[name] = "\x01unset";
    return test::session_env(dir, relay.url(), screen.display(), extra);
  }

  // The windowless program as host; its ID, empty when it never got ready.
  std::string start_host(std::map<std::string, std::string> extra) {
    extra["QX_PASSWORD"] = "geheim12";
    host = std::make_unique<Child>(
        std::vector<std::string>{(test::build_dir() / "z-elmora-headless").string(), "--headless"},
        env(host_config, extra));
    auto line = host->wait_for_line(
        [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
        30s);
    return line ? line->substr(3, 11) : "";
  }

  std::unique_ptr<Child> start_viewer(const std::string& id, const std::string& frames,
                                      std::map<std::string, std::string> extra) {
    return std::make_unique<Child>(
        std::vector<std::string>{test::program_path().string(), "--connect", id, "geheim12", frames},
        env(viewer_config, extra));
  }

  test::Xvfb screen{"640x480x24"};
  test::TempConfig relay_dir, host_config, viewer_config;
  test::RelayProcess relay{relay_dir.path() / "ids.txt"};
  std::unique_ptr<Child> host;
};

// The samples of a dump that is still being written, once it holds `n`.
std::vector<std::int16_t> wait_for_samples(const test::fs::path& dump, std::size_t n) {
  std::vector<std::int16_t> samples;
  test::wait_until(
      [&] {
        samples = test::wav_samples(test::read_file(dump));
        return samples.size() >= n;
      },
      60s, 50ms);
  return samples;
}

TEST_F(SessionAudioE2e, EachSidesToneReachesTheOthersDump) {
  test::PulseServer pulse;
  const auto host_dump = host_config.path() / "vom-viewer.wav";
  const auto viewer_dump = viewer_config.path() / "vom-host.wav";
  auto host_env = pulse.env();
  host_env.merge(std::map<std::string, std::string>{
      {"QX_AUDIO_MIC", "1"}, {"QX_AUDIO_TONE", "1"}, {"QX_AUDIO_DUMP", host_dump.string()}});
  const std::string id = start_host(host_env);
  ASSERT_EQ(id.size(), 11u) << host->output();
  auto viewer_env = pulse.env();
  viewer_env.merge(std::map<std::string, std::string>{
      {"QX_AUDIO_MIC", "1"}, {"QX_AUDIO_TONE", "1"}, {"QX_AUDIO_DUMP", viewer_dump.string()}});
  auto viewer = start_viewer(id, "100000", viewer_env);

  for (const auto& dump : {viewer_dump, host_dump}) {
    SCOPED_TRACE(dump.string());
    const auto samples = wait_for_samples(dump, 24000);  // one second
    ASSERT_GE(samples.size(), 24000u) << viewer->output() << host->output();
    EXPECT_EQ(samples.size() % 480, 0u) << "whole frames only";
    EXPECT_NEAR(test::dominant_frequency(samples, 24000), 440, 5);
  }
  EXPECT_EQ(viewer->output().find("Ton: "), std::string::npos) << "no device problem with the null sink";
  EXPECT_EQ(host->output().find("| Ton: "), std::string::npos) << host->output();
}

TEST_F(SessionAudioE2e, WithoutSoundDevicesTheSessionShowsPicturesAndTheAudioText) {
  auto extra = test::no_sound_env();
  extra["QX_AUDIO_MIC"] = "1";
  const std::string id = start_host(extra);
  ASSERT_EQ(id.size(), 11u) << host->output();
  auto viewer = start_viewer(id, "100000", extra);
  // A picture arrives, and both sides name the device problem in their status.
  EXPECT_TRUE(viewer->wait_for_output("frame 1 640x480", 30s)) << viewer->output();
  auto line = host->wait_for_line(
      [](const std::string& l) {
        return l.find("Verbunden") != std::string::npos &&
               (l.ends_with("| Ton: Mikrofon: kein Aufnahmegeraet") ||
                l.ends_with("| Ton: Lautsprecher: kein Wiedergabegeraet"));
      },
      30s);
  EXPECT_TRUE(line) << host->output();
  // The viewer's devices fail in their own time, maybe after the host's.
  EXPECT_TRUE(viewer->wait_for_line(
      [](const std::string& l) {
        return l == "Ton: Mikrofon: kein Aufnahmegeraet" || l == "Ton: Lautsprecher: kein Wiedergabegeraet";
      },
      30s))
      << viewer->output();
  EXPECT_TRUE(viewer->running());
}

}  // namespace
}  // namespace ze
