// The pieces the meeting self tests stand on: argument readers, the room-key
// finder, the summary of received video, the test tone, the pitch
// measurement, and the generated devices that replace camera, microphone and
// loudspeaker in the tests.

#include "selftest/meetsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "media/meetaudio.h"
#include "media/meetcam.h"
#include "media/meete2e.h"
#include "media/meetvideo.h"
#include "meeting/meetswitch.h"
#include "platform/audiodev.h"
#include "platform/camera.h"
#include "selftest/testsources.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(MeetSupport, NumbersFromArguments) {
  const std::vector<std::string> args = {"prog",       "",     "+",          "-5", " 7",
                                         "4294967296", "+640", "4294967295", "12a"};
  struct Case {
    std::size_t index;
    std::uint32_t expected;
  } cases[] = {{1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 640}, {7, 4294967295u}, {8, 9}, {9, 9}, {99, 9}};
  for (const auto& c : cases) EXPECT_EQ(parse_u32_at(args, c.index, 9), c.expected) << c.index;

  EXPECT_EQ(parse_u64_text("+18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64_text("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64_text("0"), 0u);
  EXPECT_EQ(parse_u64_text("x1"), std::nullopt);
  EXPECT_EQ(parse_u64_text(""), std::nullopt);
}

TEST(MeetSupport, FractionsFromArguments) {
  struct Case {
    const char* text;
    std::optional<float> expected;
  } cases[] = {{"0.25", 0.25f}, {"+.5", 0.5f}, {"1", 1.0f}, {"-0.5", -0.5f}, {"1e-1", 0.1f},
               {"", {}},        {"+", {}},     {"+-1", {}}, {"0.5x", {}},    {"nan", {}},
               {"inf", {}},     {" 1", {}},    {"1e39", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_fraction_text(c.text), c.expected) << c.text;
}

TEST(MeetSupport, DefaultsOfTheTests) {
  EXPECT_EQ(test_client_name(MeetTest::alles), "NativAlles");
  EXPECT_EQ(test_client_name(MeetTest::empfang), "NativAuge");
  EXPECT_EQ(test_client_name(MeetTest::test), "Nativ");
  EXPECT_EQ(default_test_device_number(), "497628420");
  EXPECT_EQ(schirmshot_file(), "schirm.png");
  EXPECT_EQ(camtest_default_folder(), ".");
}

TEST(MeetSupport, RoomKeyIsTheFirstReadableOne) {
  MeetingKeys keys{};
  for (std::size_t i = 0; i < keys.room.size(); ++i) keys.room[i] = std::uint8_t(200 - i);
  const std::string good = room_key_to_text(keys);
  ASSERT_EQ(good.size(), 43u);
  const std::string bad(43, '!');
  std::vector<std::string> args = {"raum", bad, "+5", good, room_key_to_text(MeetingKeys{})};
  EXPECT_EQ(find_room_key_arg(args), good);
  EXPECT_EQ(find_room_key_arg(std::vector<std::string>{"raum", bad, good.substr(1)}), std::nullopt);
  EXPECT_EQ(find_room_key_arg(std::vector<std::string>{" " + good}), std::nullopt) << "44 characters";
}

TEST(MeetSupport, VideoSummaryNamesEveryPictureOnce) {
  VideoReceiver rx = new_video_receiver();
  EXPECT_EQ(peer_video_summary(rx), "");
  rx.frames[7] = {2, 1, {255, 255, 255, 255, 255, 255, 255, 255}};
  rx.frames[3] = {1, 1, {0, 0, 0, 255}};
  rx.frames[9] = {};  // a participant without a picture yet
  EXPECT_EQ(peer_video_summary(rx), "peer3=1x1 hell=0.00 peer7=2x1 hell=1.00");
}

TEST(MeetSupport, TestToneIsAContinuous440HzSine) {
  float phase = 0;
  auto first = test_tone(phase);
  auto second = test_tone(phase);
  ASSERT_EQ(first.size(), 960u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], std::int16_t(std::trunc(std::sin(0.057595868f) * 12000.0f)));
  // The second call goes on where the first stopped: the step between the
  // two frames is no larger than any step inside a frame.
  int largest_step = 0;
  for (std::size_t i = 1; i < first.size(); ++i)
    largest_step = std::max(largest_step, std::abs(first[i] - first[i - 1]));
  EXPECT_LE(std::abs(second[0] - first.back()), largest_step);
  std::int16_t top = 0;
  for (auto s : first) top = std::max(top, s);
  EXPECT_NEAR(top, 12000, 10);

  float high = 6.25f;
  test_tone(high);
  EXPECT_LT(high, 6.2831855f);
  EXPECT_GE(high, 0.0f);

  std::vector<std::int16_t> second_long;
  for (int i = 0; i < 50; ++i) {
    auto f = test_tone(phase);
    second_long.insert(second_long.end(), f.begin(), f.end());
  }
  EXPECT_NEAR(measure_pitch(second_long), 440.0, 0.5);
}

std::vector<std::int16_t> sine(double hz, double amplitude, std::size_t n, double noise = 0) {
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0, noise > 0 ? noise : 1);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::int16_t(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000) +
                          (noise > 0 ? gauss(random) : 0));
  return out;
}

