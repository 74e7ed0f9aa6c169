// The meeting step's rules on a session that runs no threads: what each
// signalling event does to it, the bounds a flooding server meets, the media
// switches that need no device, the bit rates and the crop of a shared
// screen.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "meeting/meetflow.h"
#include "meeting/meeting.h"
#include "meeting/meetswitch.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// A session as a join leaves it, without signalling or media threads.
std::unique_ptr<MeetingSession> offline_session(ManualClock& clock) {
  auto s = std::make_unique<MeetingSession>();
  s->clock = &clock;
  s->camera_rx = new_video_receiver();
  s->screen_rx = new_video_receiver();
  s->open_audio = [](const auto&, const auto&) -> Result<std::unique_ptr<MeetingAudio>> {
    return fail("kein Ton hier");
  };
  return s;
}

std::vector<std::string> system_lines(const MeetingSession& s) {
  std::vector<std::string> out;
  for (const auto& line : s.chat)
    if (line.sender == 0) out.push_back(line.text);
  return out;
}

TEST(MeetingEvents, ControlRequestsAndAnswers) {
  ManualClock clock;
  auto s = offline_session(clock);
  handle_meeting_event(*s, ev::SteuerungAngefragt{7, "Bea"});
  handle_meeting_event(*s, ev::SteuerungAngefragt{7, "Bea"});
  EXPECT_EQ(s->control_requests.size(), 1u);
  EXPECT_EQ(system_lines(*s),
            (std::vector<std::string>{"Bea bittet um die Steuerung", "Bea bittet um die Steuerung"}));

  // An answer without a digit in the number grants nothing.
  s->control_asked = true;
  handle_meeting_event(*s, ev::SteuerungBeantwortet{9, true, "abc"});
  EXPECT_FALSE(s->granted_control);
  EXPECT_FALSE(s->control_asked);
  EXPECT_EQ(s->notice, "#9 hat zugesagt, hat aber keine Quorlantix-Nummer");

  handle_meeting_event(*s, ev::SteuerungBeantwortet{9, true, "123 456 789"});
  ASSERT_TRUE(s->granted_control);
  EXPECT_EQ(*s->granted_control, (GrantedControl{9, "123 456 789"}));
  EXPECT_EQ(s->chat.back().text, "#9 erlaubt dir die Steuerung");

  // Leaving clears the grant without a line about a revocation.
  s->control_granted = {7, 9};
  handle_meeting_event(*s, ev::Weg{9});
  EXPECT_FALSE(s->granted_control);
  EXPECT_EQ(s->control_granted, std::vector<std::uint64_t>{7});
  EXPECT_EQ(s->chat.back().text, "#9 ist gegangen");

  handle_meeting_event(*s, ev::SteuerungZurueck{9});
  EXPECT_EQ(s->chat.back().text, "#9 ist gegangen");  // nothing was granted any more
  handle_meeting_event(*s, ev::SteuerungBeantwortet{9, false, ""});
  EXPECT_EQ(s->chat.back().text, "#9 hat die Steuerung abgelehnt");
}

TEST(MeetingEvents, DepartureForgetsTheParticipant) {
  ManualClock clock;
  auto s = offline_session(clock);
  handle_meeting_event(*s, ev::Dazu{Teilnehmer{.id = 4, .name = "Udo", .qxid = ""}});
  handle_meeting_event(*s, ev::Tippt{4, true});
  handle_meeting_event(*s, ev::Zeiger{4, 0.5f, 0.5f});
  handle_meeting_event(*s, ev::Bereich{4, 0, 0, 0.5f, 0.5f});
  handle_meeting_event(*s, ev::Sprecher{4});
  s->levels[4] = 0.5f;
  ASSERT_TRUE(s->typing.contains(4));
  handle_meeting_event(*s, ev::Weg{4});
  // Named as known before the departure, and nothing of them stays behind:
  // a typing mark would otherwise stay on screen for good.
  EXPECT_EQ(system_lines(*s), (std::vector<std::string>{"Udo ist dazugekommen", "Udo ist gegangen"}));
  EXPECT_FALSE(s->typing.contains(4));
  EXPECT_FALSE(s->pointers.contains(4));
  EXPECT_FALSE(s->shared_regions.contains(4));
  EXPECT_FALSE(s->region_known.contains(4));
  EXPECT_FALSE(s->levels.contains(4));
  EXPECT_FALSE(s->speaker);

  // Audio of theirs still on the way brings nothing back; others' counts.
  auto events = std::make_shared<RtcEventQueue>();
  s->rtc.events = ChannelEnd<RtcEventQueue>(events);
  events->push(rtcevent::Audio{{0, 16384}, 4});
  events->push(rtcevent::Audio{{0, 16384}, 5});
  meeting_media_phase(*s);
  EXPECT_FALSE(s->levels.contains(4));
  EXPECT_NEAR(s->levels[5], 0.45f, 1e-6);  // the peak, decayed once
}

