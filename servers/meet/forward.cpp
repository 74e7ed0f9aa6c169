#include "meet/forward.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "rtc/sdp.h"
#include "rtc/stun.h"

namespace ze::standin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kKeyframeSpacing = 500ms;  // per published line, however many receivers ask
constexpr auto kSpeakerCheck = 250ms;
constexpr auto kVoiceWindow = 1s;
// Payloads may be sealed, so loudness is judged by size: a voice codes to
// larger Opus packets than silence (about 130 bytes per 20 ms against 60 at
// the clients' rate; a seal adds some 40 to both). Voice is this many
// payload bytes within the window; where a sender marks each packet's level,
// only packets louder than -50 dBov count.
constexpr std::size_t kSpeechBytes = 6000;
constexpr int kVoiceLevel = 50;
constexpr char kUriAudioLevel[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string fmtp_value(const std::string& fmtp, std::string_view key) {
  auto at = fmtp.find(std::string(key) + "=");
  if (at == std::string::npos) return {};
  auto start = at + key.size() + 1;
  return fmtp.substr(start, fmtp.find(';', start) - start);
}

// How well a codec of the receiving line carries packets of the publisher's:
// 0 not at all, 1 same format, 2 same H.264 profile too.
int codec_fit(const rtc::SdpCodec& from, const rtc::SdpCodec& to) {
  if (!same_name(from.name, to.name) || from.clock != to.clock || same_name(to.name, "rtx")) return 0;
  if (!same_name(from.name, "H264")) return 2;
  auto mode = [](const rtc::SdpCodec& c) {
    auto m = fmtp_value(c.fmtp, "packetization-mode");
    return m.empty() ? std::string("0") : m;
  };
  if (mode(from) != mode(to)) return 0;
  auto profile = [](const rtc::SdpCodec& c) { return fmtp_value(c.fmtp, "profile-level-id").substr(0, 4); };
  return same_name(profile(from), profile(to)) ? 2 : 1;
}

const char* kind_text(rtc::MediaKind k) {
  return k == rtc::MediaKind::Audio ? "audio" : "video";
}

}  // namespace

Forwarder::Forwarder(rtc::Endpoint local) : local_(local) {}

Forwarder::Participant* Forwarder::find(std::uint64_t peer) {
  auto it = participants_.find(peer);
  return it == participants_.end() ? nullptr : &it->second;
}

void Forwarder::signal(std::uint64_t peer, const std::string& room, json message) {
  signals_.push_back({peer, room, std::move(message)});
}

Result<std::string> Forwarder::offer(std::uint64_t peer, const std::string& room, const std::string& sdp,
                                     rtc::Instant now) {
  now_ = std::max(now_, now);
  auto parsed = rtc::parse_sdp(sdp, rtc::SdpType::Offer);
  if (!parsed) return fail("Angebot unlesbar: " + parsed.error());
  Participant* p = find(peer);
  bool fresh = !p;
  if (fresh) {
    auto session = rtc::Session::create({.forward_rtp = true}, now_);
    if (!session) return fail(session.error());
    if (!session->add_local_candidate(local_)) return fail("Medienadresse unbrauchbar");
    p = &participants_.emplace(peer, Participant{.id = peer, .room = room, .session = std::move(*session)})
             .first->second;
  }
  if (p->pending) withdraw_offer(*p);
  auto answer = p->session.accept_offer(*parsed);
  if (!answer) {
    if (fresh) participants_.erase(peer);
    return fail("Angebot abgelehnt: " + answer.error());
  }
  if (fresh) {
    p->ufrag = answer->ufrag();
    p->pwd = answer->pwd();
    by_ufrag_[p->ufrag] = peer;
    // Our own checks to its candidates are answered from there.
    for (const auto& m : parsed->media)
      for (const auto& c : m.candidates)
        if (auto e = rtc::parse_endpoint(c.address, c.port)) by_address_[*e] = peer;
  }
  for (const auto& m : parsed->media)
    for (const auto& e : m.extensions)
      if (e.uri == kUriAudioLevel) p->audio_level_id = e.id;
  drain(*p);
  if (fresh)
    subscribe_to_room(*p);
  else
    renegotiate(*p);
  return rtc::write_sdp(*answer);
}

