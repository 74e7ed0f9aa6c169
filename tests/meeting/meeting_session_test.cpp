// Meeting sessions of ours against the stand-in meeting server on
// loopback: the join with its offer, answer and publish sequence, events and
// chat between two participants, leaving (also while sharing a screen),
// audio and video measured where they arrive, a server that stops half-way,
// bad input from the server, fifty joins and leaves in a row, and a
// participant on an independent WebRTC stack (python3-aiortc).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "media/meete2e.h"
#include "meeting/meeting.h"
#include "meeting/meetswitch.h"
#include "picture/sidebyside.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct MeetServer {
  test::Child child{{test::server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"}};
  std::string base;
  MeetServer() {
    auto url = test::wait_for_listening_url(child, 10s);
    EXPECT_TRUE(url);
    if (url) base = *url;
  }
  bool wait_for(const std::string& line) { return child.wait_for_output(line, 60s); }
};

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
std::size_t thread_count() {
  return count_entries("/proc/self/task");
}
std::size_t fd_count() {
  return count_entries("/proc/self/fd");
}

// The picture helpers live as long as the process: started before a test
// counts its threads, they are not taken for threads a session left behind.
void start_picture_helpers() {
  run_side_by_side(2, [](std::size_t) {});
}

// An audio engine without devices: the test puts microphone frames in and
// reads what the session queued for the speaker.
Result<std::unique_ptr<MeetingAudio>> fake_audio(const std::optional<std::string>&,
                                                 const std::optional<std::string>&) {
  auto engine = std::make_unique<MeetingAudio>();
  engine->mic_name = "Testmikrofon";
  engine->speaker_name = "Testlautsprecher";
  return engine;
}

SessionOptions loopback_options(bool with_audio = true) {
  SessionOptions o;
  o.rtc.probe = "127.0.0.1:9";
  if (with_audio) o.open_audio = fake_audio;
  return o;
}

MeetingJoin join_of(const MeetServer& server, const std::string& name) {
  MeetingJoin j;
  j.server = server.base;
  j.room = "raum1";
  j.password = "pw";
  j.name = name;
  return j;
}

// One participant of ours as the meeting window drives it: one step per
// turn, and a 440 Hz tone into the microphone when asked.
struct Member {
  std::unique_ptr<MeetingSession> s;
  bool tone = false;
  std::uint64_t tone_samples = 0;
  Clock::time_point next_frame = Clock::now();
  float loudest_heard = 0;  // the highest level of any other participant

  Member(const MeetServer& server, const std::string& name, SessionOptions options = loopback_options()) {
    auto started = start_meeting_session(join_of(server, name), std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) s = std::move(*started);
  }
  explicit Member(std::unique_ptr<MeetingSession> session) : s(std::move(session)) {}
  std::uint64_t me() const { return meeting_state_snapshot(s->client).ich; }
  void tick() {
    if (!s) return;
    auto now = Clock::now();
    if (tone && s->audio && now >= next_frame) {
      std::vector<std::int16_t> frame(960);
      for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] =
            static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 440 * double(tone_samples + i) / 48000.0));
      tone_samples += frame.size();
      s->audio->frames->push(std::move(frame));
      next_frame = std::max(next_frame + 20ms, now - 100ms);
    }
    meeting_tick(*s);
    for (const auto& [id, level] : s->levels) loudest_heard = std::max(loudest_heard, level);
  }
  bool published() const { return s && s->published; }
  bool saw_line(const std::string& text) const {
    for (const auto& line : s->chat)
      if (line.text == text) return true;
    return false;
  }
  bool has_picture(const VideoReceiver& rx, std::uint64_t from) const { return rx.frames.contains(from); }
  void leave() {
    if (s) leave_meeting(*s);
    s.reset();
  }
};

// Steps every member about once per GUI frame until the condition holds.
bool run_until(std::initializer_list<Member*> members, const std::function<bool()>& done,
               std::chrono::seconds limit = 60s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (Member* m : members) m->tick();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

float mean_brightness(const DecodedPicture& p) {
  double sum = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4) sum += p.rgba[i] + p.rgba[i + 1] + p.rgba[i + 2];
  return p.rgba.empty() ? 0.0f : float(sum / (double(p.rgba.size()) / 4 * 3 * 255));
}

