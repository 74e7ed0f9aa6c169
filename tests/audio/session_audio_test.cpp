#include "audio/session_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "audio/adpcm.h"
#include "audio/audio_choice.h"
#include "audio/audioloop.h"
#include "fake_audio.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

Samples ramp(std::size_t n, int step = 1) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i) * step);
  return s;
}

TEST(Resample, LinearValues) {
  struct Case {
    const char* what;
    Samples in;
    std::uint32_t from, to;
    Samples out;
  };
  Samples every_other(240);
  for (std::size_t j = 0; j < 240; ++j) every_other[j] = static_cast<std::int16_t>(2 * j * 3);
  const Case cases[] = {
      {"48k to 24k takes every second sample", ramp(480, 3), 48000, 24000, every_other},
      {"3 samples 48k to 8k keep the first", {7, 8, 9}, 48000, 8000, {7}},
      {"24k to 48k interpolates, the end repeats", {0, 1000}, 24000, 48000, {0, 500, 1000, 1000}},
      {"equal rates copy", {1, -2, 3}, 24000, 24000, {1, -2, 3}},
      {"nothing gives nothing", {}, 48000, 24000, {}},
      {"truncation toward zero", {0, -3}, 24000, 48000, {0, -1, -3, -3}},
      {"no overflow at full scale", {32767, -32768}, 24000, 48000, {32767, 0, -32768, -32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out);
  }
  EXPECT_EQ(resample_linear(ramp(441), 44100, 24000).size(), 240u);
  EXPECT_EQ(resample_linear(ramp(279), 24000, 44100).size(), 512u);
}

TEST(Jitter, TheCapDropsTheOldestSamples) {
  JitterBuffer buffer;
  jitter_push(buffer, ramp(11800));
  jitter_push(buffer, Samples(480, -1));
  ASSERT_EQ(buffer.samples.size(), kJitterCap);
  EXPECT_EQ(buffer.samples.front(), 280);  // 0..279 gone
  EXPECT_EQ(buffer.samples.back(), -1);
  // A burst far above the cap keeps only its newest part.
  jitter_push(buffer, ramp(20000));
  EXPECT_EQ(buffer.samples.size(), kJitterCap);
  EXPECT_EQ(buffer.samples.front(), 8000);
}

TEST(Playback, PrimingUnderrunAndStaleLeftovers) {
  struct Case {
    const char* what;
    std::size_t queued;
    bool primed;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t returned;
    bool silent;
    std::size_t left;
    bool primed_after;
  };
  const Case cases[] = {
      {"959 unprimed: silence, queue untouched", 959, false, 48000, 512, 512, true, 959, false},
      {"960 primes and takes need + 1", 960, false, 48000, 512, 514, false, 703, true},
      {"primed, exactly need queued: underrun", 256, true, 48000, 512, 512, true, 256, false},
      {"primed at 44.1 kHz covers all frames", 2000, true, 44100, 512, 512, false, 2000 - 279, true},
      {"primed, one more than need", 257, true, 48000, 512, 514, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JitterBuffer buffer;
    jitter_push(buffer, Samples(c.queued, 1000));
    bool primed = c.primed;
    const auto out = playback_pull(buffer, primed, c.rate, c.frames);
    EXPECT_EQ(out.size(), c.returned);
    const bool silent = std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; });
    EXPECT_EQ(silent, c.silent);
    EXPECT_EQ(buffer.samples.size(), c.left);
    EXPECT_EQ(primed, c.primed_after);
  }
}

