// Meeting audio on a private sound server with null sinks: frames flow, the
// queues are played, and devices or the server going away mid-meeting are
// reported while the engine goes on.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "media/meetaudio.h"
#include "platform/audiodev.h"
#include "support/env_guard.h"
#include "support/pulse.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class PulseMeetingAudio : public ::testing::Test {
 protected:
  PulseMeetingAudio() {
    for (const auto& [name, value] : pulse.env()) {
      if (value == "\x01unset")
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // Runs pactl against the private server; its output.
  std::string pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::program_on_path("pactl")};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child child(argv, pulse.env());
    EXPECT_EQ(child.wait_exit(30s), 0) << child.output();
    return child.output();
  }

  Result<std::unique_ptr<MeetingAudio>> start(std::optional<std::string> mic = std::nullopt,
                                              std::optional<std::string> speaker = std::nullopt) {
    return start_meeting_audio(mic, speaker, [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  bool wait_for_line_starting(const std::string& prefix) {
    return test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
        },
        20s);
  }
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Waits for `n` more frames of the engine.
  bool frames_arrive(MeetingAudio& audio, int n) {
    for (int i = 0; i < n; ++i)
      if (!audio.frames->pop_for(10s)) return false;
    return true;
  }

  test::EnvGuard env{"PULSE_SERVER", "ALSA_CONFIG_PATH", "QX_AUDIO_LAYER"};
  test::PulseServer pulse;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(PulseMeetingAudio, FramesFlowAndTheQueuesArePlayed) {
  // A microphone name that no device has falls back to the default.
  auto started = start("weg", std::nullopt);
  ASSERT_TRUE(started) << started.error();
  MeetingAudio& audio = **started;
  EXPECT_EQ(audio.mic_name, "ze_null.monitor");
  EXPECT_EQ(audio.speaker_name, "ze_null");
  ASSERT_TRUE(frames_arrive(audio, 30)) << ::testing::PrintToString(reported());
  playback_append(*audio.playback, 5, std::vector<std::int16_t>(4800, 8000));
  EXPECT_TRUE(test::wait_until([&] { return playback_queued(*audio.playback, 5) == 0; }, 10s));
  EXPECT_TRUE(reported().empty()) << ::testing::PrintToString(reported());

  const auto [inputs, outputs] = list_audio_devices();
  EXPECT_NE(std::find(inputs.begin(), inputs.end(), "ze_null.monitor"), inputs.end());
  EXPECT_EQ(outputs, std::vector<std::string>{"ze_null"});
}

TEST_F(PulseMeetingAudio, AnUnloadedDeviceIsReportedAndTheOtherGoesOn) {
  std::string module = pactl({"load-module", "module-null-sink", "sink_name=spare", "rate=48000"});
  module.erase(std::remove(module.begin(), module.end(), '\n'), module.end());
  auto started = start("ze_null.monitor", "spare");
  ASSERT_TRUE(started) << started.error();
  MeetingAudio& audio = **started;
  EXPECT_EQ(audio.speaker_name, "spare");
  ASSERT_TRUE(frames_arrive(audio, 10));

  // The speaker's sink goes away: reported, and the microphone keeps
  // delivering frames.
  pactl({"unload-module", module});
  EXPECT_TRUE(wait_for_line_starting("Lautsprecher: " + std::string(kDeviceGone)))
      << ::testing::PrintToString(reported());
  ASSERT_TRUE(frames_arrive(audio, 25));
  EXPECT_EQ(reported(), std::vector<std::string>{"Lautsprecher: " + std::string(kDeviceGone)});

  // Then the microphone's.
  pactl({"unload-module", "module-null-sink"});
  EXPECT_TRUE(wait_for_line_starting("Mikrofon: " + std::string(kDeviceGone)))
      << ::testing::PrintToString(reported());
  // A device switch to a name that no longer exists opens the defaults;
  // here there are none left.
  started->reset();
  auto again = start("ze_null.monitor", "ze_null");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "kein Mikrofon gefunden");
}

TEST_F(PulseMeetingAudio, ADeadServerIsReportedAndANewStartSaysWhy) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  MeetingAudio& audio = **started;
  ASSERT_TRUE(frames_arrive(audio, 10));
  pulse.child().signal(SIGKILL);
  EXPECT_TRUE(wait_for_line_starting("Mikrofon: A backend-specific error has occurred: "))
      << ::testing::PrintToString(reported());
  EXPECT_TRUE(wait_for_line_starting("Lautsprecher: A backend-specific error has occurred: "))
      << ::testing::PrintToString(reported());
  // The engine waits for a microphone that never comes and stops at once:
  // once the frames made before the server died are taken (on a busy
  // machine some still wait in the channel), no more come.
  int queued = 0;
  while (queued < 1000 && audio.frames->pop_for(100ms)) ++queued;
  EXPECT_LT(queued, 1000) << "frames keep coming after the server died";
  playback_append(*audio.playback, 1, std::vector<std::int16_t>(960, 1));
  started->reset();

  // Starting again finds no server: either no device at all, or a device
  // whose stream cannot open, said in one line.
  auto again = start();
  if (again) {
    EXPECT_TRUE(wait_for_line_starting("Ton-Geraete: ")) << ::testing::PrintToString(reported());
  } else {
    EXPECT_FALSE(again.error().empty());
  }
}

}  // namespace
}  // namespace ze