// Y of BT.601, 0..1, as a decoder's grey picture shows it.
float mean_luma(const DecodedPicture& p) {
  double sum = 0;
  for (std::size_t i = 0; i + 3 < p.rgba.size(); i += 4)
    sum += 0.299 * p.rgba[i] + 0.587 * p.rgba[i + 1] + 0.114 * p.rgba[i + 2];
  return p.rgba.empty() ? 0.0f : float(sum / (double(p.rgba.size()) / 4 * 255));
}

// The pitch of the newest 100 ms the session queued for the speaker from a
// participant, by zero crossings; 0 when there is not that much.
double received_pitch(MeetingSession& s, std::uint64_t from) {
  std::vector<std::int16_t> samples;
  {
    std::lock_guard lock(s.audio->playback->mutex);
    auto it = s.audio->playback->queues.find(from);
    if (it == s.audio->playback->queues.end() || it->second.samples.size() < 4800) return 0;
    samples.assign(it->second.samples.end() - 4800, it->second.samples.end());
  }
  int crossings = 0;
  int last = 0;
  for (std::int16_t v : samples) {
    int sign = v > 200 ? 1 : v < -200 ? -1 : 0;
    if (sign && last && sign != last) ++crossings;
    if (sign) last = sign;
  }
  return crossings / 2.0 / 0.1;
}

class MeetingSessionTest : public ::testing::Test {
 protected:
  test::EnvGuard env{{"QX_CONFIG", "QX_MEET_PROBE"}};
  test::TempConfig config;
  void SetUp() override { ::setenv("QX_CONFIG", config.str().c_str(), 1); }
};

TEST_F(MeetingSessionTest, JoinPublishesChatsAndLeaves) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  std::size_t threads_before = thread_count();
  Member ann(server, "Ann");
  ASSERT_TRUE(ann.s);
  EXPECT_EQ(ann.s->notice, "Mikrofon: Testmikrofon / Lautsprecher: Testlautsprecher");
  EXPECT_EQ(ann.s->log, std::vector<std::string>{"Raum raum1 - Beitritt laeuft"});

  // The offer goes out on the welcome, the answer publishes the three lines
  // and the media connect.
  ASSERT_TRUE(run_until({&ann}, [&] { return ann.published() && ann.s->notice == "Ton verbunden"; }))
      << ann.s->notice << "\n"
      << server.child.output();
  EXPECT_TRUE(ann.s->offer_sent);
  for (const auto& line :
       {"peer 1 offer", "peer 1 publish 0", "peer 1 publish 1", "peer 1 publish 2 (screen)"})
    EXPECT_TRUE(server.wait_for(line)) << line << "\n" << server.child.output();

  Member bob(server, "Bob");
  ASSERT_TRUE(
      run_until({&ann, &bob}, [&] { return bob.published() && ann.saw_line("Bob ist dazugekommen"); }));
  std::uint64_t bob_id = bob.me();
  EXPECT_EQ(participant_name(ann.s->client, bob_id), "Bob");
  EXPECT_EQ(participant_name(ann.s->client, ann.me()), "Du");

  send_chat_message(bob.s->client, "Grüße aus dem Test");
  bob.s->client.commands.push(cmd::Typing{true});
  ASSERT_TRUE(run_until({&ann, &bob}, [&] {
    return ann.s->typing.contains(bob_id) && !ann.s->chat.empty() &&
           ann.s->chat.back().text == "Grüße aus dem Test";
  }));
  EXPECT_EQ(ann.s->chat.back().sender, bob_id);

  // Ann offers control of her computer; bob is told whose number it is.
  ann.s->device_number = "123456789";
  allow_remote_control(*ann.s, true);
  EXPECT_TRUE(ann.s->control_offered);
  ASSERT_TRUE(run_until({&ann, &bob}, [&] { return bob.saw_line("Ann erlaubt Fernsteuerung (123456789)"); }));

  // Bob asks for control and shares his screen; leaving while sharing
  // withdraws the share before the leave.
  send_raw_message(bob.s->client, {{"t", "control-request"}});
  ASSERT_TRUE(run_until({&ann, &bob}, [&] { return !ann.s->control_requests.empty(); }));
  EXPECT_EQ(ann.s->control_requests.front(), (std::pair<std::uint64_t, std::string>{bob_id, "Bob"}));
  auto refused = share_screen_checked(*bob.s, true, false, 0);
  ASSERT_FALSE(refused) << *refused;
  EXPECT_TRUE(bob.s->sharing);
  EXPECT_EQ(bob.s->screen_note.rfind("Teile ", 0), 0u) << bob.s->screen_note;
  ASSERT_TRUE(server.wait_for("peer 2 screen on"));
  bob.leave();
  ASSERT_TRUE(server.wait_for("peer 2 leaves"));
  std::string log = server.child.output();
  EXPECT_LT(log.find("peer 2 screen off"), log.find("leave from 2")) << log;

  // Ann names him as she knew him, and nothing of him stays: no typing
  // mark, no request, no decoder.
  ASSERT_TRUE(run_until({&ann}, [&] { return ann.saw_line("Bob ist gegangen"); }));
  EXPECT_FALSE(ann.s->typing.contains(bob_id));
  EXPECT_TRUE(ann.s->control_requests.empty());
  EXPECT_FALSE(ann.s->camera_rx.decoders.contains(bob_id));
  EXPECT_FALSE(ann.s->screen_rx.decoders.contains(bob_id));

  ann.leave();
  ASSERT_TRUE(server.wait_for("peer 1 leaves"));
  EXPECT_TRUE(test::wait_until([&] { return thread_count() == threads_before; }, 60s))
      << thread_count() << " threads, before " << threads_before;
}

