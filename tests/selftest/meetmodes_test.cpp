// What the meeting tests work out without a meeting: their arguments with
// the defaults, the device lists, the luma measurements of sent frames and
// the closing line.

#include "selftest/meetmodes.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

TEST(MeetModeArgs, PositionsAndDefaults) {
  MeetTestArgs a = meet_test_args(MeetTest::ton, {});
  EXPECT_EQ(a.room, "");
  EXPECT_EQ(a.password, "");
  EXPECT_EQ(a.name, "NativTon");
  EXPECT_EQ(a.seconds, 20u);
  EXPECT_FALSE(a.extra);

  a = meet_test_args(MeetTest::kamera, {"r", "p", "", "+7", "2", "mehr"});
  EXPECT_EQ(a.name, "") << "a given name is taken as it is";
  EXPECT_EQ(a.seconds, 7u);
  EXPECT_EQ(a.extra, "2");
  EXPECT_EQ(a.rest.size(), 6u);

  struct Case {
    MeetTest test;
    const char* seconds;
    std::uint64_t expected;
  } cases[] = {{MeetTest::test, "zwoelf", 12}, {MeetTest::mik, "-3", 30},  {MeetTest::bild, "", 25},
               {MeetTest::empfang, "0", 0},    {MeetTest::alles, "x", 35}, {MeetTest::steuer, "+25", 25}};
  for (const auto& c : cases)
    EXPECT_EQ(meet_test_args(c.test, {"r", "p", "n", c.seconds}).seconds, c.expected) << c.seconds;
}

TEST(MeetModeArgs, DeviceNamesAsAList) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"A", "B \"x\" \\ y", "C\nD\x01"}), R"(["A", "B \"x\" \\ y", "C\nD\u{1}"])");
}

TEST(MeetModeLuma, BrightnessAndMotion) {
  LumaStats s;
  EXPECT_EQ(s.brightness(), 0.0);
  EXPECT_EQ(s.motion(), 0.0);
  // 2 x 2 luma, then the chroma bytes that must not be counted.
  add_luma_frame(s, std::vector<std::uint8_t>{10, 20, 30, 40, 255, 255}, 2, 2);
  EXPECT_DOUBLE_EQ(s.brightness(), 25.0);
  EXPECT_EQ(s.motion(), 0.0) << "one frame has no motion";
  add_luma_frame(s, std::vector<std::uint8_t>{20, 20, 30, 50, 0, 0}, 2, 2);
  EXPECT_DOUBLE_EQ(s.motion(), 5.0);  // (10 + 0 + 0 + 10) / 4
  // A new size: no motion sample, but the divisor still counts the frame.
  add_luma_frame(s, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 9, 9, 9}, 3, 2);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_DOUBLE_EQ(s.motion(), 2.5);
  // A frame shorter than its plane is measured over what it holds.
  add_luma_frame(s, std::vector<std::uint8_t>{100, 200}, 4, 4);
  EXPECT_EQ(s.previous.size(), 2u);
  EXPECT_DOUBLE_EQ(s.brightness_sum, 25.0 + 30.0 + 0.0 + 150.0);
}

TEST(MeetModeVerdict, FirstFailureCloses) {
  std::vector<std::string> lines;
  LineSink out = [&](const std::string& l) { lines.push_back(l); };
  TestVerdict v;
  EXPECT_EQ(close_test("TONTEST", v, out), 0);
  v.note("Signalisierung", "Verbindung weg: x");
  v.note("Ton", "spaeter");
  EXPECT_EQ(close_test("TONTEST", v, out), 1);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"TONTEST FERTIG", "TONTEST FEHLER Signalisierung: Verbindung weg: x"}));
}

}  // namespace
}  // namespace ze