TEST(Playback, ALongUnderrunDropsTheLeftoverButAShortOneKeepsIt) {
  JitterBuffer buffer;
  bool primed = true;
  jitter_push(buffer, Samples(200, 5));
  playback_pull(buffer, primed, 48000, 512);  // underrun: 200 stay
  ASSERT_EQ(buffer.samples.size(), 200u);
  // Fresh packets keep arriving while unprimed: nothing is dropped.
  for (int i = 0; i < 30; ++i) {
    jitter_push(buffer, Samples(10, 6));
    playback_pull(buffer, primed, 48000, 512);
  }
  EXPECT_EQ(buffer.samples.size(), 500u);
  // The peer goes quiet: after 200 ms of waiting the old sound goes.
  for (int i = 0; i < 18; ++i) playback_pull(buffer, primed, 48000, 512);  // 18 * 256 < 4800
  EXPECT_EQ(buffer.samples.size(), 500u);
  playback_pull(buffer, primed, 48000, 512);
  playback_pull(buffer, primed, 48000, 512);
  EXPECT_TRUE(buffer.samples.empty());
  // Playback then starts with fresh sound only.
  jitter_push(buffer, Samples(960, 9));
  auto out = playback_pull(buffer, primed, 48000, 512);
  EXPECT_TRUE(primed);
  EXPECT_EQ(out[0], 9);
}

TEST(DeviceCallbacks, MicrophoneMixesToMono) {
  struct Case {
    const char* what;
    SampleFormat format;
    std::vector<std::uint8_t> bytes;  // raw interleaved samples
    std::uint16_t channels;
    Samples mono;
  };
  auto raw = [](auto... v) {
    std::vector<std::uint8_t> b;
    (b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&v),
              reinterpret_cast<const std::uint8_t*>(&v) + sizeof(v)),
     ...);
    return b;
  };
  const Case cases[] = {
      {"F32 stereo clamps the mean", SampleFormat::F32, raw(0.5f, 1.5f), 2, {32767}},
      {"F32 negative truncates toward zero", SampleFormat::F32, raw(-0.5f), 1, {-16383}},
      {"I16 divides toward zero", SampleFormat::I16, raw(std::int16_t{-3}, std::int16_t{2}), 2, {0}},
      {"U16 zero is the bottom", SampleFormat::U16, raw(std::uint16_t{0}, std::uint16_t{0}), 2, {-32768}},
      {"two frames",
       SampleFormat::I16,
       raw(std::int16_t{4}, std::int16_t{6}, std::int16_t{-8}, std::int16_t{-8}),
       2,
       {5, -8}},
      {"fewer samples than channels add nothing", SampleFormat::I16, raw(std::int16_t{4}), 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t size = c.format == SampleFormat::F32 ? 4 : 2;
    Samples out{};
    mix_to_mono(c.format, c.bytes.data(), c.bytes.size() / size, c.channels, out);
    EXPECT_EQ(out, c.mono);
  }
}

TEST(DeviceCallbacks, SpeakerWritesEverySampleToEveryChannel) {
  std::vector<std::int16_t> i16(6, 99);
  fill_speaker(SampleFormat::I16, i16.data(), i16.size(), 2, Samples{7, -7});
  EXPECT_EQ(i16, (std::vector<std::int16_t>{7, 7, -7, -7, 0, 0}));
  std::vector<std::uint16_t> u16(2, 1);
  fill_speaker(SampleFormat::U16, u16.data(), u16.size(), 1, Samples{0, -32768});
  EXPECT_EQ(u16, (std::vector<std::uint16_t>{32768, 0}));
  std::vector<float> f32(3, 1.0f);
  fill_speaker(SampleFormat::F32, f32.data(), f32.size(), 1, Samples{16384, -32768});
  EXPECT_EQ(f32, (std::vector<float>{0.5f, -1.0f, 0.0f}));
}

// Dominant frequency by counting upward zero crossings.
double crossing_frequency(const Samples& s, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings * rate / static_cast<double>(s.size());
}

TEST(Tone, FramesCarryA440HzSineAcrossFrames) {
  Tone tone;
  Samples all;
  for (int i = 0; i < 50; ++i) {
    auto frame = tone_frame(tone);
    ASSERT_EQ(frame.size(), kFrameSamples);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  EXPECT_NEAR(crossing_frequency(all, 24000), 440, 2);
  EXPECT_EQ(all[0], 0);
  const auto peak = *std::max_element(all.begin(), all.end());
  EXPECT_GE(peak, 11990);
  EXPECT_LE(peak, 12000);
  EXPECT_EQ(block_level(Samples(all.begin(), all.begin() + 480)), 100);
}

TEST(Dump, HeaderFieldsForASampleCount) {
  const auto h = wav_header(480000);
  auto u32 = [&](int at) {
    return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
  };
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 960036u);
  EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u32(20), 1u | 1u << 16);  // PCM, mono
  EXPECT_EQ(u32(24), 24000u);
  EXPECT_EQ(u32(28), 48000u);
  EXPECT_EQ(u32(32), 2u | 16u << 16);
  EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
  EXPECT_EQ(u32(40), 960000u);
}