TEST_F(MeetingSessionTest, WrongPasswordEndsTheJoin) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  Member ann(server, "Ann");
  ASSERT_TRUE(run_until({&ann}, [&] { return ann.published(); }));
  MeetingJoin j = join_of(server, "Eve");
  j.password = "falsch";
  j.offer_control = true;
  j.device_number = "keine";
  j.room_key = std::string(42, 'A');  // not a room key: joins without end-to-end encryption
  auto started = start_meeting_session(j, loopback_options(false));
  ASSERT_TRUE(started) << started.error();
  Member eve(std::move(*started));
  EXPECT_FALSE(eve.s->control_offered);  // a number without digits
  EXPECT_FALSE(eve.s->e2e);
  EXPECT_FALSE(eve.s->audio);  // no sound device here
  EXPECT_EQ(eve.s->notice.rfind("Kein Ton-Geraet: ", 0), 0u) << eve.s->notice;
  ASSERT_TRUE(run_until({&eve}, [&] { return eve.s->ended; }));
  EXPECT_EQ(eve.s->notice, "Falsches Passwort");
  // The end text stays when the connection goes after it.
  ASSERT_TRUE(run_until({&eve}, [&] { return !meeting_state_snapshot(eve.s->client).verbunden; }));
  eve.tick();
  EXPECT_EQ(eve.s->notice, "Falsches Passwort");
  EXPECT_FALSE(eve.s->offer_sent);
}