TEST(MeetSupport, PitchOfWhatArrives) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    double expected;  // 0: nothing to measure
  } cases[] = {
      {"200 Hz", sine(200, 8000, 48000), 200},
      {"440 Hz with noise", sine(440, 6000, 48000, 600), 440},
      {"1000 Hz quiet", sine(1000, 300, 24000), 1000},
      {"silence", std::vector<std::int16_t>(48000, 0), 0},
      {"hum below the floor", sine(440, 20, 48000), 0},
      {"noise alone", sine(0, 0, 48000, 3000), 0},
      {"too short", sine(440, 8000, 200), 0},
  };
  for (const auto& c : cases) {
    const double got = measure_pitch(c.samples);
    if (c.expected == 0)
      EXPECT_EQ(got, 0.0) << c.what;
    else
      EXPECT_NEAR(got, c.expected, c.expected * 0.005) << c.what;
  }

  // Gaps in the stream (silence between stretches of tone, as a late
  // packet leaves) do not move the measured pitch.
  std::vector<std::int16_t> gappy;
  for (int i = 0; i < 10; ++i) {
    auto part = sine(440, 8000, 3000 + 17 * std::size_t(i));
    gappy.insert(gappy.end(), part.begin(), part.end());
    gappy.insert(gappy.end(), 480, 0);
  }
  EXPECT_NEAR(measure_pitch(gappy), 440, 2);

  PitchMeter meter;
  EXPECT_EQ(meter.pitch(), 0.0);
  auto tone = sine(440, 16384, 100000);
  for (std::size_t at = 0; at < tone.size(); at += 960)
    meter.add(std::span(tone).subspan(at, std::min<std::size_t>(960, tone.size() - at)));
  EXPECT_NEAR(meter.pitch(), 440, 1);
  EXPECT_NEAR(meter.peak(), 0.5f, 0.01f);
  EXPECT_EQ(meter.samples(), tone.size());
}

TEST(TestSources, CameraFilmsTheMovingPattern) {
  auto layer = test_pattern_camera_layer();
  auto cams = layer->cameras();
  ASSERT_TRUE(cams);
  ASSERT_EQ(cams->size(), 1u);
  EXPECT_EQ((*cams)[0].name, "Testbild");
  EXPECT_FALSE(layer->open(1, 640, 360, 15));
  auto cam = layer->open(0, 321, 7, 30);
  ASSERT_TRUE(cam) << cam.error();
  EXPECT_EQ((*cam)->format().width, 320u);
  EXPECT_EQ((*cam)->format().height, 16u);
  ASSERT_TRUE((*cam)->start());
  auto a = (*cam)->next_frame(), b = (*cam)->next_frame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes.size(), 320u * 16 * 3 / 2);
  EXPECT_NE(a->bytes, b->bytes) << "the pattern moves";

  // Through the meeting's camera thread it arrives as a 640 x 360 picture.
  auto thread = start_camera_thread(std::nullopt, {.layer = layer});
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_NE(thread->info.find("Testbild"), std::string::npos) << thread->info;
  std::optional<Nv12Frame> frame;
  ASSERT_TRUE(test::wait_until([&] { return (frame = thread->take_frame()).has_value(); }, 60s));
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 360u);
}

TEST(TestSources, ToneMicrophoneAndMeasuringLoudspeaker) {
  set_audio_host(test_tone_audio_host());
  auto audio = start_meeting_audio(std::nullopt, std::nullopt, [](const std::string&) {});
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ((*audio)->mic_name, "Testton 440 Hz");
  EXPECT_EQ((*audio)->speaker_name, "Tonmesser");
  // The engine's frames carry the tone...
  std::vector<std::int16_t> sent;
  ASSERT_TRUE(test::wait_until(
      [&] {
        while (auto f = (*audio)->frames->try_pop()) sent.insert(sent.end(), f->begin(), f->end());
        return sent.size() >= 48000;
      },
      60s));
  EXPECT_NEAR(measure_pitch(std::span(sent).last(24000)), 440, 2);
  // ...and what is queued for playing reaches the measuring loudspeaker.
  float phase = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        if (playback_queued(*(*audio)->playback, 5) < 4800)
          playback_append(*(*audio)->playback, 5, test_tone(phase));
        return tone_meter_reading().heard >= 48000;
      },
      60s, 5ms));
  const ToneReading r = tone_meter_reading();
  EXPECT_NEAR(r.pitch, 440, 5);
  EXPECT_NEAR(r.peak, 12000.0 / 32768, 0.02);
  audio->reset();
  set_audio_host(nullptr);
}

// The meeting window's device menus: the lists the refresh thread leaves
// in its slot come from the process's audio and camera layers, and replace
// whatever an earlier refresh left there.
TEST(TestSources, MeetingDeviceListsComeFromTheDeviceLayers) {
  set_audio_host(test_tone_audio_host());
  set_camera_layer(test_pattern_camera_layer());
  auto slot = std::make_shared<MeetingDeviceSlot>();
  slot->microphones = {"Altes Mikrofon"};
  slot->cameras = {"Alte Kamera"};
  slot->speakers = {"Alter Lautsprecher", "Noch einer"};
  std::thread(refresh_meeting_devices, slot).join();
  EXPECT_EQ(slot->microphones, std::vector<std::string>{"Testton 440 Hz"});
  EXPECT_EQ(slot->cameras, std::vector<std::string>{"Testbild"});
  EXPECT_EQ(slot->speakers, std::vector<std::string>{kToneMeterName});
  set_camera_layer(nullptr);
  set_audio_host(nullptr);
}

}  // namespace
}  // namespace ze
