// The signalling phase of the meeting step: every event the signalling
// client queued since the last frame becomes a change of the session, a chat
// or notice line, a media action or an outgoing message; then at most one
// answer of the media thread to a re-offer goes to the server.

#include <fmt/format.h>

#include <algorithm>

#include "meeting/meeting.h"
#include "picture/h264mac.h"

namespace ze {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ids come from the server: a table takes a new one only while it has room.
template <class Table>
bool room_for(const Table& table, std::uint64_t id) {
  return table.size() < kMaxPeerEntries || table.count(id) > 0;
}

// Mids of other participants' lines kept at most (three per participant).
constexpr std::size_t kMaxTracks = 3 * kMaxPeerEntries;

void remember_names(MeetingSession& s) {
  if (!s.client.state) return;
  Zustand z = meeting_state_snapshot(s.client);
  for (const auto& t : z.leute)
    if (room_for(s.known_names, t.id)) s.known_names[t.id] = t.name;
}

std::string departed_name(MeetingSession& s, std::uint64_t id) {
  auto it = s.known_names.find(id);
  std::string name = it != s.known_names.end() ? it->second : fmt::format("#{}", id);
  if (it != s.known_names.end()) s.known_names.erase(it);
  return name;
}

void publish_lines(MeetingSession& s) {
  for (auto [mid, screen] :
       {std::pair{s.rtc.audio_mid, false}, {s.rtc.camera_mid, false}, {s.rtc.screen_mid, true}})
    send_raw_message(s.client, {{"t", "publish"}, {"mid", mid}, {"screen", screen}});
}

void forget_tracks_of(MeetingSession& s, std::uint64_t id) {
  if (!s.rtc.tracks) return;
  std::lock_guard lock(s.rtc.tracks->mutex);
  std::erase_if(s.rtc.tracks->entries, [id](const auto& e) { return e.second.participant == id; });
}

void on_departure(MeetingSession& s, std::uint64_t id) {
  s.departed.push_back(id);
  if (s.departed.size() > kMaxPeerEntries) s.departed.pop_front();
  forget_tracks_of(s, id);
  remove_vt_decoder(s.camera_rx, id);
  remove_vt_decoder(s.screen_rx, id);
  std::erase_if(s.control_requests, [id](const auto& r) { return r.first == id; });
  std::erase(s.control_granted, id);
  if (s.granted_control && s.granted_control->peer == id) s.granted_control.reset();
  // Whatever else was kept about the participant goes with them: a typing
  // mark would otherwise stay on screen for good.
  s.typing.erase(id);
  s.pointers.erase(id);
  s.levels.erase(id);
  s.region_wishes.erase(id);
  s.shared_regions.erase(id);
  s.region_known.erase(id);
  if (s.speaker == id) s.speaker.reset();
  if (s.audio) playback_remove(*s.audio->playback, id);
  add_system_line(s, fmt::format("{} ist gegangen", departed_name(s, id)));
}

void on_control_answer(MeetingSession& s, const ev::SteuerungBeantwortet& e) {
  s.control_asked = false;
  std::string name = participant_name(s.client, e.von);
  if (!e.gewaehrt) {
    s.granted_control.reset();
    add_system_line(s, fmt::format("{} hat die Steuerung abgelehnt", name));
  } else if (has_ascii_digit(e.qxid)) {
    s.granted_control = GrantedControl{e.von, e.qxid};
    add_system_line(s, fmt::format("{} erlaubt dir die Steuerung", name));
  } else {
    s.notice = fmt::format("{} hat zugesagt, hat aber keine Quorlantix-Nummer", name);
  }
}

void on_sdp(MeetingSession& s, const ev::Sdp& e) {
  if (e.art != "answer") {
    send_remote_offer(s.rtc, e.sdp);
    return;
  }
  send_remote_answer(s.rtc, e.sdp);
  publish_lines(s);
  s.published = true;
  s.client.commands.push(cmd::Mute{"video", !s.video_on});
}

void on_forced_mute(MeetingSession& s, const ev::ZwangStumm& e) {
  if (e.art != "audio") return;
  s.mic_muted = true;
  if (s.audio) s.audio->state->muted.store(true);
  if (s.rtc.mic_muted) s.rtc.mic_muted->store(true);
  add_system_line(s, "Der Gastgeber hat dich stummgeschaltet");
}

void on_track(MeetingSession& s, const ev::Spur& e) {
  if (!s.rtc.tracks) return;
  {
    std::lock_guard lock(s.rtc.tracks->mutex);
    auto& entries = s.rtc.tracks->entries;
    if (entries.size() >= kMaxTracks && entries.find(e.mid) == entries.end()) return;
  }
  register_track(*s.rtc.tracks, e.mid, e.peer, e.bildschirm);
}

void on_end(MeetingSession& s, const std::string& text) {
  s.notice = text;
  s.ended = true;
}

}  // namespace

