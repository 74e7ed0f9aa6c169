#include "meeting/meeting.h"

#include <fmt/format.h>

#include <algorithm>

#include "media/meete2e.h"

namespace ze {

namespace {

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void open_session_audio(MeetingSession& s) {
  auto opened = s.open_audio(s.mic_name, s.speaker_name);
  if (opened && *opened) {
    s.audio = std::move(*opened);
    s.notice = fmt::format("Mikrofon: {} / Lautsprecher: {}", s.audio->mic_name, s.audio->speaker_name);
  } else {
    s.audio.reset();
    s.notice = fmt::format("Kein Ton-Geraet: {}", opened ? std::string("kein Geraet") : opened.error());
  }
}

}  // namespace

MeetingSession::~MeetingSession() {
  if (rtc.stop) rtc.stop->store(true);
  if (camera) camera->stop();
  if (screen) screen->stop();
}

SteadyTime session_now(const MeetingSession& session) {
  return session.clock ? session.clock->now() : steady_clock().now();
}

Result<std::unique_ptr<MeetingSession>> start_meeting_session(const MeetingJoin& join,
                                                              SessionOptions options) {
  std::optional<MeetingKeys> keys;
  if (join.room_key) keys = room_key_from_text(*join.room_key);
  bool e2e = keys.has_value();

  std::string offered_number = join.offer_control ? join.device_number : std::string();
  auto client = start_signaling_client(join.server, join.room, join.password, join.name, offered_number, e2e,
                                       options.signaling);
  if (!client) return fail(client.error());

  auto s = std::make_unique<MeetingSession>();
  s->client = std::move(*client);
  s->answers = std::make_shared<RtcAnswerList>();
  RtcOptions rtc_options = options.rtc;
  rtc_options.answers = s->answers;
  if (!rtc_options.clock) rtc_options.clock = options.clock;
  auto rtc = start_meeting_rtc(std::move(keys), rtc_options);
  if (!rtc) return fail(rtc.error());  // the session, with the client, goes
  s->rtc = std::move(*rtc);

  s->clock = options.clock;
  s->camera_options = std::move(options.camera);
  s->screen_options = std::move(options.screen);
  s->audio_report = options.audio_report ? std::move(options.audio_report) : report_to_stderr;
  s->open_audio = std::move(options.open_audio);
  if (!s->open_audio)
    s->open_audio = [report = s->audio_report](const std::optional<std::string>& mic,
                                               const std::optional<std::string>& speaker) {
      return start_meeting_audio(mic, speaker, report);
    };
  s->mic_name = join.mic_name;
  s->speaker_name = join.speaker_name;
  open_session_audio(*s);

  s->room = join.room;
  s->device_number = join.device_number;
  s->e2e = e2e;
  s->camera_rx = new_video_receiver();
  s->screen_rx = new_video_receiver();
  SteadyTime now = session_now(*s);
  s->rate_check_at = s->video_due = s->screen_due = s->region_check_at = s->screen_key_at =
      s->rate_figures_at = s->region_request_at = now;
  s->control_offered = join.offer_control && has_ascii_digit(join.device_number);
  s->log = {fmt::format("Raum {} - Beitritt laeuft", join.room)};
  return s;
}

void leave_meeting(MeetingSession& session) {
  if (session.camera) session.camera->stop();
  if (session.screen) {
    session.screen->stop();
    send_raw_message(session.client, {{"t", "screen"}, {"on", false}});
  }
  send_leave(session.client);
  if (session.rtc.stop) session.rtc.stop->store(true);
}

std::string participant_name(const SignalingClient& client, std::uint64_t id) {
  if (!client.state) return fmt::format("#{}", id);
  Zustand z = meeting_state_snapshot(client);
  if (id == z.ich) return "Du";
  for (const auto& t : z.leute)
    if (t.id == id) return t.name;
  return fmt::format("#{}", id);
}

void add_chat_line(MeetingSession& session, ChatLine line) {
  session.chat.push_back(std::move(line));
  ++session.chat_total;
  auto& chat = session.chat;
  std::size_t drop = chat.size() > kMaxChatLines ? chat.size() - kMaxChatLines : 0;
  std::size_t bytes = 0;
  for (std::size_t i = drop; i < chat.size(); ++i) bytes += chat[i].text.size();
  // The newest line stays whatever its size.
  while (drop + 1 < chat.size() && bytes > kMaxChatBytes) bytes -= chat[drop++].text.size();
  session.chat.erase(session.chat.begin(), session.chat.begin() + static_cast<std::ptrdiff_t>(drop));
}

void add_system_line(MeetingSession& session, std::string text) {
  add_chat_line(session, ChatLine{0, std::move(text)});
}

void add_log_line(MeetingSession& session, std::string text) {
  session.log.push_back(std::move(text));
  if (session.log.size() > kMaxLogLines)
    session.log.erase(session.log.begin(),
                      session.log.begin() + static_cast<std::ptrdiff_t>(session.log.size() - kMaxLogLines));
}

void meeting_tick(MeetingSession& session) {
  meeting_signalling_phase(session);
  meeting_media_phase(session);
}

}  // namespace ze