// Session audio against the fake device layer, in a fresh config folder.
class SessionAudioTest : public ::testing::Test {
 protected:
  SessionAudioTest() {
    setenv("QX_CONFIG", config.str().c_str(), 1);
    set_audio_host(host);
    set_session_audio_choice(false, false, std::nullopt, std::nullopt);
  }
  ~SessionAudioTest() override {
    set_audio_host(nullptr);
    set_session_audio_choice(false, false, std::nullopt, std::nullopt);
  }

  // A 48 kHz stereo F32 microphone and a 48 kHz stereo I16 speaker.
  void plain_devices() {
    host->table = {{"Mik", StreamConfig{48000, 2, SampleFormat::F32}, std::nullopt},
                   {"Box", std::nullopt, StreamConfig{48000, 2, SampleFormat::I16}}};
    host->default_in = 0;
    host->default_out = 1;
  }

  std::unique_ptr<SessionAudio> start() {
    return start_session_audio(link, [this](SessionMessage m) {
      std::lock_guard lock(sent_mutex);
      if (auto* a = std::get_if<msg::Audio>(&m)) sent.push_back(*a);
    });
  }
  std::vector<msg::Audio> sent_now() {
    std::lock_guard lock(sent_mutex);
    return sent;
  }
  std::string log() { return test::read_file(config.path() / "capture.log"); }

  test::EnvGuard env{"QX_CONFIG", "QX_AUDIO_MIC", "QX_AUDIO_TONE", "QX_AUDIO_DUMP"};
  test::TempConfig config;
  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  std::shared_ptr<AudioLink> link = std::make_shared<AudioLink>();
  std::mutex sent_mutex;
  std::vector<msg::Audio> sent;
};

TEST_F(SessionAudioTest, ReceivedPacketsAreCountedMeasuredDumpedAndQueuedWithSoundOn) {
  const auto dump = config.path() / "dump.wav";
  setenv("QX_AUDIO_DUMP", dump.c_str(), 1);
  auto audio = start();
  auto& shared = audio->shared();
  link->remote_level.store(77);
  // Too short: counted only.
  for (std::size_t n = 0; n < 4; ++n) receive_audio_packet(*audio, 1, std::vector<std::uint8_t>(n, 0x77));
  EXPECT_EQ(link->packets_received.load(), 4u);
  EXPECT_EQ(link->remote_level.load(), 77u);
  // Sound off: counted, measured and dumped, not queued.
  const auto loud = adpcm_encode(Samples(480, 3000));
  receive_audio_packet(*audio, 2, loud);
  EXPECT_EQ(link->packets_received.load(), 5u);
  EXPECT_EQ(link->remote_level.load(), 100u);
  EXPECT_TRUE(shared.jitter.samples.empty());
  // Sound on: queued too.
  link->sound_on.store(true);
  for (int i = 0; i < 999; ++i) receive_audio_packet(*audio, 3, loud);
  EXPECT_EQ(shared.jitter.samples.size(), kJitterCap);
  audio.reset();
  const std::string wav = test::read_file(dump);
  ASSERT_EQ(wav.size(), 44u + 960000u);
  auto u32 = [&](int at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(4), 960036u);
  EXPECT_EQ(u32(40), 960000u);
  EXPECT_NE(log().find("Audio-Mitschnitt: " + dump.string() + " (480000 Samples)\n"), std::string::npos)
      << log();
}

TEST_F(SessionAudioTest, AnUnwritableDumpIsNoDump) {
  setenv("QX_AUDIO_DUMP", (config.path() / "no" / "such" / "dir.wav").c_str(), 1);
  auto audio = start();
  receive_audio_packet(*audio, 1, adpcm_encode(Samples(480, 5)));
  audio.reset();
  EXPECT_EQ(log().find("Audio-Mitschnitt"), std::string::npos);
}

