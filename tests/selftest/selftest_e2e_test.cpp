// The report modes of the real program on the sandbox's display: each
// prints its report, keeps the same text in the configuration folder in
// place of an older one and ends with 0; without a display the live ones say
// what they could not test.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ProgramRun {
  int code = -1;
  std::string output;
};

ProgramRun run_headless(const test::TempConfig& cfg, std::vector<std::string> args,
                        std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), (test::build_dir() / "z-elmora-headless").string());
  env.emplace("QX_CONFIG", cfg.str());
  env.emplace("HOME", cfg.str());
  test::Child child(args, env);
  auto code = child.wait_exit(120s);
  EXPECT_TRUE(code.has_value()) << "still running: " << child.output();
  return {code.value_or(-1), child.output()};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ModeCase {
  std::vector<std::string> args;
  std::string file;
  std::vector<std::string> parts;  // the report holds each
  std::string last_line = {};      // checked when not empty
};

void check_mode(const ModeCase& c, const std::map<std::string, std::string>& env = {}) {
  const std::string what = ::testing::PrintToString(c.args);
  test::TempConfig cfg;
  const fs::path file = cfg.path() / c.file;
  test::write_file(file, "aelterer Bericht\n");
  ProgramRun r = run_headless(cfg, c.args, env);
  EXPECT_EQ(r.code, 0) << what << "\n" << r.output;
  const std::string kept = test::read_file(file);
  EXPECT_EQ(r.output, kept + "\n") << what;
  EXPECT_TRUE(kept.ends_with("\n")) << what;
  for (const auto& part : c.parts) EXPECT_TRUE(has(kept, part)) << what << " lacks " << part << ":\n" << kept;
  if (!c.last_line.empty()) {
    EXPECT_TRUE(kept == c.last_line + "\n" || kept.ends_with("\n" + c.last_line + "\n"))
        << what << " ends otherwise:\n"
        << kept;
  }
}

TEST(ReportModes, OnTheDisplay) {
  const ModeCase cases[] = {
      {{"--captest"},
       "captest.txt",
       {"== DXGI Desktop Duplication ==\nbackend x11-", " 1920x1080\n20 Frames, 0 unveraendert in ",
        "\n== X11 (Screenshot-Fallback) ==\nbackend x11-", " ms pro echtem Frame\n"}},
      {{"--gputest", "4"},
       "gputest.txt",
       {"backend x11-", " 1920x1080 -> 1920x1080\n"},
       "GPU-Scaler nicht verfuegbar (Fallback CPU)"},
      {{"--h264test", "+4"},
       "h264test.txt",
       {"encoder: x264 (Software) 1920x1080 @30 fps, Ziel 10000 kbit/s\ndecoder: libavcodec\n",
        "\n4 Frames -> 4 Einheiten (1 Keyframes), ", " Mbit/s bei 30 fps\nRGB->NV12 ",
        "\nDecoder-Geometrie: sichtbar 1920x1080, intern 1920x1088 (Zeilenabstand 1920)\ndecode 4 Bilder, ",
        "\nBildfehler nach Encode+Decode: Mittel "},
       "OK"},
      {{"--h264test", "0"},
       "h264test.txt",
       {"\n0 Frames -> 0 Einheiten (0 Keyframes), 0.0 KB/Frame, 0.00 Mbit/s bei 30 fps\n"},
       "FAIL: der Encoder hat nichts geliefert"},
      {{"--deltatest", "3"},
       "deltatest.txt",
       {"Fernwartung  x11-", " (1920x1080 -> 1920x1080) | 3 Frames, 0 unveraendert in ",
        "\nSpiel        x11-", " (1920x1080 -> 1280x720) | 3 Frames, ", " fps moeglich, "}},
      {{"--videotest", "3"},
       "videotest.txt",
       {"== Fernwartung == x11-",
        " 1920x1080 -> 1920x1080 @60 fps\nencoder x264 (Software)\nNV12 wird auf der CPU erzeugt (kein "
        "GPU-Scaler)\n"
        "3 Frames, 0 unveraendert | capture ",
        "\n== Spiel == x11-", " 1920x1080 -> 1280x720 @60 fps\n", "\nH.264 : RGB->NV12 ",
        "\nJPEG  : encode "}},
  };
  for (const auto& c : cases) check_mode(c);
}

TEST(ReportModes, WithoutADisplay) {
  const std::map<std::string, std::string> no_display = {{"DISPLAY", "\x01unset"}};
  const ModeCase cases[] = {
      {{"--captest"},
       "captest.txt",
       {"== DXGI Desktop Duplication ==\nkein Capture-Backend verfuegbar\n"
        "== X11 (Screenshot-Fallback) ==\nkein Capture-Backend verfuegbar\n"}},
      {{"--gputest"}, "gputest.txt", {}, "kein Capture-Backend"},
      {{"--deltatest", "2"}, "deltatest.txt", {}, "kein Capture-Backend"},
      {{"--videotest", "2"}, "videotest.txt", {}, "kein Capture-Backend"},
      // Synthetic pictures need no display.
      {{"--h264test", "2"}, "h264test.txt", {"\n2 Frames -> 2 Einheiten (1 Keyframes), "}, "OK"},
  };
  for (const auto& c : cases) check_mode(c, no_display);
}

TEST(ReportModes, CountsThatAreNoNumberTakeTheDefault) {
  // 60 synthetic frames for each of these.
  for (std::string arg : {"abc", "-5", "4294967296"}) {
    test::TempConfig cfg;
    ProgramRun r = run_headless(cfg, {"--h264test", arg});
    EXPECT_EQ(r.code, 0) << arg;
    EXPECT_TRUE(has(r.output, "\n60 Frames -> 60 Einheiten (")) << arg << ":\n" << r.output;
  }
}

TEST(ReportModes, AReportThatCannotBeKeptIsStillPrinted) {
  test::TempConfig cfg;
  fs::create_directories(cfg.path() / "gputest.txt" / "x");
  ProgramRun r = run_headless(cfg, {"--gputest", "1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.output, "GPU-Scaler nicht verfuegbar (Fallback CPU)\n")) << r.output;
  EXPECT_TRUE(has(r.output, "Warnung: ")) << r.output;
  EXPECT_TRUE(fs::exists(cfg.path() / "gputest.txt" / "x"));
}

}  // namespace
}  // namespace ze
