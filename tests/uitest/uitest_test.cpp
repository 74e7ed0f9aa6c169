// --uitest: the verdict's rules, and the real run on the test display,
// passing, and failing with a non-zero exit when a screen draws nothing.
#include "uitest/uitest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;

TEST(UiTestVerdict, ThresholdsAreInclusiveAndTheOwnTileMustAddShapes) {
  std::vector<std::string> errors;
  EXPECT_TRUE(uitest_verdict({{"Meet allein", 40, 40}, {"Start", 10, 10}}, {{0, {13, 12}}}, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(uitest_verdict({{"Meet allein", 39, 40}}, {}, errors));
  EXPECT_TRUE(errors.empty());  // a low count prints no line of its own
  EXPECT_FALSE(uitest_verdict({{"Start", 10, 10}}, {{0, {12, 12}}, {2, {20, 10}}}, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "FEHLER: eigene Kachel im Bild-im-Bild fehlt (Beispiel 0)");
}

struct UiRun {
  int code = -1;
  std::string output;
  bool tmp_left_clean = false;
};

UiRun run_uitest_process(std::map<std::string, std::string> extra = {}) {
  test::TempConfig config;
  test::TempDir tmp;
  extra["QX_CONFIG"] = config.str();
  extra["HOME"] = config.str();
  extra["TMPDIR"] = tmp.str();
  Child c({test::program_path().string(), "--uitest"}, extra);
  UiRun r;
  r.code = c.wait_exit(180s).value_or(-1);
  r.output = c.output();
  r.tmp_left_clean = std::filesystem::is_empty(tmp.path());
  return r;
}

TEST(UiTestRun, EveryScreenDrawsAndTheTemporaryFolderGoes) {
  const UiRun r = run_uitest_process();
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("\nUITEST OK\n"), std::string::npos) << r.output;
  const std::regex line(R"(^(.+): (\d+) Formen gezeichnet$)");
  std::size_t lines = 0;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    ++lines;
    EXPECT_GE(std::stoul(m[2]), 10u) << l;
  }
  // Six pages, two session frames, pre-join and waiting, twelve layouts,
  // four picture-in-picture frames.
  EXPECT_EQ(lines, 26u) << r.output;
  for (std::string_view name :
       {"Meet Info-Reiter, schmales Fenster: ", "Meet Bild-im-Bild (Beispiel 0, eigen false): ",
        "Sitzung Vollbild: ", "Meet Beitritt: "})
    EXPECT_NE(r.output.find(name), std::string::npos) << name;
  EXPECT_TRUE(r.tmp_left_clean);
}

TEST(UiTestRun, AScreenThatDrawsNothingFailsTheRun) {
  const UiRun r = run_uitest_process({{"QX_TEST_UITEST_LEER", "Meet zu zweit"}});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("Meet zu zweit: 0 Formen gezeichnet\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nUITEST FAIL\n"), std::string::npos) << r.output;
  const UiRun pip =
      run_uitest_process({{"QX_TEST_UITEST_LEER", "Meet Bild-im-Bild (Beispiel 2, eigen true)"}});
  EXPECT_EQ(pip.code, 1) << pip.output;
  EXPECT_NE(pip.output.find("FEHLER: eigene Kachel im Bild-im-Bild fehlt (Beispiel 2)\n"), std::string::npos)
      << pip.output;
}

}  // namespace
}  // namespace ze