TEST_F(MeetingSessionTest, TwoParticipantsExchangeMediaUntilTheServerStops) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  start_picture_helpers();
  std::size_t threads_before = thread_count(), fds_before = fd_count();
  {
    Member ann(server, "Ann");
    Member bob(server, "Bob");
    ASSERT_TRUE(ann.s && bob.s);
    ann.tone = true;
    ann.s->avatar_look.background = 5;
    set_avatar(*ann.s, true);
    set_avatar(*bob.s, true);
    ASSERT_TRUE(ann.s->avatar_on && bob.s->avatar_on);
    ASSERT_TRUE(
        run_until({&ann, &bob}, [&] { return ann.published() && bob.published() && ann.me() && bob.me(); }));
    std::uint64_t a = ann.me(), b = bob.me();
    bool shared = !share_screen_checked(*ann.s, true, false, 0);

    // Each decodes the other's avatar; bob hears ann's tone at its pitch
    // and sees her shared screen.
    bool flowing = run_until({&ann, &bob}, [&] {
      return bob.has_picture(bob.s->camera_rx, a) && ann.has_picture(ann.s->camera_rx, b) &&
             std::abs(received_pitch(*bob.s, a) - 440) < 25 &&
             (!shared || bob.has_picture(bob.s->screen_rx, a));
    });
    ASSERT_TRUE(flowing) << "bob has ann: " << bob.has_picture(bob.s->camera_rx, a)
                         << ", ann has bob: " << ann.has_picture(ann.s->camera_rx, b)
                         << ", pitch at bob: " << received_pitch(*bob.s, a) << ", screen: " << shared << " "
                         << bob.has_picture(bob.s->screen_rx, a) << "; " << ann.s->notice << " / "
                         << bob.s->notice << " / " << ann.s->screen_note << "\n"
                         << server.child.output();
    EXPECT_TRUE(shared) << ann.s->screen_note;
    EXPECT_GT(bob.loudest_heard, 0.1f);
    EXPECT_EQ(bob.s->last_video_codec, "H264");
    // What arrives looks like what was sent: the brightness of ann's own
    // avatar preview against bob's picture of it.
    ASSERT_TRUE(ann.s->preview);
    EXPECT_NEAR(frame_brightness(bob.s->camera_rx, a), mean_brightness(*ann.s->preview), 0.05);
    EXPECT_GT(ann.s->video_frames_sent, 0u);
    EXPECT_TRUE(run_until({&ann, &bob}, [&] { return ann.s->kbit_out > 0 && bob.s->kbit_in > 0; }));

    // Bob asks for a part of ann's screen: she crops it with a margin and
    // tells everybody.
    if (shared) {
      send_raw_message(bob.s->client,
                       {{"t", "region-req"}, {"to", a}, {"x", 0.4}, {"y", 0.4}, {"w", 0.1}, {"h", 0.1}});
      ASSERT_TRUE(run_until({&ann, &bob}, [&] { return bob.s->region_known.contains(a); }));
      EXPECT_NEAR(ann.s->share_crop.x, 0.388, 1e-5);
      EXPECT_NEAR(ann.s->share_crop.w, 0.124, 1e-5);
      EXPECT_NEAR(bob.s->shared_regions[a].y, 0.388, 1e-5);
      EXPECT_NEAR(bob.s->shared_regions[a].h, 0.124, 1e-5);
    }

    // The server goes away: both notice it and leave cleanly.
    server.child.signal(SIGKILL);
    ASSERT_TRUE(run_until(
        {&ann, &bob},
        [&] { return ann.s->notice.starts_with("Verbindung") && bob.s->notice.starts_with("Verbindung"); }))
        << ann.s->notice << " / " << bob.s->notice;
    EXPECT_FALSE(ann.s->ended);
    ann.leave();
    bob.leave();
  }
  EXPECT_TRUE(
      test::wait_until([&] { return thread_count() == threads_before && fd_count() == fds_before; }, 60s))
      << thread_count() << " threads, before " << threads_before << "; " << fd_count()
      << " descriptors, before " << fds_before;
}

TEST_F(MeetingSessionTest, EncryptedMeetingCarriesSealedMedia) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  auto keys = new_meeting_keys();
  ASSERT_TRUE(keys);
  std::vector<std::unique_ptr<Member>> members;
  for (const char* name : {"Ann", "Bob"}) {
    MeetingJoin j = join_of(server, name);
    j.room_key = "  " + room_key_to_text(*keys) + "\n";
    auto started = start_meeting_session(j, loopback_options());
    ASSERT_TRUE(started) << started.error();
    members.push_back(std::make_unique<Member>(std::move(*started)));
    EXPECT_TRUE(members.back()->s->e2e);
    set_avatar(*members.back()->s, true);
  }
  Member& ann = *members[0];
  Member& bob = *members[1];
  ann.tone = true;
  ASSERT_TRUE(run_until({&ann, &bob},
                        [&] {
                          return ann.me() && bob.me() && bob.has_picture(bob.s->camera_rx, ann.me()) &&
                                 ann.has_picture(ann.s->camera_rx, bob.me()) &&
                                 std::abs(received_pitch(*bob.s, ann.me()) - 440) < 25;
                        }))
      << ann.s->notice << " / " << bob.s->notice;
  EXPECT_TRUE(server.wait_for("joins"));
  ann.leave();
  bob.leave();
}

// Has the server send a message (or raw text) to a participant.
void server_sends(Member& via, std::uint64_t to, const json& message) {
  send_raw_message(via.s->client, {{"t", "test-send"}, {"to", to}, {"msg", message}});
}

