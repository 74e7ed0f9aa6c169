// Meeting audio against the fake device layer: the two device callbacks,
// the playback queues, the noise gate and the engine thread.

#include "media/meetaudio.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <numeric>

#include "fake_audio.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

std::vector<float> ring_contents(SampleRing& ring) {
  std::lock_guard lock(ring.mutex);
  return {ring.samples.begin(), ring.samples.end()};
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

struct CaptureCase {
  const char* name;
  std::uint16_t channels;
  std::uint32_t rate;
  std::vector<float> input;
  std::size_t expected_count;
  std::vector<std::pair<std::size_t, float>> expected_at;  // index, value
};

TEST(MeetingCapture, DownmixesAndResamplesEachBufferTo48kMono) {
  std::vector<float> stereo_ramp(2 * 480);
  for (std::size_t i = 0; i < 480; ++i) stereo_ramp[2 * i] = stereo_ramp[2 * i + 1] = static_cast<float>(i);
  const std::vector<CaptureCase> cases = {
      {"stereo at 48k", 2, 48000, {0.2f, 0.4f, 0.6f, 0.8f}, 2, {{0, 0.3f}, {1, 0.7f}}},
      {"three channels, short last frame", 3, 48000, {0.3f, 0.3f, 0.3f, 0.6f}, 2, {{0, 0.3f}, {1, 0.2f}}},
      {"mono at 48k as it is", 1, 48000, {0.1f, -0.5f}, 2, {{0, 0.1f}, {1, -0.5f}}},
      {"channel count 0 as mono", 0, 48000, {0.25f}, 1, {{0, 0.25f}}},
      {"44.1k, 441 frames", 1, 44100, ramp(441), 480, {{0, 0.0f}, {1, 0.91875f}, {479, 440.0f}}},
      {"96k, 960 frames: every second sample",
       1,
       96000,
       ramp(960),
       480,
       {{0, 0.0f}, {1, 2.0f}, {479, 958.0f}}},
      {"stereo 24k upsampled", 2, 24000, stereo_ramp, 960, {{1, 0.5f}, {2, 1.0f}, {959, 479.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring;
    meeting_capture_callback(ring, c.channels, c.rate, c.input);
    const auto got = ring_contents(ring);
    ASSERT_EQ(got.size(), c.expected_count);
    for (auto [at, value] : c.expected_at) EXPECT_NEAR(got[at], value, 1e-4) << "sample " << at;
  }
}

TEST(MeetingCapture, TheRingKeepsItsNewestSecond) {
  SampleRing ring;
  meeting_capture_callback(ring, 1, 48000, ramp(47990));
  meeting_capture_callback(ring, 1, 48000, std::vector<float>(20, -1.0f));
  const auto got = ring_contents(ring);
  ASSERT_EQ(got.size(), 48000u);
  EXPECT_EQ(got.front(), 10.0f);
  EXPECT_EQ(got.back(), -1.0f);
  // The engine takes only whole frames.
  std::vector<float> frame(kMeetFrame);
  SampleRing small;
  ring_append(small, std::vector<float>(959, 0.5f));
  EXPECT_FALSE(ring_take(small, frame));
  ring_append(small, std::vector<float>{0.75f});
  ASSERT_TRUE(ring_take(small, frame));
  EXPECT_EQ(frame.back(), 0.75f);
  EXPECT_TRUE(ring_contents(small).empty());
}

struct PlayCase {
  const char* name;
  std::uint16_t channels;
  std::uint32_t rate;
  std::size_t frames;
  std::size_t expect_taken;  // from each eligible queue, and into the far-end ring
};

TEST(MeetingPlayback, TakesWhatTheDeviceRatePlaysFromEveryFullQueue) {
  const std::vector<PlayCase> cases = {
      {"48k mono", 1, 48000, 480, 480},
      {"48k stereo", 2, 48000, 480, 480},
      {"44.1k, 512 frames", 1, 44100, 512, 557},
      {"96k stereo", 2, 96000, 960, 480},
      {"rate 0 and channels 0 as 1", 0, 0, 2, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackQueues playback;
    SampleRing far_end;
    std::vector<std::int16_t> ramp16(kPlaybackCap);
    std::iota(ramp16.begin(), ramp16.end(), std::int16_t{1});
    playback_append(playback, 1, ramp16);
    playback_append(playback, 2, std::vector<std::int16_t>(kPlaybackCap, 100));
    std::vector<float> out(c.frames * std::max<std::uint16_t>(c.channels, 1), 123.0f);
    meeting_playback_callback(playback, far_end, c.channels, c.rate, out);
    const bool eligible = c.expect_taken <= kPlaybackCap;
    EXPECT_EQ(playback_queued(playback, 1), eligible ? kPlaybackCap - c.expect_taken : kPlaybackCap);
    const auto far = ring_contents(far_end);
    ASSERT_EQ(far.size(), std::min(c.expect_taken, kMeetRingCap));
    if (!eligible) continue;
    EXPECT_FLOAT_EQ(far[0], 101.0f / 32768);
    EXPECT_FLOAT_EQ(far.back(), static_cast<float>(c.expect_taken + 100) / 32768);
    // Every channel of an output frame holds the nearest earlier mix sample.
    const std::size_t ch = std::max<std::uint16_t>(c.channels, 1);
    for (std::size_t i = 0; i < c.frames; ++i) {
      const std::size_t from =
          std::min<std::size_t>(i * 48000 / std::max<std::uint32_t>(c.rate, 1), c.expect_taken - 1);
      for (std::size_t k = 0; k < ch; ++k)
        ASSERT_FLOAT_EQ(out[i * ch + k], far[from]) << "frame " << i << " channel " << k;
    }
  }
}

TEST(MeetingPlayback, AShortQueueWaitsAndTheMixSaturates) {
  PlaybackQueues playback;
  SampleRing far_end;
  playback_append(playback, 7, std::vector<std::int16_t>(1000, 1000));
  std::vector<float> out(480);
  for (int call = 0; call < 3; ++call) {
    std::fill(out.begin(), out.end(), 9.0f);
    meeting_playback_callback(playback, far_end, 1, 48000, out);
    const float expect = call < 2 ? 1000.0f / 32768 : 0.0f;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](float v) { return v == expect; })) << call;
  }
  EXPECT_EQ(playback_queued(playback, 7), 40u);
  EXPECT_EQ(ring_contents(far_end).size(), 3 * 480u) << "silence is played and referenced too";

  PlaybackQueues loud;
  std::vector<float> stereo(960);
  playback_append(loud, 3, std::vector<std::int16_t>(480, -30000));
  playback_append(loud, 4, std::vector<std::int16_t>(480, -30000));
  meeting_playback_callback(loud, far_end, 2, 48000, stereo);
  EXPECT_EQ(stereo[0], -1.0f);
  playback_append(loud, 1, std::vector<std::int16_t>(480, 30000));
  playback_append(loud, 2, std::vector<std::int16_t>(480, 30000));
  meeting_playback_callback(loud, far_end, 2, 48000, stereo);
  EXPECT_EQ(stereo[0], 32767.0f / 32768);
  EXPECT_EQ(stereo[1], 32767.0f / 32768);
}

TEST(PlaybackQueues, AreBoundedAndLoseParticipantsWhoLeft) {
  PlaybackQueues playback;
  std::vector<std::int16_t> second(48000);
  std::iota(second.begin(), second.end(), std::int16_t{0});
  playback_append(playback, 1, second);
  playback_append(playback, 2, std::vector<std::int16_t>(960, 5));
  EXPECT_EQ(playback_queued(playback, 1), kPlaybackCap);
  // The newest samples stay: the first one played is from the end.
  auto mix = playback_mix(playback, 960);
  EXPECT_EQ(mix[0], static_cast<std::int16_t>(48000 - kPlaybackCap) + 5);

  playback_remove(playback, 1);
  playback_remove(playback, 99);  // never had a queue
  EXPECT_EQ(playback_queued(playback, 1), 0u);
  playback_append(playback, 2, std::vector<std::int16_t>(960, 5));
  mix = playback_mix(playback, 960);
  EXPECT_TRUE(std::all_of(mix.begin(), mix.end(), [](std::int32_t v) { return v == 5; }));
  {
    std::lock_guard lock(playback.mutex);
    EXPECT_EQ(playback.queues.count(1), 0u);
  }
}

// A minute of a participant's 20 ms frames against a speaker taking 10 ms
// per callback, with the network's habits: arrival times per frame.
struct ArrivalCase {
  const char* name;
  std::function<int(int frame)> arrival_tick;  // 10 ms ticks
  int max_silent_ticks;                        // after the start
};

TEST(PlaybackQueues, LateBurstsAndAFastSenderDoNotGrowTheDelay) {
  const std::vector<ArrivalCase> cases = {
      {"steady", [](int f) { return 2 * f; }, 0},
      // Every second five frames are held back and come together.
      {"bursts", [](int f) { return f % 50 < 5 ? 2 * (f - f % 50) + 10 : 2 * f; }, 60 * 10},
      // A single stall of 300 ms, everything after it arriving late.
      {"one stall", [](int f) { return f < 500 ? 2 * f : 2 * f + 30; }, 30},
      // A sender whose clock runs 2 % fast.
      {"fast sender", [](int f) { return (2 * f * 49) / 50; }, 0},
      // Jitter of up to 40 ms either way, frames in order.
      {"jitter", [](int f) { return std::max(0, 2 * f + (f * 7919 % 9) - 4); }, 60 * 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackQueues playback;
    const int ticks = 6000;  // 60 s
    int next = 0, silent = 0, started_at = -1;
    // The least the queue held in each second of the last ten: the delay
    // that stays, whatever bursts come on top.
    std::vector<std::size_t> low(10, SIZE_MAX);
    for (int t = 0; t < ticks; ++t) {
      // Frames whose time has come arrive in order.
      while (next < ticks && c.arrival_tick(next) <= t) {
        playback_append(playback, 1, std::vector<std::int16_t>(kMeetFrame, 1));
        ++next;
      }
      auto mix = playback_mix(playback, 480);
      if (mix[0] == 0 && started_at >= 0) ++silent;
      if (mix[0] != 0 && started_at < 0) started_at = t;
      if (t >= ticks - 1000) {
        auto& l = low[static_cast<std::size_t>(t - (ticks - 1000)) / 100];
        l = std::min(l, playback_queued(playback, 1));
      }
    }
    EXPECT_LE(silent, c.max_silent_ticks);
    for (std::size_t s = 0; s < low.size(); ++s)
      EXPECT_LE(low[s], kPlaybackSlack + kMeetFrame) << "second " << s;
  }
}

// Five minutes of a speaker whose clock runs off the microphone's by
// `per_mille`, with 80 ms of prefill, against the engine's turn every 20 ms
// of microphone audio. Samples carry their own index.
struct DriftCase {
  const char* name;
  int per_mille;
  int start_delay_ticks;  // speaker opened later than the microphone
};

TEST(FarEndAlignment, TheReferenceStaysInStepWhateverTheSpeakersClock) {
  const std::vector<DriftCase> cases = {
      {"same clock", 0, 0},
      {"speaker 0.5 % fast", 5, 0},
      {"speaker 0.5 % slow", -5, 0},
      {"speaker 2 % fast, late start", 20, 7},
      {"speaker 1 % slow, late start", -10, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring;
    FarAlignment align;
    double owed = 0;
    float next_index = 0;
    std::vector<float> taken(kMeetFrame);
    long lowest = LONG_MAX, highest = 0;
    std::size_t jumps = 0, silent = 0;
    for (int t = 0; t < 30000; ++t) {  // 10 ms each
      if (t >= c.start_delay_ticks) {
        owed += 480.0 * (1000 + c.per_mille) / 1000 + (t == c.start_delay_ticks ? 3840 : 0);
        std::vector<float> chunk;
        for (; owed >= 1; owed -= 1) chunk.push_back(next_index++);
        ring_append(ring, chunk);
      }
      if (t % 2 == 0) continue;
      long level;
      {
        std::lock_guard lock(ring.mutex);
        level = static_cast<long>(ring.samples.size());
      }
      if (align.reference) {
        lowest = std::min(lowest, level - static_cast<long>(*align.reference));
        highest = std::max(highest, level - static_cast<long>(*align.reference));
      }
      const float before = taken.back();
      far_end_take(ring, align, taken);
      if (taken.front() == 0.0f && taken.back() == 0.0f) {
        ++silent;
        continue;
      }
      if (t > 200 && taken.front() != before + 1) ++jumps;
    }
    // The level it had in its second second holds, give or take two frames
    // (the allowance, and the chunks' ups and downs) and a second's drift.
    const long slack = static_cast<long>(2 * kMeetFrame) + std::abs(c.per_mille) * 48;
    EXPECT_GE(lowest, -slack);
    EXPECT_LE(highest, slack);
    // A correction happens at most once a second.
    EXPECT_LE(jumps, 300u);
    if (c.per_mille == 0) {
      EXPECT_EQ(jumps, 0u);
      EXPECT_EQ(silent, static_cast<std::size_t>(c.start_delay_ticks) / 2);
    }
  }
}

TEST(SamplesToI16, ClampsScalesAndTruncates) {
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.00002f, 0},
      {-0.00004f, -1},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  std::vector<float> in;
  for (auto [v, _] : cases) in.push_back(v);
  const auto out = samples_to_i16(in);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].second) << cases[i].first;
}

std::vector<float> level(float v) {
  return std::vector<float>(kMeetFrame, v);
}

// A gate that has seen 25 frames of `floor_level` (its warm-up).
NoiseGate warmed(float floor_level, std::uint32_t strictness) {
  NoiseGate gate;
  for (int i = 0; i < 25; ++i) {
    auto f = level(floor_level);
    gate_frame(gate, f, strictness);
  }
  return gate;
}

TEST(NoiseGate, WarmsUpThenOpensAboveTheStrictnessThreshold) {
  NoiseGate gate;
  auto first = level(0.02f);
  auto v = gate_frame(gate, first, 45);
  EXPECT_EQ(v.noise_level, 200u);
  EXPECT_TRUE(v.speaking);
  for (int i = 1; i < 25; ++i) {
    auto silent = level(0.0f);
    EXPECT_TRUE(gate_frame(gate, silent, 45).speaking) << "warm-up frame " << i;
    EXPECT_EQ(silent, level(0.0f));
  }
  // Threshold: the larger of (2 + 6 s/100) x floor and 0.0015 + 0.01 s/100.
  struct Case {
    std::uint32_t strictness;
    float floor;
    float threshold;
  };
  const std::vector<Case> cases = {
      {0, 0.01f, 0.02f},    {0, 0.0001f, 0.0015f}, {100, 0.01f, 0.08f},   {100, 0.0001f, 0.0115f},
      {1000, 0.01f, 0.08f}, {45, 0.01f, 0.047f},   {45, 0.0005f, 0.006f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "strictness " << c.strictness << " floor " << c.floor);
    NoiseGate below = warmed(c.floor, c.strictness);
    auto quiet = level(c.threshold * 0.99f);
    EXPECT_FALSE(gate_frame(below, quiet, c.strictness).speaking);
    NoiseGate above = warmed(c.floor, c.strictness);
    auto loud = level(c.threshold * 1.01f);
    EXPECT_TRUE(gate_frame(above, loud, c.strictness).speaking);
  }
}

TEST(NoiseGate, HoldsFourteenFramesThenRampsGain) {
  NoiseGate gate = warmed(0.001f, 45);
  auto loud = level(0.5f);
  ASSERT_TRUE(gate_frame(gate, loud, 45).speaking);
  EXPECT_EQ(loud, level(0.5f)) << "gain was 1 all along";
  for (int i = 1; i <= 14; ++i) {
    auto quiet = level(0.001f);
    EXPECT_TRUE(gate_frame(gate, quiet, 45).speaking) << "held frame " << i;
    EXPECT_EQ(quiet, level(0.001f));
  }
  // Closing takes 1920 samples: two frames.
  auto closing = level(0.001f);
  EXPECT_FALSE(gate_frame(gate, closing, 45).speaking);
  EXPECT_NEAR(closing[0], 0.001f * (1 - 1.0f / 1920), 1e-9);
  EXPECT_NEAR(closing[959], 0.001f * 0.5f, 1e-6);
  auto closed = level(0.001f);
  gate_frame(gate, closed, 45);
  // The float steps leave a trace of gain; the next sample takes it away.
  EXPECT_NEAR(closed[958], 0.001f / 1920, 2e-7);
  EXPECT_NEAR(closed[959], 0.0f, 2e-8);
  auto shut = level(0.001f);
  gate_frame(gate, shut, 45);
  EXPECT_EQ(shut, level(0.0f));
  // Opening from 0 takes 384 samples.
  auto opening = level(0.5f);
  EXPECT_TRUE(gate_frame(gate, opening, 45).speaking);
  EXPECT_NEAR(opening[0], 0.5f / 384, 1e-6);
  EXPECT_LT(opening[382], 0.5f);
  EXPECT_FLOAT_EQ(opening[383], 0.5f);
  EXPECT_FLOAT_EQ(opening[959], 0.5f);
}

// The engine on fake devices: a 48 kHz stereo microphone and speaker.
class MeetingAudioEngine : public ::testing::Test {
 protected:
  MeetingAudioEngine() {
    host->table = {
        {"Mik", StreamConfig{48000, 2, SampleFormat::F32}, std::nullopt},
        {"Box", std::nullopt, StreamConfig{48000, 2, SampleFormat::F32}},
        {"Headset", StreamConfig{48000, 1, SampleFormat::F32}, StreamConfig{48000, 1, SampleFormat::F32}},
        {std::nullopt, StreamConfig{48000, 1, SampleFormat::F32}, std::nullopt}};
    host->default_in = 0;
    host->default_out = 1;
    set_audio_host(host);
  }
  ~MeetingAudioEngine() override { set_audio_host(nullptr); }

  Result<std::unique_ptr<MeetingAudio>> start(std::optional<std::string> mic = std::nullopt,
                                              std::optional<std::string> speaker = std::nullopt) {
    return start_meeting_audio(mic, speaker, [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  bool wait_for_line(const std::string& line) {
    return test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        10s);
  }
  // One 20 ms microphone buffer of a constant value (on every channel).
  bool feed_frame(float value, std::uint16_t channels = 2) {
    return host->feed(std::vector<float>(kMeetFrame * channels, value));
  }
  std::optional<std::vector<std::int16_t>> next_frame(MeetingAudio& audio) {
    return audio.frames->pop_for(10s);
  }

  test::TempConfig config;
  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(MeetingAudioEngine, PicksDevicesByNameOrTheDefaults) {
  struct Case {
    std::optional<std::string> mic, speaker;
    int opened_in, opened_out;
    std::string mic_name, speaker_name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 1, "Mik", "Box"},
      {"Headset", "Headset", 2, 2, "Headset", "Headset"},
      {"", "", 0, 1, "Mik", "Box"},
      {"weg", "Mik", 0, 1, "Mik", "Box"},  // unknown, or without that direction
      {"headset", "Box ", 0, 1, "Mik", "Box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mic.value_or("-") + " / " + c.speaker.value_or("-"));
    auto audio = start(c.mic, c.speaker);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ((*audio)->mic_name, c.mic_name);
    EXPECT_EQ((*audio)->speaker_name, c.speaker_name);
    ASSERT_TRUE(test::wait_until([&] { return host->input_open() && host->output_open(); }, 10s));
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->opened_inputs.back().index, c.opened_in);
    EXPECT_EQ(host->opened_outputs.back().index, c.opened_out);
  }
  // A default whose name cannot be read opens with an empty name.
  host->default_in = 3;
  auto nameless = start();
  ASSERT_TRUE(nameless);
  EXPECT_EQ((*nameless)->mic_name, "");

  host->default_in.reset();
  EXPECT_EQ(start().error(), "kein Mikrofon gefunden");
  host->default_in = 0;
  host->default_out.reset();
  EXPECT_EQ(start().error(), "kein Lautsprecher gefunden");
}

TEST_F(MeetingAudioEngine, SendsOneFramePerTwentyMillisecondsMutedOrNot) {
  auto started = start();
  ASSERT_TRUE(started);
  MeetingAudio& audio = **started;
  ASSERT_TRUE(test::wait_until([&] { return host->input_open(); }, 10s));
  ASSERT_TRUE(feed_frame(0.25f));
  auto frame = next_frame(audio);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), kMeetFrame);
  EXPECT_EQ(frame->front(), 8191);
  EXPECT_EQ(frame->back(), 8191);
  EXPECT_EQ(audio.state->noise_level.load(), 2500u);

  audio.state->muted.store(true);
  ASSERT_TRUE(feed_frame(0.25f));
  frame = next_frame(audio);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::vector<std::int16_t>(kMeetFrame, 0));

  // Half a frame sends nothing until the other half comes.
  audio.state->muted.store(false);
  ASSERT_TRUE(host->feed(std::vector<float>(kMeetFrame, 0.5f)));
  EXPECT_FALSE(audio.frames->pop_for(50ms));
  ASSERT_TRUE(host->feed(std::vector<float>(kMeetFrame, 0.5f)));
  frame = next_frame(audio);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->front(), 16383);

  // Without the gate the noise level stays and the user counts as speaking.
  audio.state->gate_on.store(false);
  const std::uint32_t noise = audio.state->noise_level.load();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(feed_frame(0.0f));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(next_frame(audio));
  EXPECT_EQ(audio.state->noise_level.load(), noise);
  EXPECT_TRUE(audio.state->speaking.load());
}

