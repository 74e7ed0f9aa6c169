// The sound libraries behind the audio device layer write to standard error
// when something in the user's setup is off (here: no home folder to find
// their configuration and cookie in). None of it may reach the terminal:
// --audiodev prints its own three lines and nothing else, whichever layer
// answers.

#include <gtest/gtest.h>

#include <regex>

#include "support/pulse.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

std::string audiodev(std::map<std::string, std::string> env, const test::TempConfig& config) {
  env["QX_CONFIG"] = config.str();
  env["HOME"] = "";
  test::Child child({test::program_path().string(), "--audiodev"}, env);
  EXPECT_EQ(child.wait_exit(60s), 0) << child.output();
  return child.output();
}

TEST(AudioLayerQuiet, OnlyTheProgramsOwnLinesReachTheTerminal) {
  test::TempConfig config;
  test::PulseServer pulse;
  const std::regex own(
      "Mikrofon:      [^\n]*\n"
      "Lautsprecher:  [^\n]*\n"
      "Wire:          [^\n]*\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* microphone;  // the line's start
  };
  auto forced_alsa = pulse.env();
  forced_alsa["QX_AUDIO_LAYER"] = "alsa";
  auto dead_server = test::no_sound_env();
  dead_server["ALSA_CONFIG_PATH"] = "\x01unset";  // the system's, with its sound-server plug-in
  const std::vector<Case> cases = {
      {"sound server", pulse.env(), "Mikrofon:      ze_null.monitor ("},
      {"ALSA through its plug-in", forced_alsa, "Mikrofon:      default ("},
      {"no server, system ALSA", dead_server, "Mikrofon:      "},
      {"nothing at all", test::no_sound_env(), "Mikrofon:      keines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = audiodev(c.env, config);
    EXPECT_TRUE(std::regex_match(out, own)) << out;
    EXPECT_TRUE(out.starts_with(c.microphone)) << out;
  }
}

}  // namespace
}  // namespace ze