TEST(MeetingEvents, EndsAndConnectionLoss) {
  struct Case {
    std::vector<MeetingEvent> events;
    std::string notice;
    bool ended;
  };
  const Case cases[] = {
      {{ev::Beendet{"Das Meeting wurde beendet"}, ev::Getrennt{""}}, "Das Meeting wurde beendet", true},
      {{ev::Rausgeworfen{"Du wurdest entfernt"}, ev::Getrennt{"kaputt"}}, "Du wurdest entfernt", true},
      {{ev::Abgewiesen{"Falsches Passwort"}}, "Falsches Passwort", true},
      {{ev::Getrennt{""}}, "Verbindung beendet", false},
      {{ev::Getrennt{"Zeitueberschreitung"}}, "Verbindung weg: Zeitueberschreitung", false},
      {{ev::Fehler{"offer", "kaputt"}}, "offer: kaputt", false},
      {{ev::ZwangStumm{"video"}}, "", false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto s = offline_session(clock);
    for (const auto& e : c.events) handle_meeting_event(*s, e);
    EXPECT_EQ(s->notice, c.notice) << to_text(c.events.front());
    EXPECT_EQ(s->ended, c.ended) << to_text(c.events.front());
    EXPECT_FALSE(s->mic_muted);
  }
}

TEST(MeetingEvents, ForcedMuteSilencesEngineAndMediaThread) {
  ManualClock clock;
  auto s = offline_session(clock);
  s->audio = std::make_unique<MeetingAudio>();
  s->rtc.mic_muted = std::make_shared<std::atomic<bool>>(false);
  handle_meeting_event(*s, ev::ZwangStumm{"audio"});
  EXPECT_TRUE(s->mic_muted);
  EXPECT_TRUE(s->audio->state->muted.load());
  EXPECT_TRUE(s->rtc.mic_muted->load());
  EXPECT_EQ(s->chat.back().text, "Der Gastgeber hat dich stummgeschaltet");
}

// A server names participants at will and may flood the chat: what the
// session keeps stays bounded, the newest stays.
TEST(MeetingEvents, FloodsStayBounded) {
  ManualClock clock;
  auto s = offline_session(clock);
  std::string big(64 << 10, 'x');
  for (int i = 0; i < 3000; ++i) handle_meeting_event(*s, ev::Chat{5, big + std::to_string(i), false});
  std::size_t bytes = 0;
  for (const auto& line : s->chat) bytes += line.text.size();
  EXPECT_LE(bytes, kMaxChatBytes);
  EXPECT_EQ(s->chat.back().text, big + "2999");
  EXPECT_EQ(s->chat_total, 3000u);
  for (int i = 0; i < 5000; ++i) handle_meeting_event(*s, ev::Chat{5, std::to_string(i), false});
  EXPECT_EQ(s->chat.size(), kMaxChatLines);
  EXPECT_EQ(s->chat.back().text, "4999");

  for (std::uint64_t id = 1; id <= 3 * kMaxPeerEntries; ++id) {
    handle_meeting_event(*s, ev::Tippt{id, true});
    handle_meeting_event(*s, ev::Zeiger{id, 1e30f, -1e30f});
    handle_meeting_event(*s, ev::Bereichswunsch{id, 0.1f, 0.1f, 0.2f, 0.2f});
    handle_meeting_event(*s, ev::Bereich{id, 0, 0, 1, 1});
    handle_meeting_event(*s, ev::SteuerungAngefragt{id, "x"});
    handle_meeting_event(*s, ev::Dazu{Teilnehmer{.id = id, .name = "n", .qxid = ""}});
  }
  for (std::size_t n :
       {s->typing.size(), s->pointers.size(), s->region_wishes.size(), s->shared_regions.size(),
        s->region_known.size(), s->control_requests.size(), s->known_names.size()})
    EXPECT_LE(n, kMaxPeerEntries);
  // Departures still make room.
  handle_meeting_event(*s, ev::Weg{1});
  handle_meeting_event(*s, ev::Tippt{99999, true});
  EXPECT_TRUE(s->typing.contains(99999));
}

TEST(MeetingSwitches, CameraOffEndsTheAvatarToo) {
  ManualClock clock;
  auto s = offline_session(clock);
  set_avatar(*s, true);
  ASSERT_TRUE(s->avatar_on) << s->camera_note;
  EXPECT_TRUE(s->video_on);
  EXPECT_EQ(s->camera_note, "Avatar statt Kamera");
  EXPECT_EQ(s->video_bitrate, 400'000u);
  std::uint64_t seq = s->preview_seq;
  set_camera(*s, false);
  EXPECT_FALSE(s->video_on);
  EXPECT_FALSE(s->avatar_on);
  EXPECT_FALSE(s->video_encoder);
  EXPECT_EQ(s->preview_seq, seq + 1);
  // So the avatar can be switched on again.
  set_avatar(*s, true);
  EXPECT_TRUE(s->avatar_on);
  EXPECT_TRUE(s->video_encoder);
}

TEST(MeetingSwitches, AvatarPicturesGoOutAtTwentyASecond) {
  ManualClock clock;
  auto s = offline_session(clock);
  set_avatar(*s, true);
  ASSERT_TRUE(s->video_encoder);
  for (int i = 0; i < 10; ++i) {
    meeting_media_phase(*s);
    clock.advance(25ms);
  }
  EXPECT_EQ(s->video_frames_sent, 5u);
  ASSERT_TRUE(s->preview);
  EXPECT_EQ(s->preview->width, 640u);
  EXPECT_EQ(s->preview->height, 360u);
  EXPECT_EQ(s->preview->rgba.size(), 640u * 360 * 4);
  EXPECT_EQ(s->preview->rgba[3], 255);
}

// A camera that delivers one grey picture after another, as fast as a
// real one; or none at all.
class GreyCamera final : public CameraLayer {
 public:
  explicit GreyCamera(std::string open_error = "") : open_error_(std::move(open_error)) {}
  Result<std::vector<CameraEntry>> cameras() override { return std::vector<CameraEntry>{{"Graukamera", 0}}; }
  Result<std::unique_ptr<CameraDevice>> open(uint32_t, uint32_t, uint32_t, uint32_t) override {
    if (!open_error_.empty()) return fail(open_error_);
    return std::unique_ptr<CameraDevice>(std::make_unique<Device>());
  }

 private:
  class Device final : public CameraDevice {
   public:
    std::string name() const override { return "Graukamera"; }
    CameraFormat format() const override { return {640, 360, CameraPixels::Nv12}; }
    Status start() override { return {}; }
    void stop() override {}
    Result<CameraFrame> next_frame() override {
      std::this_thread::sleep_for(10ms);  // a device's frame time
      CameraFrame f{std::vector<uint8_t>(640 * 360 * 3 / 2, 128), 640, 360, CameraPixels::Nv12};
      std::fill(f.bytes.begin(), f.bytes.begin() + 640 * 360, 180);
      return f;
    }
  };
  std::string open_error_;
};

TEST(MeetingSwitches, CameraPicturesPreviewAndEnd) {
  ManualClock clock;
  auto s = offline_session(clock);
  s->camera_options.layer = std::make_shared<GreyCamera>("geht nicht");
  set_camera(*s, true);
  EXPECT_FALSE(s->video_on);
  EXPECT_EQ(s->camera_note.rfind("Keine Kamera: ", 0), 0u) << s->camera_note;

  s->camera_options.layer = std::make_shared<GreyCamera>();
  set_camera(*s, true);
  ASSERT_TRUE(s->video_on) << s->camera_note;
  EXPECT_EQ(s->camera_note.rfind("Kamera: Graukamera", 0), 0u) << s->camera_note;
  EXPECT_EQ(s->video_bitrate, 700'000u);
  const CameraThread* running = &*s->camera;
  set_camera(*s, true);  // already running: nothing changes
  EXPECT_EQ(&*s->camera, running);

  // Pictures go out at most every 33 ms, each also the own preview.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s->video_frames_sent < 3 && std::chrono::steady_clock::now() < deadline) {
    meeting_media_phase(*s);
    clock.advance(34ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(s->video_frames_sent, 3u);
  ASSERT_TRUE(s->preview);
  EXPECT_EQ(s->preview->width, 640u);
  // Y 180 with neutral colour is a light grey.
  EXPECT_NEAR(s->preview->rgba[0], (180 - 16) * 255 / 219, 2);
  // A picture sent now: the next one, though ready, waits for its time.
  std::uint64_t sent = s->video_frames_sent;
  while (s->video_frames_sent == sent && std::chrono::steady_clock::now() < deadline) {
    meeting_media_phase(*s);
    std::this_thread::sleep_for(5ms);
  }
  sent = s->video_frames_sent;
  // The thread counts a picture before it leaves it in the slot: two more
  // counted means at least one is waiting there.
  std::uint64_t captured = s->camera->frames();
  while (s->camera->frames() < captured + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  meeting_media_phase(*s);
  EXPECT_EQ(s->video_frames_sent, sent);
  clock.advance(33ms);
  meeting_media_phase(*s);
  EXPECT_EQ(s->video_frames_sent, sent + 1);

  // The avatar in its place keeps the camera's encoder; the camera stops.
  set_avatar(*s, true);
  EXPECT_FALSE(s->camera);
  EXPECT_EQ(s->video_encoder->vt.frame_rate, 30u);
  EXPECT_EQ(s->video_bitrate, 700'000u);
  set_camera(*s, true);  // and the camera back ends the avatar
  EXPECT_FALSE(s->avatar_on);
  EXPECT_TRUE(s->camera);
  set_camera(*s, false);
  EXPECT_FALSE(s->camera);
  EXPECT_FALSE(s->preview);
  EXPECT_FALSE(s->video_on);
}

TEST(MeetingSwitches, RemoteControlNeedsANumber) {
  ManualClock clock;
  auto s = offline_session(clock);
  allow_remote_control(*s, true);
  EXPECT_FALSE(s->control_offered);
  EXPECT_EQ(s->notice, "Keine Quorlantix-Nummer - Steuerung nicht freigebbar");
  EXPECT_TRUE(s->chat.empty());
  s->device_number = "123456789";
  allow_remote_control(*s, true);
  EXPECT_TRUE(s->control_offered);
  EXPECT_EQ(s->chat.back().text, "Du erlaubst jetzt Fernsteuerung");
  allow_remote_control(*s, false);
  EXPECT_FALSE(s->control_offered);
}

TEST(MeetingSwitches, SameAudioDevicesKeepTheEngine) {
  ManualClock clock;
  auto s = offline_session(clock);
  int opened = 0;
  s->open_audio = [&](const auto&, const auto&) -> Result<std::unique_ptr<MeetingAudio>> {
    ++opened;
    auto engine = std::make_unique<MeetingAudio>();
    engine->mic_name = "Mik";
    engine->speaker_name = "Laut";
    return engine;
  };
  s->mic_muted = true;
  set_audio_devices(*s, std::string("Mik"), std::nullopt);
  ASSERT_EQ(opened, 1);
  ASSERT_TRUE(s->audio);
  EXPECT_TRUE(s->audio->state->muted.load());  // the session's mute carries over
  EXPECT_EQ(s->notice, "Mikrofon: Mik / Lautsprecher: Laut");
  EXPECT_EQ(s->log.back(), s->notice);
  set_audio_devices(*s, std::string("Mik"), std::nullopt);
  EXPECT_EQ(opened, 1);
  s->open_audio = [](const auto&, const auto&) -> Result<std::unique_ptr<MeetingAudio>> {
    return fail("weg");
  };
  set_audio_devices(*s, std::nullopt, std::nullopt);
  EXPECT_FALSE(s->audio);
  EXPECT_EQ(s->notice, "Kein Ton-Geraet: weg");
}

TEST(MeetingRates, TargetsFollowTheEstimate) {
  struct Case {
    std::uint64_t estimate;
    bool video, sharing;
    BitrateTargets want;
  };
  const Case cases[] = {
      {0, true, true, {700'000, 1'800'000}},           {1'000'000, true, true, {255'000, 595'000}},
      {100'000, true, false, {150'000, 1'800'000}},    {10'000'000, true, false, {1'200'000, 1'800'000}},
      {100'000, false, true, {700'000, 300'000}},      {10'000'000, false, true, {700'000, 3'000'000}},
      {1'000'000, false, false, {700'000, 1'800'000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bitrate_targets(c.estimate, c.video, c.sharing), c.want) << c.estimate << c.video << c.sharing;
  EXPECT_TRUE(needs_rebuild(700'000, 255'000));
  EXPECT_FALSE(needs_rebuild(700'000, 700'000));
  EXPECT_FALSE(needs_rebuild(700'000, 500'000));
  EXPECT_TRUE(needs_rebuild(0, 150'000));
}

TEST(MeetingRates, RebuildsOnlyOnALargeChange) {
  ManualClock clock;
  auto s = offline_session(clock);
  set_avatar(*s, true);
  s->rtc.stats = std::make_shared<SharedRtcStats>();
  clock.advance(3s);
  meeting_media_phase(*s);  // no estimate yet: the default rate
  EXPECT_EQ(s->encoder_rebuilds, 1u);
  EXPECT_EQ(s->video_bitrate, 700'000u);
  clock.advance(3s);
  meeting_media_phase(*s);  // at the default already
  EXPECT_EQ(s->encoder_rebuilds, 1u);
  s->rtc.stats->stats.bitrate_estimate = 1'000'000;  // 850,000: too small a change
  clock.advance(3s);
  meeting_media_phase(*s);
  EXPECT_EQ(s->encoder_rebuilds, 1u);
  s->rtc.stats->stats.bitrate_estimate = 2'000'000;
  clock.advance(2s);
  meeting_media_phase(*s);  // not yet three seconds
  EXPECT_EQ(s->encoder_rebuilds, 1u);
  clock.advance(1s);
  meeting_media_phase(*s);
  EXPECT_EQ(s->encoder_rebuilds, 2u);
  EXPECT_EQ(s->video_bitrate, 1'200'000u);
  EXPECT_EQ(s->video_encoder->width, 640u);
}

TEST(MeetingCrop, WishesBecomeOneSquare) {
  struct Case {
    std::vector<CropRect> wishes;
    CropRect want;
  };
  const Case cases[] = {
      {{}, {0, 0, 1, 1}},
      {{{0.4f, 0.4f, 0.1f, 0.1f}}, {0.388f, 0.388f, 0.124f, 0.124f}},
      {{{0.0f, 0.0f, 0.8f, 0.8f}}, {0, 0, 1, 1}},                        // with the margin nearly all of it
      {{{0.5f, 0.5f, 0.0005f, 0.3f}}, {0, 0, 1, 1}},                     // too thin to count
      {{{0.95f, 0.95f, 0.2f, 0.2f}}, {0.938f, 0.938f, 0.062f, 0.062f}},  // clamped to the picture
      {{{0.1f, 0.1f, 0.1f, 0.1f}, {0.3f, 0.2f, 0.1f, 0.1f}}, {0.064f, 0.014f, 0.372f, 0.372f}},
      {{{NAN, 0.1f, 0.1f, 0.1f}}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    std::map<std::uint64_t, RegionWish> wishes;
    std::uint64_t id = 1;
    for (const auto& w : c.wishes) wishes[id++] = RegionWish{w, SteadyTime{}};
    CropRect got = crop_of_wishes(wishes, SteadyTime{} + 7s);
    EXPECT_NEAR(got.x, c.want.x, 1e-5);
    EXPECT_NEAR(got.y, c.want.y, 1e-5);
    EXPECT_NEAR(got.w, c.want.w, 1e-5);
    EXPECT_NEAR(got.h, c.want.h, 1e-5);
  }
  // Eight whole seconds and a wish is gone.
  std::map<std::uint64_t, RegionWish> wishes{{1, RegionWish{{0.4f, 0.4f, 0.1f, 0.1f}, SteadyTime{}}}};
  EXPECT_EQ(crop_of_wishes(wishes, SteadyTime{} + 8s).w, 1.0f);
  EXPECT_TRUE(wishes.empty());
}

TEST(MeetingCrop, SmallMovesOfAPartialCropAreKept) {
  CropRect whole;
  CropRect part{0.2f, 0.2f, 0.3f, 0.3f};
  EXPECT_FALSE(crop_differs(part, part));
  EXPECT_FALSE(crop_differs(part, {0.23f, 0.18f, 0.35f, 0.35f}));
  EXPECT_TRUE(crop_differs(part, {0.25f, 0.2f, 0.3f, 0.3f}));
  EXPECT_TRUE(crop_differs(part, {0.2f, 0.2f, 0.37f, 0.37f}));
  EXPECT_TRUE(crop_differs(whole, {0.01f, 0.01f, 0.98f, 0.98f}));
  EXPECT_TRUE(crop_differs(part, whole));
}

TEST(MeetingLevels, PeaksAndDecay) {
  std::vector<std::int16_t> samples{0, -16384, 8192};
  EXPECT_FLOAT_EQ(peak_level(samples), 0.5f);
  EXPECT_FLOAT_EQ(peak_level({}), 0.0f);
  std::vector<std::int16_t> loudest{-32768};
  EXPECT_FLOAT_EQ(peak_level(loudest), 1.0f);
}

}  // namespace
}  // namespace ze