TEST_F(MeetingAudioEngine, TheSpeakerPlaysTheQueuesOnEveryChannel) {
  auto started = start();
  ASSERT_TRUE(started);
  MeetingAudio& audio = **started;
  ASSERT_TRUE(test::wait_until([&] { return host->output_open(); }, 10s));
  playback_append(*audio.playback, 7, std::vector<std::int16_t>(480, 16384));
  playback_append(*audio.playback, 8, std::vector<std::int16_t>(480, -8192));
  auto out = host->pull<float>(960);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](float v) { return v == 0.25f; }));
  out = host->pull<float>(960);
  EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](float v) { return v == 0.0f; }));
}

// The speaker plays noise, the microphone hears it at half strength: the
// engine hands the played mix to the canceller as the far end, in step with
// the microphone, so the echo fades from the frames.
TEST_F(MeetingAudioEngine, TheSpeakersEchoFadesFromTheFrames) {
  auto started = start("Headset", "Headset");
  ASSERT_TRUE(started);
  MeetingAudio& audio = **started;
  audio.state->gate_on.store(false);  // the gate alone would also silence a steady echo
  ASSERT_TRUE(test::wait_until([&] { return host->input_open() && host->output_open(); }, 10s));
  std::uint32_t seed = 12345;
  auto energy = [](const std::vector<std::int16_t>& f) {
    double e = 0;
    for (auto v : f) e += static_cast<double>(v) * v;
    return e;
  };
  std::vector<double> energies;
  for (int frame = 0; frame < 150; ++frame) {  // 3 s
    std::vector<std::int16_t> noise(kMeetFrame);
    for (auto& v : noise) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<std::int16_t>(static_cast<int>(seed >> 16) % 16001 - 8000);
    }
    playback_append(*audio.playback, 3, noise);
    auto played = host->pull<float>(kMeetFrame);
    ASSERT_TRUE(played);
    for (auto& v : *played) v *= 0.5f;
    ASSERT_TRUE(host->feed(*played));
    auto out = next_frame(audio);
    ASSERT_TRUE(out);
    energies.push_back(energy(*out));
  }
  const double first = energies[0] + energies[1] + energies[2];
  const double last = energies[147] + energies[148] + energies[149];
  EXPECT_GT(first, 0);
  EXPECT_LT(last, first / 100) << "less than 20 dB taken out";
}