TEST_F(MeetingSessionTest, BadInputFromTheServerLeavesTheMeetingRunning) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  Member ann(server, "Ann");
  Member bob(server, "Bob");
  set_avatar(*bob.s, true);
  ASSERT_TRUE(
      run_until({&ann, &bob}, [&] { return ann.published() && bob.published() && ann.me() && bob.me(); }));
  std::uint64_t a = ann.me(), b = bob.me();
  ASSERT_TRUE(run_until({&ann, &bob}, [&] { return ann.has_picture(ann.s->camera_rx, b); }));
  long rss_before = test::rss_kib(getpid()).value_or(0);

  const json bad[] = {
      {{"t", "zzz-unbekannt"}, {"peer", 1}},
      {{"t", "chat"}, {"from", "abc"}, {"text", 5}},
      {{"t", "cursor"}, {"peer", b}, {"x", 5}, {"y", -3}},
      {{"t", "region-req"}, {"peer", std::uint64_t(-1)}, {"x", 1e300}, {"y", 0.1}, {"w", 0.5}, {"h", 0.5}},
      {{"t", "region-req"}, {"peer", b}, {"x", -1}, {"y", 0.1}, {"w", 0.5}, {"h", 2}},
      {{"t", "track"}, {"mid", "77"}, {"peer", 424242}, {"kind", "video"}, {"screen", false}},
      {{"t", "peer-leave"}, {"id", 424243}},
      {{"t", "speaker"}, {"peer", -1}},
      {{"t", "control-answered"}, {"by", a}, {"grant", "ja"}},
      {{"t", "typing"}, {"peer", 0}, {"on", true}},
      {{"t", "force-mute"}, {"kind", 7}},
      {{"t", "welcome"}, {"you", "x"}},
      {{"t", "answer"}, {"sdp", "kein SDP"}},
      {{"t", "offer"}, {"sdp", "auch kein SDP"}},
  };
  for (const auto& m : bad) server_sends(bob, a, m);
  send_raw_message(bob.s->client, {{"t", "test-send"}, {"to", a}, {"raw", "{kein json"}});
  // A chat flood: far more than the session keeps, in batches that ann takes
  // in one after the other (the server cuts a participant with more than
  // 4 MiB waiting, which a busy machine reached).
  std::string big(20000, 'f');
  const std::size_t total_before = ann.s->chat_total;
  for (int batch = 0; batch < 15; ++batch) {
    for (int i = 0; i < 100; ++i)
      server_sends(bob, a, {{"t", "chat"}, {"from", b}, {"text", big + std::to_string(batch * 100 + i)}});
    const std::size_t expected = total_before + 100u * static_cast<std::size_t>(batch + 1);
    ASSERT_TRUE(run_until({&ann, &bob}, [&] { return ann.s->chat_total >= expected; }))
        << batch << ": " << ann.s->chat_total << ", " << ann.s->notice;
  }
  send_chat_message(bob.s->client, "noch da?");
  ASSERT_TRUE(
      run_until({&ann, &bob}, [&] { return !ann.s->chat.empty() && ann.s->chat.back().text == "noch da?"; }))
      << ann.s->chat.size() << " lines, " << ann.s->notice;
  EXPECT_GE(ann.s->chat_total, 1502u);
  std::size_t bytes = 0;
  for (const auto& line : ann.s->chat) bytes += line.text.size();
  EXPECT_LE(bytes, kMaxChatBytes);
  EXPECT_FALSE(ann.s->ended);
  EXPECT_TRUE(meeting_state_snapshot(ann.s->client).verbunden);
  EXPECT_EQ(participant_name(ann.s->client, 424243), "#424243");

  // Media still flow: more of bob's pictures arrive after it all.
  std::uint64_t pictures = ann.s->camera_rx.counts[b];
  ASSERT_TRUE(run_until({&ann, &bob}, [&] { return ann.s->camera_rx.counts[b] >= pictures + 20; }));
  long rss_after = test::rss_kib(getpid()).value_or(0);
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << rss_before << " KiB before, " << rss_after << " after";
  ann.leave();
  bob.leave();
}