// The participant's offer crossed our re-offer. Ours gives way: the
// meeting clients make one offer and never withdraw it, and neither do
// many other peers, so a server that insisted would wait for an answer
// that never comes. What ours added is offered again once theirs is
// answered; what it ended is ended by the answer to theirs.
void Forwarder::withdraw_offer(Participant& p) {
  (void)p.session.rollback(*p.pending);
  p.pending.reset();
  std::vector<std::pair<std::uint64_t, std::string>> again{};
  for (const auto& mid : p.offered) {
    auto line = p.out.find(mid);
    if (line == p.out.end()) continue;
    again.emplace_back(line->second.publisher, line->second.publisher_mid);
    p.out.erase(line);
  }
  p.offered.clear();
  p.wanted.insert(p.wanted.begin(), again.begin(), again.end());
}

Status Forwarder::answer(std::uint64_t peer, const std::string& sdp) {
  Participant* p = find(peer);
  if (!p || !p->pending) return fail("kein offenes Angebot");
  auto parsed = rtc::parse_sdp(sdp, rtc::SdpType::Answer);
  if (!parsed) return fail("Antwort unlesbar: " + parsed.error());
  // An answer that does not fit leaves our offer open for the one that does
  // (a participant that withdrew a crossing offer may still answer ours).
  auto st = p->session.accept_answer(*p->pending, *parsed);
  if (!st) return fail("Antwort abgelehnt: " + st.error());
  p->pending.reset();
  p->offered.clear();
  // The negotiation may have moved payload types; a new receiver needs a key frame to start.
  for (auto& [mid, line] : p->out) {
    bool started = line.pt_map.empty();
    line.pt_map.clear();
    if (started && p->session.has_writer(mid)) on_keyframe_request(*p, mid);
  }
  drain(*p);
  renegotiate(*p);
  return {};
}

Status Forwarder::publish(std::uint64_t peer, const std::string& mid, bool screen) {
  Participant* p = find(peer);
  if (!p) return fail("kein Medienkanal");
  auto info = p->session.media(mid);
  bool receives =
      info && !info->codecs.empty() &&
      (info->direction == rtc::Direction::SendRecv || info->direction == rtc::Direction::RecvOnly);
  if (!receives) return fail(fmt::format("mid {} sendet nichts", mid));
  auto [it, added] = p->tracks.try_emplace(mid, Track{.kind = info->kind, .screen = screen});
  if (!added) {
    if (it->second.screen == screen) return {};
    it->second.screen = screen;
    for (auto& [id, q] : participants_)
      for (auto& [out_mid, line] : q.out)
        if (line.publisher == peer && line.publisher_mid == mid)
          signal(id, q.room,
                 {{"t", "track"},
                  {"mid", out_mid},
                  {"peer", peer},
                  {"kind", kind_text(info->kind)},
                  {"screen", screen}});
    return {};
  }
  for (auto& [id, q] : participants_) {
    if (id == peer || q.room != p->room) continue;
    q.wanted.emplace_back(peer, mid);
    renegotiate(q);
  }
  return {};
}

// A newcomer gets a line for everything already published in its room.
void Forwarder::subscribe_to_room(Participant& p) {
  for (auto& [id, q] : participants_)
    if (id != p.id && q.room == p.room)
      for (const auto& [mid, track] : q.tracks) p.wanted.emplace_back(id, mid);
  renegotiate(p);
}

// One re-offer at a time: changes made while one is open wait for its answer.
void Forwarder::renegotiate(Participant& p) {
  if (p.pending || (p.wanted.empty() && p.unwanted.empty())) return;
  auto change = p.session.sdp_api();
  for (const auto& [publisher, mid] : p.wanted) {
    Participant* from = find(publisher);
    if (!from) continue;
    auto track = from->tracks.find(mid);
    if (track == from->tracks.end()) continue;
    std::string ours = change.add_media(track->second.kind, rtc::Direction::SendOnly);
    p.out[ours] = OutLine{.publisher = publisher, .publisher_mid = mid};
    p.offered.push_back(ours);
    signal(p.id, p.room,
           {{"t", "track"},
            {"mid", ours},
            {"peer", publisher},
            {"kind", kind_text(track->second.kind)},
            {"screen", track->second.screen}});
  }
  for (const auto& mid : p.unwanted) {
    change.remove_media(mid);
    p.out.erase(mid);
  }
  p.wanted.clear();
  p.unwanted.clear();
  auto offer = change.apply();
  if (!offer) return;
  p.pending = std::move(offer->second);
  signal(p.id, p.room, {{"t", "offer"}, {"sdp", rtc::write_sdp(offer->first)}});
}