TEST_F(SessionAudioTest, MicrophoneFramesLeaveNumberedAt24kHz) {
  plain_devices();
  setenv("QX_AUDIO_MIC", "1", 1);
  auto audio = start();
  ASSERT_TRUE(test::wait_until([&] { return host->input_open(); }, 5s));
  // 20 ms of 48 kHz stereo at half scale, three times.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->feed(std::vector<float>(2 * 960, 0.5f)));
  ASSERT_TRUE(test::wait_until([&] { return sent_now().size() == 3; }, 5s));
  const auto frames = sent_now();
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    ASSERT_EQ(frames[i].data.size(), kFrameBytes);
    const auto decoded = adpcm_decode(frames[i].data);
    EXPECT_NEAR(decoded.back(), 16383, 200);
  }
  EXPECT_EQ(link->packets_sent.load(), 3u);
  EXPECT_EQ(link->mic_level.load(), 100u);
  EXPECT_NE(log().find("Mikrofon: Mik @ 48000 Hz, 2 Kanal(e)\n"), std::string::npos) << log();
  // The speaker thread writes its line when it has opened, which may be
  // after the microphone's frames have gone.
  EXPECT_TRUE(test::wait_until(
      [&] { return log().find("Lautsprecher: Box @ 48000 Hz, 2 Kanal(e)\n") != std::string::npos; }, 10s))
      << log();
}

TEST_F(SessionAudioTest, TurningTheMicrophoneOffDropsPendingSound) {
  plain_devices();
  host->table[0].input = StreamConfig{24000, 1, SampleFormat::I16};
  setenv("QX_AUDIO_MIC", "1", 1);
  auto audio = start();
  ASSERT_TRUE(test::wait_until([&] { return host->input_open(); }, 5s));
  // The thread takes one block at a time: once its frame has gone, the
  // block's last 300 samples wait as pending.
  host->feed(Samples(kFrameSamples + 300, 1000));
  ASSERT_TRUE(test::wait_until([&] { return sent_now().size() == 1; }, 60s));
  link->mic_level.store(55);
  link->mic_on.store(false);
  host->feed(Samples(100, 2000));
  ASSERT_TRUE(test::wait_until([&] { return link->mic_level.load() == 0; }, 60s));
  link->mic_on.store(true);
  host->feed(Samples(kFrameSamples, -3000));
  ASSERT_TRUE(test::wait_until([&] { return sent_now().size() == 2; }, 60s));
  const auto decoded = adpcm_decode(sent_now()[1].data);
  EXPECT_EQ(std::count_if(decoded.begin(), decoded.end(), [](std::int16_t s) { return s > 0; }), 0)
      << "old sound came along";
}

TEST_F(SessionAudioTest, SpeakerPlaysTheQueueInEveryChannelAfterThePrefill) {
  plain_devices();
  set_session_audio_choice(false, true, std::nullopt, std::nullopt);
  auto audio = start();
  EXPECT_TRUE(link->sound_on.load());
  ASSERT_TRUE(test::wait_until([&] { return host->output_open(); }, 5s));
  EXPECT_EQ(host->pull<std::int16_t>(1024), std::vector<std::int16_t>(1024, 0));  // nothing queued
  const auto frame = adpcm_encode(Samples(480, 4000));
  receive_audio_packet(*audio, 1, frame);
  receive_audio_packet(*audio, 2, frame);
  auto out = host->pull<std::int16_t>(1024);  // 512 stereo frames
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < out->size(); i += 2) ASSERT_EQ((*out)[i], (*out)[i + 1]) << i;
  EXPECT_NEAR((*out)[1000], 4000, 300);
  EXPECT_EQ(audio->shared().jitter.samples.size(), 960u - 257u);
}

TEST_F(SessionAudioTest, AU16SpeakerGetsTheMidpointForSilence) {
  plain_devices();
  host->table[1].output = StreamConfig{44100, 1, SampleFormat::U16};
  auto audio = start();
  ASSERT_TRUE(test::wait_until([&] { return host->output_open(); }, 5s));
  EXPECT_EQ(host->pull<std::uint16_t>(8), std::vector<std::uint16_t>(8, 32768));
}