TEST_F(MeetingSessionTest, FiftyJoinsAndLeavesLeaveNothingBehind) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  Member ann(server, "Ann");
  set_avatar(*ann.s, true);
  ASSERT_TRUE(run_until({&ann}, [&] { return ann.published() && ann.me(); }));
  std::uint64_t a = ann.me();

  constexpr int kRounds = 50;
  std::vector<std::size_t> threads, fds;
  std::vector<long> rss;
  std::vector<std::uint64_t> bobs;
  for (int round = 0; round < kRounds; ++round) {
    {
      Member bob(server, "Bob " + std::to_string(round));
      ASSERT_TRUE(bob.s);
      bob.tone = true;
      set_avatar(*bob.s, true);
      // Joined with everything running: bob decodes ann's picture and she
      // hears him.
      ASSERT_TRUE(run_until({&ann, &bob},
                            [&] {
                              return bob.me() && bob.has_picture(bob.s->camera_rx, a) &&
                                     ann.s->levels.contains(bob.me());
                            }))
          << "round " << round << ": " << bob.s->notice << " / " << ann.s->notice;
      std::uint64_t b = bob.me();
      bobs.push_back(b);
      bob.leave();
      ASSERT_TRUE(
          run_until({&ann}, [&] { return ann.saw_line("Bob " + std::to_string(round) + " ist gegangen"); }))
          << "round " << round;
      // Pictures still on the way when he left bring no decoder back.
      EXPECT_FALSE(ann.s->camera_rx.decoders.contains(b)) << "round " << round;
    }
    threads.push_back(thread_count());
    fds.push_back(fd_count());
    rss.push_back(test::rss_kib(getpid()).value_or(0));
  }
  auto half_max = [](const auto& v, int from, int to) {
    return *std::max_element(v.begin() + from, v.begin() + to);
  };
  // The figures of both halves, for whoever reads the log.
  std::printf(
      "threads %zu / %zu, descriptors %zu / %zu, memory %ld / %ld KiB (first half / second half, "
      "highest)\n",
      half_max(threads, 0, kRounds / 2), half_max(threads, kRounds / 2, kRounds),
      half_max(fds, 0, kRounds / 2), half_max(fds, kRounds / 2, kRounds), half_max(rss, 0, kRounds / 2),
      half_max(rss, kRounds / 2, kRounds));
  EXPECT_LE(half_max(threads, kRounds / 2, kRounds), half_max(threads, 0, kRounds / 2));
  EXPECT_LE(half_max(fds, kRounds / 2, kRounds), half_max(fds, 0, kRounds / 2));
  // Memory: the second half grows no further than a little noise of the
  // allocator past the first half's highest mark.
  EXPECT_LE(half_max(rss, kRounds / 2, kRounds), half_max(rss, 0, kRounds / 2) + 8 * 1024)
      << "first half up to " << half_max(rss, 0, kRounds / 2) << " KiB, second half up to "
      << half_max(rss, kRounds / 2, kRounds);
  // Nothing is kept of anyone who left. Audio still on the way when a
  // participant's tracks were forgotten counts for the unknown participant 0,
  // as audio of a track not yet announced does, so only the ids are checked.
  for (std::uint64_t b : bobs) {
    EXPECT_FALSE(ann.s->camera_rx.decoders.contains(b)) << b;
    EXPECT_FALSE(ann.s->levels.contains(b)) << b;
  }
  ann.leave();
}