void Forwarder::leave(std::uint64_t peer) {
  Participant* p = find(peer);
  if (!p) return;
  drop(*p);
}

void Forwarder::drop(Participant& p) {
  std::uint64_t peer = p.id;
  std::string room = p.room;
  std::erase_if(by_address_, [&](const auto& e) { return e.second == peer; });
  by_ufrag_.erase(p.ufrag);
  participants_.erase(peer);
  for (auto& [id, q] : participants_) {
    if (q.room != room) continue;
    std::erase_if(q.wanted, [&](const auto& w) { return w.first == peer; });
    for (const auto& [mid, line] : q.out)
      if (line.publisher == peer) q.unwanted.push_back(mid);
    renegotiate(q);
  }
  if (auto s = speaker_.find(room); s != speaker_.end() && s->second == peer) {
    speaker_.erase(s);
    signal(0, room, {{"t", "speaker"}, {"peer", nullptr}});
  }
}

std::optional<SignalOut> Forwarder::poll_signal() {
  if (signals_.empty()) return std::nullopt;
  SignalOut s = std::move(signals_.front());
  signals_.pop_front();
  return s;
}

// ---- network side -------------------------------------------------------

void Forwarder::receive(rtc::Instant now, const rtc::Endpoint& source, rtc::ByteView data) {
  now_ = std::max(now_, now);
  std::uint64_t peer = 0;
  if (rtc::classify(data) == rtc::DatagramKind::Stun) {
    // A check names our user fragment; it moves the participant to the address it came from.
    auto m = rtc::parse_stun(data);
    auto user = m && m->type == rtc::stun::kBindingRequest ? m->username() : std::nullopt;
    if (user) {
      auto it = by_ufrag_.find(user->substr(0, user->find(':')));
      if (it != by_ufrag_.end() && rtc::stun_integrity_ok(data, participants_.at(it->second).pwd)) {
        peer = it->second;
        by_address_[source] = peer;
      }
    }
  }
  if (!peer) {
    auto it = by_address_.find(source);
    if (it == by_address_.end()) return;
    peer = it->second;
  }
  Participant& p = participants_.at(peer);
  (void)p.session.handle_receive(now_, source, local_, data);
  drain(p);
  if (!p.session.is_alive()) drop(p);
}

void Forwarder::timeout(rtc::Instant now) {
  now_ = std::max(now_, now);
  std::vector<std::uint64_t> dead;
  for (auto& [id, p] : participants_) {
    if (p.wake > now_) continue;
    p.session.handle_timeout(now_);
    drain(p);
    if (!p.session.is_alive()) dead.push_back(id);
  }
  for (auto id : dead)
    if (Participant* p = find(id)) drop(*p);
  std::set<std::string> rooms;
  for (const auto& [id, p] : participants_) rooms.insert(p.room);
  for (const auto& room : rooms) update_speaker(now_, room);
}

rtc::Instant Forwarder::next_timeout() const {
  rtc::Instant t = now_ + kSpeakerCheck;
  for (const auto& [id, p] : participants_) t = std::min(t, p.wake);
  return std::max(t, now_);
}

std::optional<rtc::Transmit> Forwarder::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  rtc::Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

void Forwarder::drain(Participant& p) {
  for (;;) {
    rtc::Output o = p.session.poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&o)) {
      out_.push_back(std::move(*t));
    } else if (auto* e = std::get_if<rtc::Event>(&o)) {
      if (auto* in = std::get_if<rtc::event::RtpIn>(e))
        on_rtp(p, *in);
      else if (auto* k = std::get_if<rtc::event::KeyframeRequest>(e))
        on_keyframe_request(p, k->mid);
    } else {
      p.wake = std::get<rtc::Instant>(o);
      return;
    }
  }
}