TEST_F(MeetingAudioEngine, AVanishedDeviceIsReportedAndTheOtherGoesOn) {
  auto started = start();
  ASSERT_TRUE(started);
  MeetingAudio& audio = **started;
  ASSERT_TRUE(test::wait_until([&] { return host->input_open() && host->output_open(); }, 10s));
  host->output_error_cb(std::string(kDeviceGone));
  EXPECT_TRUE(wait_for_line("Lautsprecher: " + std::string(kDeviceGone)));
  // The microphone still turns into frames (with silence as the far end).
  ASSERT_TRUE(feed_frame(0.25f));
  auto frame = next_frame(audio);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->front(), 8191);

  host->error_cb(backend_error_text("Verbindung verloren"));
  EXPECT_TRUE(wait_for_line("Mikrofon: A backend-specific error has occurred: Verbindung verloren"));
  // Nothing comes in; the engine waits and still stops at once.
  EXPECT_FALSE(audio.frames->pop_for(100ms));
  started->reset();
  EXPECT_FALSE(host->input_open());
  EXPECT_FALSE(host->output_open());
}

TEST_F(MeetingAudioEngine, AStreamThatCannotOpenEndsTheRunButNotTheHandle) {
  host->open_failure = std::string(kDeviceGone);
  auto started = start();
  ASSERT_TRUE(started) << "device trouble inside the thread does not reach the caller";
  EXPECT_TRUE(wait_for_line("Ton-Geraete: " + std::string(kDeviceGone)));
  EXPECT_FALSE((*started)->frames->pop_for(50ms));
  playback_append(*(*started)->playback, 1, std::vector<std::int16_t>(960, 1));
  (*started)->state->muted.store(true);

  // A device whose configuration is gone by the time the thread asks.
  host->open_failure.reset();
  host->table[0].input.reset();
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_TRUE(wait_for_line("Ton-Geraete: " + std::string(kStreamTypeUnsupported)));
}

TEST_F(MeetingAudioEngine, DroppingTheHandleEndsTheFrames) {
  auto started = start();
  ASSERT_TRUE(started);
  auto frames = (*started)->frames;
  ASSERT_TRUE(test::wait_until([&] { return host->input_open(); }, 10s));
  ASSERT_TRUE(feed_frame(0.1f));
  started->reset();
  EXPECT_FALSE(host->input_open());
  // Frames already made are still there; then the end.
  while (frames->try_pop()) {
  }
  EXPECT_TRUE(frames->closed());
  EXPECT_FALSE(frames->pop_for(10ms));
}

TEST_F(MeetingAudioEngine, ListsDevicesByDirection) {
  auto [inputs, outputs] = list_audio_devices();
  EXPECT_EQ(inputs, (std::vector<std::string>{"Mik", "Headset"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"Box", "Headset"}));
}

}  // namespace
}  // namespace ze
