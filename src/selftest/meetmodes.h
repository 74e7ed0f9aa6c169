#pragma once
// The meeting self tests: the program joins a meeting on the meeting server
// as an ordinary participant, without a window, exercises one piece of the
// meeting stack (signalling, tone, microphone, test picture, camera, screen,
// receiving video, offering remote control), counts what happens and prints
// German tagged lines. Each ends with one closing line, "TAG FERTIG" when
// the run saw no failure and "TAG FEHLER stage: text" when it did, and
// returns the exit code (0 or 1).
//
// The arguments after the switch are, by position: meeting ID, password,
// display name, run time in seconds, and one value of the mode's own
// (camera choice, monitor index or device number).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "selftest/mediatests.h"
#include "selftest/meetsupport.h"

namespace ze {

struct MeetTestArgs {
  std::string room;
  std::string password;
  std::string name;
  std::uint64_t seconds = 0;
  std::optional<std::string> extra;  // the fifth argument, when there is one
  std::vector<std::string> rest;     // every argument after the switch
};

// The arguments after the switch with the mode's defaults filled in.
MeetTestArgs meet_test_args(MeetTest test, const std::vector<std::string>& after_switch);
std::uint64_t default_test_seconds(MeetTest test);

// A run's verdict: the first failure it saw, if any.
struct TestVerdict {
  std::string stage;
  std::string text;
  bool failed() const { return !stage.empty(); }
  void note(std::string stage_word, std::string why);
};
// Prints the closing line and gives the exit code.
int close_test(std::string_view tag, const TestVerdict& verdict, const LineSink& out);

// The mode of the test.
int run_meet_test(MeetTest test, const MeetTestArgs& args, const LineSink& out);

int run_meettest(const MeetTestArgs& args, const LineSink& out);
int run_meetton(const MeetTestArgs& args, const LineSink& out);
int run_meetmik(const MeetTestArgs& args, const LineSink& out);
int run_meetbild(const MeetTestArgs& args, const LineSink& out);
int run_meetkamera(const MeetTestArgs& args, const LineSink& out);
int run_meetschirm(const MeetTestArgs& args, const LineSink& out);
int run_meetempfang(const MeetTestArgs& args, const LineSink& out);
int run_meetsteuer(const MeetTestArgs& args, const LineSink& out);

// The list form of the device lines: ["A", "B \"x\""].
std::string quoted_list(const std::vector<std::string>& names);

// Luma statistics of the frames a sending test takes from its capture slot.
struct LumaStats {
  std::uint64_t frames = 0;
  double brightness_sum = 0;
  double motion_sum = 0;
  std::vector<std::uint8_t> previous;
  double brightness() const { return frames ? brightness_sum / double(frames) : 0.0; }
  double motion() const { return frames >= 2 ? motion_sum / double(frames - 1) : 0.0; }
};
// Adds one NV12 frame of width x height (only its luma plane is read; a
// frame shorter than the plane is measured over what it holds).
void add_luma_frame(LumaStats& stats, std::span<const std::uint8_t> nv12, std::uint32_t width,
                    std::uint32_t height);

}  // namespace ze
