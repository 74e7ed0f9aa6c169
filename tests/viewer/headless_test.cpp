// The polling loops of the command-line viewers on a hand-driven clock.

#include "viewer/headless.h"

#include <gtest/gtest.h>

#include "viewer/commands.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

Args args_of(std::vector<std::string> list) {
  list.insert(list.begin(), "z-elmora");
  return Args{list};
}

struct Run {
  int code;
  std::string out;
};

template <class F>
Run capture(F f) {
  testing::internal::CaptureStdout();
  int code = f();
  return {code, testing::internal::GetCapturedStdout()};
}

struct PollLoop : ::testing::Test {
  ManualClock clock;
  HeadlessOptions options{&clock, 200ms};
  SharedStateRef state = make_shared_state({});
  std::shared_ptr<SessionCommandQueue> commands = std::make_shared<SessionCommandQueue>();
  void SetUp() override {
    state->session_commands.set(commands);
    state->session_active = true;
  }
};

TEST_F(PollLoop, FramesZeroPassesAtTheFirstPoll) {
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "123", "pw", "0"}), *state, options);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "OK: 0 Frames in 0.2s, 0 fps, 0 kbit/s, 0 ms rtt, Cursor (0, 0, false)\n"
            "Transport: Relay (0 Bilder direkt per UDP, Rest ueber den Relay)\n"
            "Ton: 0 Pakete gesendet, 0 empfangen\n");
  // A session audio problem shows at once and again with the counts.
  state->audio->error.set("Mikrofon: kein Aufnahmegeraet");
  state->audio->packets_sent = 3;
  auto failed = capture([&] {
    return connect_poll_loop(args_of({"--connect", "123", "pw", "0"}), *state, options);
  });
  EXPECT_EQ(failed.out,
            "Ton: Mikrofon: kein Aufnahmegeraet\n"
            "OK: 0 Frames in 0.2s, 0 fps, 0 kbit/s, 0 ms rtt, Cursor (0, 0, false)\n"
            "Transport: Relay (0 Bilder direkt per UDP, Rest ueber den Relay)\n"
            "Ton: 3 Pakete gesendet, 0 empfangen - Mikrofon: kein Aufnahmegeraet\n");
}

TEST_F(PollLoop, FailedStatusAndTimeLimitsEndWithExitOne) {
  state->viewer_status.set("Fehler: Passwort falsch");
  auto failed = capture([&] { return connect_poll_loop(args_of({"--connect", "1", "x"}), *state, options); });
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "FAIL: Fehler: Passwort falsch\n");

  state->viewer_status.set("Fehle");  // too short to count as failed
  auto slow = capture([&] { return connect_poll_loop(args_of({"--connect", "1", "x"}), *state, options); });
  EXPECT_EQ(slow.code, 1);
  EXPECT_EQ(slow.out, "FAIL: Fehle\n");

  auto ask = capture([&] { return ask_poll_loop(args_of({"--ask", "1"}), *state, options); });
  EXPECT_EQ(ask.code, 1);
  EXPECT_EQ(ask.out, "FAIL: Zeitueberschreitung - Fehle\n");

  // A session that ended without its pictures fails at the next poll, not
  // when the time limit is reached.
  state->viewer_status.set("Sitzung beendet");
  state->session_active = false;
  for (bool asking : {false, true}) {
    const auto before = clock.now();
    auto ended = capture([&] {
      return asking ? ask_poll_loop(args_of({"--ask", "1"}), *state, options)
                    : connect_poll_loop(args_of({"--connect", "1", "x"}), *state, options);
    });
    EXPECT_EQ(ended.code, 1);
    EXPECT_EQ(ended.out, "FAIL: Sitzung beendet\n");
    EXPECT_EQ(clock.now() - before, 200ms);
  }
}

TEST_F(PollLoop, ConnectedActionsDisplaysAndGameModeRunOnce) {
  state->connected = true;
  state->remote_displays.set(
      {RemoteDisplay{"Links", 1920, 1080, true}, RemoteDisplay{"Rechts", 1280, 1024, false}});
  state->current_display = 1;
  state->remote_size.set(Resolution{1280, 1024});
  state->latest_frame.set(RemoteFrame{{}, 7, 1280, 1024});
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "pw", "5", "--monitor", "1", "--game"}), *state,
                             options);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(
      r.out.starts_with("monitor 0: Links 1920x1080\n"
                        "monitor 1: Rechts 1280x1024\n"
                        "switching to monitor 1\n"
                        "monitor active 1 -> 1280x1024\n"
                        "mode -> game\n"
                        "frame 7 1280x1024\n"
                        "OK: 7 Frames in 0.2s"))
      << r.out;
  EXPECT_EQ(state->session_mode.load(), 1);
  auto first = commands->try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<msg::SelectDisplay>(*first).index, 1);
  EXPECT_EQ(std::get<msg::SetMode>(*commands->try_pop()).mode, 1);
}

TEST_F(PollLoop, BadMonitorNumbersAreIgnoredAndFramesFallBackToTen) {
  state->connected = true;
  state->latest_frame.set(RemoteFrame{{}, 9, 4, 4});
  for (auto monitor : {"300", "x", "-1"}) {
    auto r = capture([&] {
      return connect_poll_loop(args_of({"--connect", "1", "pw", "nine", "--monitor", monitor}), *state,
                               options);
    });
    EXPECT_EQ(r.code, 1) << monitor;  // 9 of 10 pictures: times out
    EXPECT_EQ(r.out.find("switching"), std::string::npos) << monitor;
  }
}

TEST_F(PollLoop, SendfileWithoutTransferModuleReportsAndTimesOut) {
  state->connected = true;
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "--sendfile", "/tmp/x"}), *state, options);
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "FAIL: kein Transfer-Modul\nFILE FAIL: Zeitueberschreitung\n");
  EXPECT_GT(clock.now() - SteadyTime{}, 120s);
}

TEST_F(PollLoop, AskPrintsTheCodeOnceEnoughPicturesArrived) {
  state->session_code.set("0427");
  state->latest_frame.set(RemoteFrame{{}, 3, 8, 8});
  auto r = capture([&] { return ask_poll_loop(args_of({"--ask", "1", "3"}), *state, options); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "frame 3\nOK: 3 Frames in 0.2s, Code 0427\n");
}

}  // namespace
}  // namespace ze