void Forwarder::on_rtp(Participant& from, rtc::event::RtpIn& in) {
  ++counters_.packets_in;
  auto track = from.tracks.find(in.mid);
  if (track == from.tracks.end()) return;  // not published (yet)
  if (tap_) tap_(from.id, in.mid, in.packet);
  if (track->second.kind == rtc::MediaKind::Audio) note_audio(from, in.packet);
  for (auto& [id, q] : participants_) {
    if (id == from.id || q.room != from.room) continue;
    for (auto& [mid, line] : q.out) {
      if (line.publisher != from.id || line.publisher_mid != in.mid) continue;
      auto pt = map_pt(from, in.mid, in.packet.pt, q, mid);
      if (!pt || !q.session.forward(mid, *pt, now_, in.packet)) continue;
      ++counters_.packets_forwarded;
      counters_.payload_bytes_forwarded += in.packet.payload.size();
      drain(q);
    }
  }
}

std::optional<std::uint8_t> Forwarder::map_pt(Participant& from, const std::string& from_mid, std::uint8_t pt,
                                              Participant& to, const std::string& to_mid) {
  auto& line = to.out[to_mid];
  if (auto it = line.pt_map.find(pt); it != line.pt_map.end())
    return it->second ? std::optional(it->second) : std::nullopt;
  auto theirs = from.session.media(from_mid);
  auto ours = to.session.media(to_mid);
  if (!theirs || !ours || ours->codecs.empty()) return std::nullopt;  // not negotiated yet
  auto codec = std::find_if(theirs->codecs.begin(), theirs->codecs.end(),
                            [&](const rtc::SdpCodec& c) { return c.pt == pt; });
  std::uint8_t best_pt = 0;
  int best = 0;
  for (const auto& c : ours->codecs)
    if (codec != theirs->codecs.end() && codec_fit(*codec, c) > best) {
      best = codec_fit(*codec, c);
      best_pt = c.pt;
    }
  // 0 is no dynamic payload type: it stands for "cannot be carried here".
  line.pt_map[pt] = best ? best_pt : 0;
  return best ? std::optional(best_pt) : std::nullopt;
}

void Forwarder::on_keyframe_request(Participant& p, const std::string& mid) {
  auto line = p.out.find(mid);
  if (line == p.out.end()) return;
  Participant* from = find(line->second.publisher);
  if (!from) return;
  auto track = from->tracks.find(line->second.publisher_mid);
  if (track == from->tracks.end() || track->second.kind != rtc::MediaKind::Video) return;
  auto& last = track->second.last_keyframe_request;
  if (last != rtc::Instant{} && now_ - last < kKeyframeSpacing) return;
  if (from->session.request_keyframe(line->second.publisher_mid)) last = now_;
  drain(*from);
}

void Forwarder::note_audio(Participant& p, const rtc::RtpPacket& packet) {
  if (p.audio_level_id)
    if (const auto* level = packet.extension(p.audio_level_id); level && !level->data.empty())
      if ((level->data[0] & 0x7f) > kVoiceLevel) return;
  p.voiced.emplace_back(now_, packet.payload.size());
}

// The participant with the most voice in the last second speaks; the one
// speaking keeps the floor until somebody has a quarter more.
void Forwarder::update_speaker(rtc::Instant now, const std::string& room) {
  auto& checked = speaker_checked_[room];
  if (now - checked < kSpeakerCheck) return;
  checked = now;
  std::uint64_t best = 0;
  std::size_t best_bytes = 0, current_bytes = 0;
  auto current = speaker_.find(room);
  for (auto& [id, p] : participants_) {
    if (p.room != room) continue;
    while (!p.voiced.empty() && now - p.voiced.front().first > kVoiceWindow) p.voiced.pop_front();
    std::size_t bytes = 0;
    for (const auto& v : p.voiced) bytes += v.second;
    if (bytes > best_bytes) {
      best = id;
      best_bytes = bytes;
    }
    if (current != speaker_.end() && current->second == id) current_bytes = bytes;
  }
  if (best_bytes < kSpeechBytes || (current != speaker_.end() && current->second == best)) return;
  if (current != speaker_.end() && best_bytes * 4 < current_bytes * 5) return;
  speaker_[room] = best;
  signal(0, room, {{"t", "speaker"}, {"peer", best}});
}

}  // namespace ze::standin