TEST_F(SessionAudioTest, DeviceProblemsEndUpInTheErrorText) {
  struct Case {
    const char* what;
    std::function<void(test::FakeAudioHost&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"no microphone", [](auto& h) { h.default_in.reset(); }, "Mikrofon: kein Aufnahmegeraet"},
      {"no speaker", [](auto& h) { h.default_out.reset(); }, "Lautsprecher: kein Wiedergabegeraet"},
      {"microphone format", [](auto& h) { h.table[0].input->format = SampleFormat::I32; },
       "Mikrofon: Aufnahmeformat I32 nicht unterstuetzt"},
      {"speaker format", [](auto& h) { h.table[1].output->format = SampleFormat::F64; },
       "Lautsprecher: Wiedergabeformat F64 nicht unterstuetzt"},
      {"microphone configuration", [](auto& h) { h.table[0].input.reset(); },
       "Mikrofon: " + std::string(kStreamTypeUnsupported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plain_devices();
    c.setup(*host);
    link->error.set("");
    auto audio = start();
    EXPECT_TRUE(test::wait_until([&] { return link->error.get() == c.error; }, 5s)) << link->error.get();
  }
  plain_devices();
  host->open_failure = "Geraet belegt";
  link->error.set("");
  auto audio = start();
  EXPECT_TRUE(test::wait_until([&] { return !link->error.get().empty(); }, 5s));
  EXPECT_TRUE(link->error.get() == "Mikrofon: Geraet belegt" ||
              link->error.get() == "Lautsprecher: Geraet belegt");
}

TEST_F(SessionAudioTest, AChosenDeviceThatIsMissingFallsBackToTheDefault) {
  plain_devices();
  host->table.push_back({"Nur-Ausgang", std::nullopt, StreamConfig{48000, 1, SampleFormat::F32}});
  host->table.push_back({std::nullopt, StreamConfig{48000, 1, SampleFormat::F32}, std::nullopt});
  host->table.push_back({"Headset", StreamConfig{16000, 1, SampleFormat::I16}, std::nullopt});
  set_session_audio_choice(false, false, "Nur-Ausgang", "Box");
  {
    auto audio = start();
    ASSERT_TRUE(test::wait_until([&] { return host->input_open() && host->output_open(); }, 5s));
  }
  EXPECT_NE(log().find("Mikrofon 'Nur-Ausgang' nicht da - nehme den Standard\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("Lautsprecher 'Box' nicht da"), std::string::npos) << log();
  EXPECT_EQ(host->opened_inputs.back(), AudioDevice{0});
  set_session_audio_choice(false, false, "Headset", std::nullopt);
  {
    auto audio = start();
    ASSERT_TRUE(test::wait_until([&] { return host->input_open(); }, 5s));
  }
  EXPECT_EQ(host->opened_inputs.back(), AudioDevice{4});
  EXPECT_EQ(list_input_devices(), (std::vector<std::string>{"Headset", "Mik"}));
}

TEST_F(SessionAudioTest, OnlyExactlyOneTurnsTheMicrophoneOnFromTheEnvironment) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {" 1", false}, {"", false}, {"01", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    test::EnvGuard::set("QX_AUDIO_MIC", value);
    auto audio = start();
    EXPECT_EQ(link->mic_on.load(), on);
  }
  set_session_audio_choice(true, false, std::nullopt, std::nullopt);
  test::EnvGuard::set("QX_AUDIO_MIC", std::nullopt);
  auto audio = start();
  EXPECT_TRUE(link->mic_on.load());
}

TEST_F(SessionAudioTest, TheToneOpensNoMicrophoneAndFlowsOnlyWhileTheMicrophoneIsOn) {
  plain_devices();
  setenv("QX_AUDIO_TONE", "", 1);
  auto audio = start();
  ASSERT_TRUE(test::wait_until([&] { return host->output_open(); }, 5s));
  // Held still for five of the tone's ticks: nothing may go while the
  // microphone is off, and an absence cannot be waited for.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sent_now().empty());
  link->mic_on.store(true);
  ASSERT_TRUE(test::wait_until([&] { return sent_now().size() >= 10; }, 5s));
  audio.reset();
  EXPECT_TRUE(host->opened_inputs.empty());
  Samples all;
  for (const auto& f : sent_now()) {
    auto d = adpcm_decode(f.data);
    all.insert(all.end(), d.begin(), d.end());
  }
  EXPECT_NEAR(crossing_frequency(all, 24000), 440, 10);
}

// Device opens held inside the device layer until the test lets them go:
// a device layer that takes its time to find out how an open went.
struct HeldOpens {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool let_go = false;

  void hold() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
  }
  bool waiting_are(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      let_go = true;
    }
    changed.notify_all();
  }
};

// Lets the held opens go when the test ends, also after a failed assertion,
// so the audio threads can be joined.
struct ReleaseAtEnd {
  std::shared_ptr<HeldOpens> held;
  ~ReleaseAtEnd() { held->release(); }
};

TEST_F(SessionAudioTest, TheStartOutcomeOfBothDevicesCanBeWaitedFor) {
  struct Case {
    const char* what;
    bool tone;
    bool opens_fail;
    int opens;  // devices the layer is asked to open
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"both open", false, false, 2, {""}},
      {"both fail", false, true, 2, {"Mikrofon: Geraet belegt", "Lautsprecher: Geraet belegt"}},
      {"tone and a failing speaker", true, true, 1, {"Lautsprecher: Geraet belegt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plain_devices();
    if (c.opens_fail) host->open_failure = "Geraet belegt";
    test::EnvGuard::set("QX_AUDIO_TONE", c.tone ? std::optional<std::string>("") : std::nullopt);
    link->error.set("");
    auto held = std::make_shared<HeldOpens>();
    host->before_open = [held] { held->hold(); };
    auto audio = start();
    const ReleaseAtEnd release{held};
    ASSERT_TRUE(held->waiting_are(c.opens));
    EXPECT_FALSE(wait_for_device_starts(*audio, 0ms)) << "an open is still under way";
    held->release();
    ASSERT_TRUE(wait_for_device_starts(*audio, 60s));
    // Read once: a failure's text is there as soon as its start is known.
    const std::string error = link->error.get();
    EXPECT_NE(std::ranges::find(c.errors, error), c.errors.end()) << error;
  }
}

TEST_F(SessionAudioTest, TheLoopReportsADeviceThatFailsOnlyAfterItsTimeIsUp) {
  plain_devices();
  host->open_failure = "Geraet belegt";
  auto held = std::make_shared<HeldOpens>();
  host->before_open = [held] { held->hold(); };
  // Zero seconds: the loop's own time is up before either device has failed.
  auto report = std::async(std::launch::async, [] { return audio_loopback_test(0); });
  const ReleaseAtEnd release{held};
  ASSERT_TRUE(held->waiting_are(2));
  held->release();
  const std::string text = report.get();
  EXPECT_TRUE(text.ends_with("\nPROBLEM: Mikrofon: Geraet belegt") ||
              text.ends_with("\nPROBLEM: Lautsprecher: Geraet belegt"))
      << text;
  EXPECT_TRUE(text.starts_with("Pakete gesendet 0 ")) << text;
}

TEST(BoundedSend, AudioWaitsForNoQueueThatIsFull) {
  auto link = std::make_shared<AudioLink>();
  std::size_t backlog = 0;
  std::vector<SessionMessage> passed;
  auto send = bounded_audio_send([&](SessionMessage m) { passed.push_back(std::move(m)); },
                                 [&] { return backlog; }, kAudioBacklogLimit, link);
  send(msg::Audio{1, {1, 2, 3, 4}});
  backlog = kAudioBacklogLimit + 1;
  send(msg::Audio{2, {1, 2, 3, 4}});
  send(msg::Ping{5});  // only audio is dropped
  backlog = kAudioBacklogLimit;
  send(msg::Audio{3, {1, 2, 3, 4}});
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(std::get<msg::Audio>(passed[2]).sequence, 3u);
  EXPECT_EQ(link->packets_dropped.load(), 1u);
}

}  // namespace
}  // namespace ze
