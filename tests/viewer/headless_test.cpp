// The polling loops of the command-line viewers on a hand-driven clock.

#include "viewer/headless.h"

#include <gtest/gtest.h>

#include <thread>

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
            "Transport: Relay (0 Bilder direkt per UDP, 0 ueber den Relay)\n"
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
            "Transport: Relay (0 Bilder direkt per UDP, 0 ueber den Relay)\n"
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

// H.264 is welcomed once, and only after a picture shows the session has
// already sent its own refusal.
TEST_F(PollLoop, H264IsAllowedOnceAfterTheFirstPicture) {
  state->connected = true;
  auto none = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "pw", "0", "--h264"}), *state, options);
  });
  EXPECT_EQ(none.out.find("h264"), std::string::npos) << none.out;
  EXPECT_FALSE(commands->try_pop());

  state->latest_frame.set(RemoteFrame{{}, 3, 8, 8, {}});
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "pw", "3", "--h264"}), *state, options);
  });
  EXPECT_TRUE(r.out.starts_with("frame 3 8x8\nh264 -> allowed\nOK: 3 Frames")) << r.out;
  auto allow = commands->try_pop();
  ASSERT_TRUE(allow);
  EXPECT_TRUE(std::get<msg::AllowH264>(*allow).allowed);
  EXPECT_FALSE(commands->try_pop());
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

// ---- the latency probe ---------------------------------------------------

TEST(ProbeOptions, PointsAndPollStepsParseOrNameTheOption) {
  const ProbeCoord half{true, 0.5}, one{true, 1.0}, zero_px{false, 0};
  struct Case {
    const char* text;
    std::optional<ProbePoint> point;
  };
  const Case cases[] = {
      {"0.5,0.5", ProbePoint{half, half}},
      {"960,540", ProbePoint{{false, 960}, {false, 540}}},
      {"1.0,0", ProbePoint{one, zero_px}},
      {"1.,0", ProbePoint{one, zero_px}},
      {"", std::nullopt},
      {"0.5", std::nullopt},
      {"0.5,", std::nullopt},
      {",0.5", std::nullopt},
      {"1.5,0", std::nullopt},
      {"-1,2", std::nullopt},
      {"+3,4", std::nullopt},
      {".5,1", std::nullopt},
      {"1e-1,0", std::nullopt},
      {"0.5,0.5,1", std::nullopt},
      {"nan,1", std::nullopt},
      {"4294967296,1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto point = parse_probe_point(c.text);
    if (c.point) {
      ASSERT_TRUE(point) << c.text << ": " << point.error();
      EXPECT_EQ(*point, *c.point) << c.text;
    } else {
      ASSERT_FALSE(point) << c.text;
      EXPECT_TRUE(point.error().starts_with("--probe erwartet X,Y")) << point.error();
    }
  }
  for (const char* good : {"1", "200", "1000"}) EXPECT_TRUE(parse_poll_step(good)) << good;
  for (const char* bad : {"0", "1001", "", "x", "+5", "-1", "1.5"}) {
    auto step = parse_poll_step(bad);
    ASSERT_FALSE(step) << bad;
    EXPECT_TRUE(step.error().starts_with("--poll erwartet")) << step.error();
  }
  EXPECT_EQ(*parse_poll_step("7"), 7ms);
}

TEST(ProbeOptions, PointsLandOnAPixelOfThePicture) {
  using Pixel = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* point;
    std::uint32_t width, height;
    Pixel pixel;
  };
  const Case cases[] = {
      {"0.5,0.5", 1920, 1080, Pixel{{960, 540}}},
      {"1.0,1.0", 1920, 1080, Pixel{{1919, 1079}}},  // the last pixel, not one beyond
      {"0.0,0.0", 1, 1, Pixel{{0, 0}}},
      {"1919,1079", 1920, 1080, Pixel{{1919, 1079}}},
      {"1920,0", 1920, 1080, std::nullopt},
      {"0,1080", 1920, 1080, std::nullopt},
      {"0.5,0.5", 0, 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probe_pixel(*parse_probe_point(c.point), c.width, c.height), c.pixel) << c.point;
}

// Each new picture gets its probe line after the unchanged frame line: the
// colour read under the slot's lock, the time it was stored, the path.
TEST_F(PollLoop, ProbeLinesCarryColourStoreTimeAndPath) {
  std::vector<std::uint8_t> rgba(4 * 2 * 4, 0);
  const std::size_t last = (1 * 4 + 3) * 4;  // pixel (3, 1)
  rgba[last] = 200;
  rgba[last + 1] = 10;
  rgba[last + 2] = 30;
  // The path is the one the picture came by, not whether the direct path is
  // up now; the summary counts the pictures of each way.
  state->latest_frame.set(RemoteFrame{rgba, 5, 4, 2, SteadyTime{} + 1234567ns, true});
  state->direct_path = false;
  state->direct_frames_in = 4;
  state->relay_frames_in = 1;
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "pw", "5", "--probe", "1.0,1"}), *state, options);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("frame 5 4x2\nprobe 5 200 10 30 1234567 direct\nOK: 5 Frames")) << r.out;
  EXPECT_NE(r.out.find("\nTransport: Relay (4 Bilder direkt per UDP, 1 ueber den Relay)\n"),
            std::string::npos)
      << r.out;

  // Outside the picture, or a picture without its bytes: no colour. A
  // picture through the relay says so while the direct path is up.
  state->direct_path = true;
  for (auto [point, picture] : {std::pair{"4,0", rgba}, std::pair{"0,0", std::vector<std::uint8_t>{}}}) {
    state->latest_frame.set(RemoteFrame{picture, 6, 4, 2, SteadyTime{} + 9ns});
    auto outside = capture([&] {
      return connect_poll_loop(args_of({"--connect", "1", "pw", "6", "--probe", point}), *state, options);
    });
    EXPECT_TRUE(outside.out.starts_with("frame 6 4x2\nprobe 6 - - - 9 relay\n")) << point << outside.out;
  }
}

TEST_F(PollLoop, BadProbeEndsWithExitTwoAndNoProbeHasNoTimeLimit) {
  for (auto [args, text] :
       {std::pair{std::vector<std::string>{"--probe", "x"},
                  "FAIL: --probe erwartet X,Y (Pixel oder Anteile von 0.0 bis 1.0), nicht \"x\"\n"},
        std::pair{std::vector<std::string>{"--probe"}, "FAIL: --probe ohne Wert\n"}}) {
    std::vector<std::string> list{"--connect", "1", "pw", "5"};
    list.insert(list.end(), args.begin(), args.end());
    auto r = capture([&] { return connect_poll_loop(args_of(list), *state, options); });
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, text);
  }

  // A probing viewer is still waiting long after the 30 s that end a plain
  // one; here its last picture arrives after a minute.
  std::jthread late([&](std::stop_token stop) {
    while (!stop.stop_requested() && clock.now() - SteadyTime{} < 60s) std::this_thread::yield();
    state->latest_frame.set(RemoteFrame{{}, 2, 4, 4, {}});
  });
  auto r = capture([&] {
    return connect_poll_loop(args_of({"--connect", "1", "pw", "2", "--probe", "0,0"}), *state, options);
  });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_GT(clock.now() - SteadyTime{}, 60s);
}

}  // namespace
}  // namespace ze
