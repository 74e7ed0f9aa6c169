#include "selftest/meetalles.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "meet/meet.h"
#include "meeting/meeting.h"
#include "meeting/meetswitch.h"
#include "selftest/testsources.h"

namespace ze {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t whole_seconds_since(Steady::time_point start) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start).count());
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The hand-over of control as the window's buttons do it: a participant
// asks the meeting's host once the host offers control, and the host allows
// every request.
struct HandOver {
  bool asked = false;
  bool received = false;
  std::size_t allowed = 0;
};

void ask_for_control(MeetingSession& s, const Zustand& z, HandOver& h, const LineSink& out) {
  if (h.asked || z.ich == 0 || z.gastgeber == 0 || z.gastgeber == z.ich) return;
  auto host =
      std::find_if(z.leute.begin(), z.leute.end(), [&](const Teilnehmer& t) { return t.id == z.gastgeber; });
  if (host == z.leute.end() || host->qxid.empty()) return;
  s.control_asked = true;
  send_raw_message(s.client, nlohmann::json{{"t", "control-request"}});
  add_system_line(s, "Du hast um die Steuerung gebeten");
  h.asked = true;
  out(fmt::format("ALLES STEUERUNG ANGEFRAGT bei {}", host->name));
}

void allow_requests(MeetingSession& s, HandOver& h, const LineSink& out) {
  auto requests = std::exchange(s.control_requests, {});
  for (const auto& [peer, name] : requests) {
    if (!has_digit(s.device_number)) {
      s.notice = "Keine Quorlantix-Nummer - Steuerung nicht freigebbar";
      send_control_answer(s.client, peer, false, "");
      continue;
    }
    send_control_answer(s.client, peer, true, s.device_number);
    if (std::find(s.control_granted.begin(), s.control_granted.end(), peer) == s.control_granted.end())
      s.control_granted.push_back(peer);
    add_system_line(s, fmt::format("{} darf jetzt steuern - die Sitzung selbst musst du hier im Programm "
                                   "trotzdem zulassen",
                                   participant_name(s.client, peer)));
    ++h.allowed;
    out(fmt::format("ALLES STEUERUNG ERLAUBT {}", name));
  }
}

void note_received_control(MeetingSession& s, HandOver& h, const LineSink& out) {
  if (h.received || !s.granted_control) return;
  h.received = true;
  out(fmt::format("ALLES STEUERUNG ERHALTEN von {} nummer={}",
                  participant_name(s.client, s.granted_control->peer), s.granted_control->number));
}

}  // namespace

int run_meetalles(const MeetTestArgs& args, const LineSink& out) {
  MeetingJoin join;
  join.server = meeting_server_url();
  join.room = args.room;
  join.password = args.password;
  join.name = args.name;
  join.device_number = args.extra.value_or(default_test_device_number());
  join.offer_control = false;
  join.room_key = find_room_key_arg(args.rest);
  auto joined = start_meeting_session(join);
  if (!joined) {
    out("ALLES FEHLER Beitritt: " + joined.error());
    return 1;
  }
  MeetingSession& s = **joined;
  out(fmt::format("ALLES E2E {}", s.e2e));
  out(fmt::format("ALLES START {}", s.notice));

  TestVerdict verdict;
  HandOver hand_over;
  bool camera_done = false, screen_done = false, control_done = false;
  bool was_connected = false, lost = false;
  // What was received is kept as last seen: a participant who leaves
  // before the end takes their pictures along.
  std::string camera_pictures, screen_pictures;
  std::uint64_t summarised_at = 0;
  const auto start = Steady::now();
  while (whole_seconds_since(start) < args.seconds) {
    meeting_tick(s);
    const std::uint64_t t = whole_seconds_since(start);
    const Zustand z = meeting_state_snapshot(s.client);
    was_connected = was_connected || z.verbunden;
    lost = lost || (was_connected && !z.verbunden);
    if (t >= 3 && !camera_done) {
      set_camera(s, true);
      out(fmt::format("ALLES KAMERA {} ({})", s.video_on, s.camera_note));
      if (!s.video_on) verdict.note("Kamera", s.camera_note);
      camera_done = true;
    }
    if (t >= 8 && !screen_done) {
      set_screen_share(s, true, false, 0);
      out(fmt::format("ALLES SCHIRM {} ({})", s.sharing, s.screen_note));
      if (!s.sharing) verdict.note("Schirm", s.screen_note);
      screen_done = true;
    }
    if (t >= 12 && !control_done) {
      allow_remote_control(s, true);
      out(fmt::format("ALLES STEUERUNG {}", s.control_offered));
      if (!s.control_offered) verdict.note("Steuerung", s.notice);
      control_done = true;
    }
    if (t != summarised_at) {
      summarised_at = t;
      if (auto now = peer_video_summary(s.camera_rx); !now.empty()) camera_pictures = std::move(now);
      if (auto now = peer_video_summary(s.screen_rx); !now.empty()) screen_pictures = std::move(now);
    }
    if (control_done && !s.ended && !lost) {
      ask_for_control(s, z, hand_over, out);
      allow_requests(s, hand_over, out);
      note_received_control(s, hand_over, out);
    }
    std::this_thread::sleep_for(20ms);
  }

  const Zustand z = meeting_state_snapshot(s.client);
  const RtcStats stats = rtc_stats_snapshot(*s.rtc.stats);
  out(fmt::format(
      "ALLES ERGEBNIS leute={} ton_gesendet={} ton_empfangen={} kamera_gesendet={} schirm_gesendet={} "
      "bild_empfangen={} codec={}",
      z.leute.size(), stats.audio_sent, stats.audio_received, s.video_frames_sent, s.screen_frames_sent,
      s.video_units_in, s.last_video_codec));
  if (auto now = peer_video_summary(s.camera_rx); !now.empty()) camera_pictures = std::move(now);
  if (auto now = peer_video_summary(s.screen_rx); !now.empty()) screen_pictures = std::move(now);
  out(fmt::format("ALLES BILDER kamera=[{}] schirm=[{}]", camera_pictures, screen_pictures));
  if (s.audio && s.audio->speaker_name == kToneMeterName) {
    const ToneReading tone = tone_meter_reading();
    out(fmt::format("ALLES TON hoehe={:.1f} Hz pegel={:.3f}", tone.pitch, tone.peak));
  }
  out(fmt::format(
      "ALLES ZUSTAND kamera={} schirm={} steuerung={} meldung={} kamera_meldung={} schirm_meldung={}",
      s.video_on, s.sharing, s.control_offered, s.notice, s.camera_note, s.screen_note));

  if (s.ended) verdict.note("Meeting", s.notice);
  if (lost || (args.seconds > 0 && !z.verbunden))
    verdict.note("Verbindung", s.notice.starts_with("Verbindung") ? s.notice : z.letzter_fehler);
  if (args.seconds > 0 && !stats.connected) verdict.note("Ton", "keine Medienverbindung zustande gekommen");
  leave_meeting(s);
  std::this_thread::sleep_for(600ms);
  return close_test("ALLES", verdict, out);
}

}  // namespace ze