// The aiortc participant (tests/meet/aiortc_participant.py) with its
// signalling carried by the test: its SDP goes through a signalling client
// of its own, its reports say what it decoded.
class Aiortc {
 public:
  explicit Aiortc(const MeetServer& server) {
    auto started = start_signaling_client(server.base, "raum1", "pw", "Aio", "", false);
    EXPECT_TRUE(started);
    if (started) sig_ = std::move(*started);
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string script = (test::source_dir() / "tests/meet/aiortc_participant.py").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~Aiortc() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Aiortc(const Aiortc&) = delete;
  Aiortc& operator=(const Aiortc&) = delete;

  std::uint64_t me = 0;
  json report;
  std::map<std::string, std::uint64_t> publisher_of_mid;

  void step() {
    for (auto& [tag, text] : messages()) {
      if (tag == "OFFER") offer_ = text;
      if (tag == "ANSWER") send_raw_message(sig_, {{"t", "answer"}, {"sdp", text}});
      if (tag.starts_with("REPORT ")) report = json::parse(tag.substr(7), nullptr, false);
    }
    while (auto e = sig_.events->try_pop()) {
      if (auto* w = std::get_if<ev::Willkommen>(&*e); w && !me) me = w->ich;
      if (auto* t = std::get_if<ev::Spur>(&*e)) publisher_of_mid[t->mid] = t->peer;
      if (auto* d = std::get_if<ev::Sdp>(&*e)) {
        send_sdp(d->art == "answer" ? "ANSWER" : "OFFER", d->sdp);
        if (d->art == "answer")
          for (const char* mid : {"0", "1"})
            send_raw_message(sig_, {{"t", "publish"}, {"mid", mid}, {"screen", false}});
      }
    }
    if (me && offer_) {
      send_raw_message(sig_, {{"t", "offer"}, {"sdp", *offer_}});
      offer_.reset();
    }
    if (me && Clock::now() >= next_report_) {
      write_text("REPORT\n");
      next_report_ = Clock::now() + 300ms;
    }
  }
  // What it decoded of a publisher's lines of one kind (audio or video).
  json received(std::uint64_t from, const std::string& kind) const {
    if (!report.is_object()) return json::object();
    for (const auto& [mid, peer] : publisher_of_mid) {
      if (peer != from) continue;
      json line = report["frames"].value(mid, json::object());
      if (line.value("kind", "") == kind) return line;
    }
    return json::object();
  }

 private:
  void write_text(const std::string& s) {
    if (::write(to_, s.data(), s.size()) != ssize_t(s.size())) ADD_FAILURE() << "aiortc gone";
  }
  void send_sdp(const std::string& tag, const std::string& sdp) {
    std::string text = tag + "\n";
    for (char c : sdp)
      if (c != '\r') text += c;
    write_text(text + "END\n");
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    char buf[8192];
    ssize_t n;
    while ((n = read(from_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (sdp_tag_) {
        if (line == "END") {
          out.emplace_back(*sdp_tag_, sdp_);
          sdp_tag_.reset();
          sdp_.clear();
        } else {
          sdp_ += line + "\r\n";
        }
      } else if (line == "OFFER" || line == "ANSWER") {
        sdp_tag_ = line;
      } else {
        out.emplace_back(line, "");
      }
    }
    return out;
  }

  SignalingClient sig_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_, sdp_;
  std::optional<std::string> sdp_tag_, offer_;
  Clock::time_point next_report_ = Clock::now();
};

TEST_F(MeetingSessionTest, OursAndAnIndependentStackHearAndSeeEachOther) {
  MeetServer server;
  ASSERT_FALSE(server.base.empty());
  Member ann(server, "Ann");
  ASSERT_TRUE(ann.s);
  ann.tone = true;
  set_avatar(*ann.s, true);
  Aiortc aio(server);
  auto aio_step = [&] {
    aio.step();
    return false;
  };
  bool flowing = run_until({&ann}, [&] {
    aio_step();
    if (!aio.me || !ann.me()) return false;
    json heard = aio.received(ann.me(), "audio"), seen = aio.received(ann.me(), "video");
    return seen.value("frames", 0) >= 30 && heard.value("frames", 0) >= 100 &&
           heard.value("seconds", 0.0) >= 1.0 && ann.has_picture(ann.s->camera_rx, aio.me) &&
           playback_queued(*ann.s->audio->playback, aio.me) > 0;
  });
  ASSERT_TRUE(flowing) << "aiortc: " << aio.report.dump()
                       << "\nann has its picture: " << ann.has_picture(ann.s->camera_rx, aio.me)
                       << ", its audio: " << playback_queued(*ann.s->audio->playback, aio.me) << "; "
                       << ann.s->notice << "\n"
                       << server.child.output();
  // aiortc decoded our avatar at its size and brightness, and our tone at
  // its pitch.
  json seen = aio.received(ann.me(), "video"), heard = aio.received(ann.me(), "audio");
  EXPECT_EQ(seen["sizes"], json::parse("[[640,360]]"));
  ASSERT_TRUE(ann.s->preview);
  EXPECT_NEAR(seen.value("luma", 0.0) / 255, mean_luma(*ann.s->preview), 0.08) << seen.dump();
  EXPECT_GT(heard.value("peak", 0), 5000) << heard.dump();
  double pitch = heard.value("crossings", 0) / 2.0 / heard.value("seconds", 1.0);
  EXPECT_NEAR(pitch, 440, 25) << heard.dump();
  // Ours decoded aiortc's picture.
  EXPECT_GT(ann.s->camera_rx.frames[aio.me].width, 0u);
  ann.leave();
}

}  // namespace
}  // namespace ze