void handle_meeting_event(MeetingSession& s, const MeetingEvent& event) {
  std::visit(Overload{
                 [&](const ev::Willkommen&) {
                   if (s.offer_sent) return;
                   s.offer_sent = true;
                   send_raw_message(s.client, {{"t", "offer"}, {"sdp", s.rtc.offer}});
                 },
                 [&](const ev::Dazu& e) {
                   std::erase(s.departed, e.teilnehmer.id);
                   if (room_for(s.known_names, e.teilnehmer.id))
                     s.known_names[e.teilnehmer.id] = e.teilnehmer.name;
                   add_system_line(s, fmt::format("{} ist dazugekommen", e.teilnehmer.name));
                 },
                 [&](const ev::Weg& e) { on_departure(s, e.peer); },
                 [&](const ev::Chat& e) {
                   add_chat_line(s, ChatLine{e.von, e.text});
                 },
                 [&](const ev::Tippt& e) {
                   if (!e.an)
                     s.typing.erase(e.peer);
                   else if (room_for(s.typing, e.peer))
                     s.typing.insert(e.peer);
                 },
                 [&](const ev::ZwangStumm& e) { on_forced_mute(s, e); },
                 [&](const ev::Sprecher& e) { s.speaker = e.peer; },
                 [&](const ev::Fernsteuerung& e) {
                   if (e.qxid.empty() || e.peer == meeting_state_snapshot(s.client).ich) return;
                   add_system_line(s, fmt::format("{} erlaubt Fernsteuerung ({})",
                                                  participant_name(s.client, e.peer), e.qxid));
                 },
                 [&](const ev::SteuerungAngefragt& e) {
                   bool known = std::any_of(s.control_requests.begin(), s.control_requests.end(),
                                            [&](const auto& r) { return r.first == e.peer; });
                   if (!known && s.control_requests.size() < kMaxPeerEntries)
                     s.control_requests.emplace_back(e.peer, e.name);
                   add_system_line(s, fmt::format("{} bittet um die Steuerung", e.name));
                 },
                 [&](const ev::SteuerungBeantwortet& e) { on_control_answer(s, e); },
                 [&](const ev::SteuerungZurueck&) {
                   if (!s.granted_control) return;
                   s.granted_control.reset();
                   add_system_line(s, "Die Steuerungsfreigabe wurde zurueckgenommen");
                 },
                 [&](const ev::Zeiger& e) {
                   if (room_for(s.pointers, e.peer)) s.pointers[e.peer] = {e.x, e.y};
                 },
                 [&](const ev::Bereichswunsch& e) {
                   if (room_for(s.region_wishes, e.peer))
                     s.region_wishes[e.peer] = RegionWish{CropRect{e.x, e.y, e.w, e.h}, session_now(s)};
                 },
                 [&](const ev::Bereich& e) {
                   if (!room_for(s.shared_regions, e.peer)) return;
                   s.region_known.insert(e.peer);
                   s.shared_regions[e.peer] = CropRect{e.x, e.y, e.w, e.h};
                 },
                 [&](const ev::Abgewiesen& e) { on_end(s, e.text); },
                 [&](const ev::Rausgeworfen& e) { on_end(s, e.text); },
                 [&](const ev::Beendet& e) { on_end(s, e.text); },
                 [&](const ev::Spur& e) { on_track(s, e); },
                 [&](const ev::Sdp& e) { on_sdp(s, e); },
                 [&](const ev::Fehler& e) { s.notice = fmt::format("{}: {}", e.code, e.text); },
                 [&](const ev::Getrennt& e) {
                   if (s.ended) return;
                   s.notice = e.text.empty() ? std::string("Verbindung beendet")
                                             : fmt::format("Verbindung weg: {}", e.text);
                 },
                 // Hands, mutes, the host and the waiting room live in the shared
                 // state the client keeps.
                 [](const auto&) {},
             },
             event);
}

void meeting_signalling_phase(MeetingSession& s) {
  remember_names(s);
  if (s.client.events) {
    std::vector<MeetingEvent> pending;
    while (auto e = s.client.events->try_pop()) pending.push_back(std::move(*e));
    for (const auto& e : pending) handle_meeting_event(s, e);
  }
  if (!s.answers) return;
  if (auto answer = take_rtc_slot(*s.answers))
    send_raw_message(s.client, {{"t", "answer"}, {"sdp", *answer}});
}

}  // namespace ze
