// --audiodev and --audioloop of the real program, against a private
// PulseAudio null sink and on a machine without any sound device.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/pulse.h"
#include "support/support.h"
#include "wav_check.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

struct LoopResult {
  int sent = 0, received = 0, kbit = 0, level_out = 0, level_in = 0;
  double rate = 0;
  std::string problem;
};

std::optional<LoopResult> parse_loop(const std::string& out) {
  static const std::regex line(
      R"(Pakete gesendet (\d+) \(([0-9.]+)/s, erwartet 50\.0/s\), zurueckgespielt (\d+), Bitrate (\d+) kbit/s, )"
      R"(Pegel raus (\d+) / rein (\d+)(\nPROBLEM: ([^\n]*))?\n)");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return LoopResult{std::stoi(m[1]),
                    std::stoi(m[3]),
                    std::stoi(m[4]),
                    std::stoi(m[5]),
                    std::stoi(m[6]),
                    std::stod(m[2]),
                    m[8]};
}

class AudioCommands : public ::testing::Test {
 protected:
  std::string run(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    env["QX_CONFIG"] = config.str();
    env["HOME"] = config.str();
    for (const char* name : {"QX_AUDIO_MIC", "QX_AUDIO_TONE", "QX_AUDIO_DUMP"})
      if (!env.count(name)) env[name] = "\x01unset";
    std::vector<std::string> argv{test::program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child child(argv, env);
    EXPECT_EQ(child.wait_exit(60s), 0) << child.output();
    return child.output();
  }
  std::string log() { return test::read_file(config.path() / "capture.log"); }

  test::TempConfig config;
};

TEST_F(AudioCommands, TheToneLoopsThroughCodingIntoTheDump) {
  test::PulseServer pulse;
  const auto dump = config.path() / "f.wav";
  auto env = pulse.env();
  env.merge(std::map<std::string, std::string>{
      {"QX_AUDIO_MIC", "1"}, {"QX_AUDIO_TONE", "1"}, {"QX_AUDIO_DUMP", dump.string()}});
  const std::string out = run({"--audioloop", "2"}, env);
  auto r = parse_loop(out);
  ASSERT_TRUE(r) << out;
  // How many packets two seconds bring depends on how soon the device
  // starts and how busy the machine is (their pace against the audio clock
  // is a figure of build/bench/audio_loop_rate); that each one sent is
  // counted in the bit rate does not.
  EXPECT_GE(r->sent, 1) << out;
  EXPECT_NEAR(r->kbit, r->rate * 243 * 8 / 1000, 1) << out;
  EXPECT_GE(r->received, 1) << out;
  EXPECT_LE(r->received, r->sent) << out;
  EXPECT_EQ(r->level_out, 100);
  EXPECT_EQ(r->level_in, 100);
  EXPECT_EQ(r->problem, "") << out;
  // The speaker opened on the null sink (sound stays off on the command line).
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(Lautsprecher: \S* @ \d+ Hz, \d Kanal\(e\))"))) << log();

  const std::string wav = test::read_file(dump);
  const auto samples = test::wav_samples(wav);
  ASSERT_EQ(wav.size(), 44 + 2 * samples.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(test::le32(wav, 4), 36 + 2 * samples.size());
  EXPECT_EQ(test::le32(wav, 24), 24000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(test::le32(wav, 40), 2 * samples.size());
  EXPECT_EQ(samples.size(), static_cast<std::size_t>(r->received) * 480);
  // Zero crossings are counted to within one over the length of the dump.
  EXPECT_NEAR(test::dominant_frequency(samples, 24000), 440, 5 + 24000.0 / samples.size());
  EXPECT_NE(
      log().find("Audio-Mitschnitt: " + dump.string() + " (" + std::to_string(samples.size()) + " Samples)"),
      std::string::npos)
      << log();
}

TEST_F(AudioCommands, TheMonitorOfTheNullSinkServesAsMicrophone) {
  test::PulseServer pulse;
  auto env = pulse.env();
  env["QX_AUDIO_MIC"] = "1";
  const std::string out = run({"--audioloop", "4"}, env);
  auto r = parse_loop(out);
  ASSERT_TRUE(r) << out;
  EXPECT_EQ(r->problem, "") << out;
  // The device needs a moment to start (longer on a busy machine); then
  // frames flow.
  EXPECT_GE(r->sent, 1) << out;
  EXPECT_EQ(r->level_out, 0) << "the null sink is silent";
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(Mikrofon: \S* @ \d+ Hz, \d Kanal\(e\))"))) << log();
}

TEST_F(AudioCommands, WithoutSoundDevicesTheLoopReportsTheProblemAndSendsNothing) {
  const std::string out = run({"--audioloop", "+1"}, test::no_sound_env());
  auto r = parse_loop(out);
  ASSERT_TRUE(r) << out;
  EXPECT_EQ(r->sent, 0);
  EXPECT_EQ(r->received, 0);
  EXPECT_NE(out.find("Pakete gesendet 0 (0.0/s, erwartet 50.0/s), zurueckgespielt 0, Bitrate 0 kbit/s, Pegel "
                     "raus 0 / rein 0\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(r->problem == "Mikrofon: kein Aufnahmegeraet" ||
              r->problem == "Lautsprecher: kein Wiedergabegeraet")
      << out;
  // Without QX_AUDIO_MIC nothing is sent even with a tone.
  auto env = test::no_sound_env();
  env["QX_AUDIO_TONE"] = "1";
  const std::string quiet = run({"--audioloop", "0"}, env);
  ASSERT_TRUE(parse_loop(quiet)) << quiet;
  EXPECT_EQ(parse_loop(quiet)->sent, 0);
}

// The program's own lines of --audiodev: what sound libraries may print
// about themselves on some machines is not part of its report.
std::string report_lines(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Mikrofon:") || line.starts_with("Lautsprecher:") || line.starts_with("Wire:"))
      kept += line + "\n";
  return kept;
}

TEST_F(AudioCommands, AudiodevDescribesTheDefaultDevicesAndTheWire) {
  const std::string wire = "Wire:          24000 Hz mono, 20 ms je Paket, 243 Byte = 97.2 kbit/s\n";
  EXPECT_EQ(report_lines(run({"--audiodev"}, test::no_sound_env())),
            "Mikrofon:      keines\nLautsprecher:  keiner\n" + wire);
  test::PulseServer pulse;
  const std::string out = report_lines(run({"--audiodev"}, pulse.env()));
  EXPECT_TRUE(std::regex_match(out, std::regex("Mikrofon:      \\S+ \\(\\d+ Hz, [12] Kanal\\(e\\), F32\\)\n"
                                               "Lautsprecher:  \\S+ \\(\\d+ Hz, [12] Kanal\\(e\\), F32\\)\n" +
                                               std::regex_replace(wire, std::regex(R"([().])"), R"(\$&)"))))
      << out;
}

}  // namespace
}  // namespace ze
