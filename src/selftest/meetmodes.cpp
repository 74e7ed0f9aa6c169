#include "selftest/meetmodes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "host/capture.h"
#include "media/meetaudio.h"
#include "media/meetcam.h"
#include "media/meetrtc.h"
#include "media/meetschirm.h"
#include "media/meetvideo.h"
#include "meet/meet.h"
#include "meet/meetsig.h"
#include "selftest/meetalles.h"

namespace ze {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kFrameInterval = 66ms;
constexpr auto kTonePace = 20ms;

std::uint64_t whole_seconds_since(Steady::time_point start) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start).count());
}

template <class Q, class T>
void channel_send_quiet(const ChannelEnd<Q>& to, T item) {
  if (to) (void)to->push(std::move(item));
}

// What a signalling event says about the run: refusals, removals, the end
// of the meeting, server errors and a lost connection are failures.
void note_signal_failure(TestVerdict& verdict, const MeetingEvent& e) {
  constexpr std::string_view kStage = "Signalisierung";
  if (auto* a = std::get_if<ev::Abgewiesen>(&e)) verdict.note(std::string(kStage), "abgewiesen: " + a->text);
  if (auto* r = std::get_if<ev::Rausgeworfen>(&e))
    verdict.note(std::string(kStage), "rausgeworfen: " + r->text);
  if (auto* b = std::get_if<ev::Beendet>(&e))
    verdict.note(std::string(kStage), "Meeting beendet: " + b->text);
  if (auto* f = std::get_if<ev::Fehler>(&e))
    verdict.note(std::string(kStage), fmt::format("{}: {}", f->code, f->text));
  if (auto* g = std::get_if<ev::Getrennt>(&e))
    verdict.note(std::string(kStage), g->text.empty() ? "Verbindung beendet" : "Verbindung weg: " + g->text);
}

// ---- the WebRTC modes ---------------------------------------------------------

struct ModeStyle {
  MeetTest test;
  std::string_view tag;
  std::string_view rtc_stage;  // stage word of a media failure
  bool publish_camera = false;
  bool publish_screen = false;
  std::chrono::milliseconds pause{400};
};

struct WebRtcRun {
  WebRtcRun(const ModeStyle& s, const MeetTestArgs& a, const LineSink& o) : style(s), args(a), out(o) {}
  const ModeStyle& style;
  const MeetTestArgs& args;
  const LineSink& out;
  SignalingClient client;
  MeetRtc rtc;
  Steady::time_point start = Steady::now();
  bool offer_sent = false;
  TestVerdict verdict;
};

bool prints_other_events(MeetTest t) {
  return t == MeetTest::ton || t == MeetTest::mik || t == MeetTest::bild;
}

void publish_lines(WebRtcRun& r, const std::string& answer) {
  auto publish = [&](const std::string& mid, bool screen) {
    send_raw_message(r.client, json{{"t", "publish"}, {"mid", mid}, {"screen", screen}});
  };
  publish(r.rtc.audio_mid, false);
  if (r.style.publish_camera) publish(r.rtc.camera_mid, false);
  if (r.style.publish_screen) {
    publish(r.rtc.screen_mid, true);
    send_raw_message(r.client, json{{"t", "screen"}, {"on", true}});
  }
  switch (r.style.test) {
    case MeetTest::ton:
      r.out(fmt::format("EREIGNIS Antwort eingespielt ({} Zeichen)", answer.size()));
      break;
    case MeetTest::bild:
    case MeetTest::kamera:
    case MeetTest::empfang:
      r.out("EREIGNIS Antwort eingespielt");
      break;
    case MeetTest::schirm:
      r.out("EREIGNIS Antwort eingespielt, Bildschirm angemeldet");
      break;
    default:
      break;
  }
}

void on_signal_event(WebRtcRun& r, const MeetingEvent& e) {
  const MeetTest t = r.style.test;
  note_signal_failure(r.verdict, e);
  if (std::holds_alternative<ev::Willkommen>(e)) {
    if (r.offer_sent) return;
    send_raw_message(r.client, json{{"t", "offer"}, {"sdp", r.rtc.offer}});
    r.offer_sent = true;
    if (t == MeetTest::ton) r.out("EREIGNIS Angebot verschickt");
    return;
  }
  if (auto* w = std::get_if<ev::WarteDazu>(&e)) {
    send_lobby_action(r.client, "admit", w->peer);
    return;
  }
  if (auto* s = std::get_if<ev::Spur>(&e)) {
    register_track(*r.rtc.tracks, s->mid, s->peer, s->bildschirm);
    if (t == MeetTest::ton) r.out(fmt::format("EREIGNIS Spur {} gehoert zu {}", s->mid, s->peer));
    if (t == MeetTest::empfang)
      r.out(fmt::format("SPUR mid={} peer={} art={} bildschirm={}", s->mid, s->peer, s->art, s->bildschirm));
    return;
  }
  if (auto* sdp = std::get_if<ev::Sdp>(&e); sdp && (sdp->art == "offer" || sdp->art == "answer")) {
    if (sdp->art == "offer") {
      send_remote_offer(r.rtc, sdp->sdp);
      if (t == MeetTest::ton) r.out("EREIGNIS Server-Angebot bekommen");
    } else {
      send_remote_answer(r.rtc, sdp->sdp);
      publish_lines(r, sdp->sdp);
    }
    return;
  }
  if (prints_other_events(t)) {
    r.out("EREIGNIS " + to_text(e));
  } else if (t == MeetTest::schirm) {
    if (auto* a = std::get_if<ev::Abgewiesen>(&e)) r.out("EREIGNIS Abgewiesen: " + a->text);
    if (auto* f = std::get_if<ev::Fehler>(&e)) r.out(fmt::format("EREIGNIS Fehler {}: {}", f->code, f->text));
    if (auto* g = std::get_if<ev::Getrennt>(&e)) r.out("EREIGNIS Getrennt: " + g->text);
  } else if (t == MeetTest::empfang) {
    if (auto* g = std::get_if<ev::Getrennt>(&e)) r.out("EREIGNIS Getrennt: " + g->text);
  }
}

std::string mid_text(const TrackTable& tracks, std::uint64_t participant, bool screen) {
  std::lock_guard lock(tracks.mutex);
  for (const auto& [mid, label] : tracks.entries)
    if (label.participant == participant && label.screen == screen) return mid;
  return "?";
}

// The media events every mode handles alike; the mode's own handler sees
// each event afterwards.
void on_rtc_event(WebRtcRun& r, const RtcEvent& e) {
  const MeetTest t = r.style.test;
  const bool tone_lines = t == MeetTest::ton || t == MeetTest::mik;
  if (std::holds_alternative<rtcevent::Connected>(e)) {
    if (tone_lines || t == MeetTest::bild || t == MeetTest::kamera) r.out("EREIGNIS Ton verbunden");
    if (t == MeetTest::schirm) r.out("EREIGNIS RTC verbunden");
  } else if (auto* w = std::get_if<rtcevent::Warning>(&e)) {
    if (tone_lines) r.out("EREIGNIS Ton-Fehler " + w->text);
    if (t == MeetTest::schirm) r.out("EREIGNIS RTC-Fehler: " + w->text);
  } else if (auto* end = std::get_if<rtcevent::Ended>(&e)) {
    if (tone_lines) r.out("EREIGNIS Ton-Ende " + end->text);
    r.verdict.note(std::string(r.style.rtc_stage),
                   end->text.empty() ? std::string("Medienfaden beendet") : end->text);
  } else if (auto* v = std::get_if<rtcevent::Video>(&e); v && t == MeetTest::ton) {
    r.out(fmt::format("EREIGNIS {} von {} ({} Bytes, {}{})", v->screen ? "Bildschirm" : "Bild",
                      v->participant, v->unit.size(), mid_text(*r.rtc.tracks, v->participant, v->screen),
                      v->keyframe ? ", Schluesselbild" : ""));
  }
}

// Starts signalling and media; a failure prints the mode's FEHLER line.
bool start_webrtc(WebRtcRun& r) {
  auto client =
      start_signaling_client(meeting_server_url(), r.args.room, r.args.password, r.args.name, "", false);
  if (!client) {
    r.out(fmt::format("{} FEHLER Signalisierung: {}", r.style.tag, client.error()));
    return false;
  }
  r.client = std::move(*client);
  auto rtc = start_meeting_rtc(std::nullopt);
  if (!rtc) {
    r.out(fmt::format("{} FEHLER {}: {}", r.style.tag, r.style.rtc_stage, rtc.error()));
    return false;
  }
  r.rtc = std::move(*rtc);
  r.start = Steady::now();
  return true;
}

struct PassHooks {
  std::function<void()> before_rtc_events;  // --meetmik's microphone step
  std::function<void(const RtcEvent&)> on_rtc;
  std::function<void()> media_step;
  std::function<void()> after_answer_sent;
};

void run_passes(WebRtcRun& r, const PassHooks& hooks) {
  while (whole_seconds_since(r.start) < r.args.seconds) {
    while (auto e = r.client.events->try_pop()) on_signal_event(r, *e);
    if (auto answer = take_rtc_slot()) {
      send_raw_message(r.client, json{{"t", "answer"}, {"sdp", *answer}});
      if (hooks.after_answer_sent) hooks.after_answer_sent();
    }
    if (hooks.before_rtc_events) hooks.before_rtc_events();
    while (auto e = r.rtc.events->try_pop()) {
      on_rtc_event(r, *e);
      if (hooks.on_rtc) hooks.on_rtc(*e);
    }
    if (hooks.media_step) hooks.media_step();
    std::this_thread::sleep_for(5ms);
  }
}

// Media that never connected in a run that had time for it is a failure.
void check_connected(WebRtcRun& r, const RtcStats& stats) {
  if (!stats.connected && r.args.seconds > 0)
    r.verdict.note(std::string(r.style.rtc_stage), "keine Medienverbindung zustande gekommen");
}

int leave_and_close(WebRtcRun& r) {
  r.rtc.stop->store(true);
  send_leave(r.client);
  std::this_thread::sleep_for(r.style.pause);
  return close_test(r.style.tag, r.verdict, r.out);
}

// Camera or screen frames taken from a capture slot, measured and encoded.
struct SlotSender {
  MeetVideoEncoder encoder;
  LumaStats stats;
  std::uint64_t packets = 0;
  Steady::time_point next_frame;
  Steady::time_point key_timer;
};

void slot_media_step(WebRtcRun& r, SlotSender& s, std::optional<Nv12Frame> frame, bool screen) {
  if (!frame) return;
  add_luma_frame(s.stats, frame->data, frame->width, frame->height);
  if (screen && whole_seconds_since(s.key_timer) >= 4) {
    s.key_timer = Steady::now();
    s.encoder.vt.force_key_frame = true;
  }
  auto units = encode_nv12_frame(s.encoder, frame->data);
  if (!units) {
    r.out("KODIER-FEHLER " + units.error());
    return;
  }
  for (auto& u : *units) {
    ++s.packets;
    channel_send_quiet(screen ? r.rtc.screen_units : r.rtc.camera_units, std::move(u.data));
  }
}

// True when the frame instant has come (and moves it on).
bool frame_due(Steady::time_point& next) {
  if (Steady::now() < next) return false;
  next += kFrameInterval;
  return true;
}

std::string json_escaped_name(const std::string& name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

void TestVerdict::note(std::string stage_word, std::string why) {
  if (failed()) return;
  stage = std::move(stage_word);
  text = std::move(why);
}

int close_test(std::string_view tag, const TestVerdict& verdict, const LineSink& out) {
  if (verdict.failed()) {
    out(fmt::format("{} FEHLER {}: {}", tag, verdict.stage, verdict.text));
    return 1;
  }
  out(fmt::format("{} FERTIG", tag));
  return 0;
}

std::uint64_t default_test_seconds(MeetTest test) {
  static constexpr std::uint64_t kSeconds[] = {35, 25, 30, 25, 25, 25, 30, 20, 12};
  return kSeconds[static_cast<std::size_t>(test)];
}

MeetTestArgs meet_test_args(MeetTest test, const std::vector<std::string>& after) {
  auto at = [&](std::size_t i) -> std::optional<std::string> {
    return i < after.size() ? std::optional(after[i]) : std::nullopt;
  };
  MeetTestArgs a;
  a.room = at(0).value_or("");
  a.password = at(1).value_or("");
  a.name = at(2).value_or(test_client_name(test));
  a.seconds =
      at(3) ? parse_u64_text(*at(3)).value_or(default_test_seconds(test)) : default_test_seconds(test);
  a.extra = at(4);
  a.rest = after;
  return a;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += json_escaped_name(n);
  }
  return out + "]";
}

void add_luma_frame(LumaStats& stats, std::span<const std::uint8_t> nv12, std::uint32_t width,
                    std::uint32_t height) {
  const std::size_t plane = std::min<std::size_t>(std::size_t(width) * height, nv12.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plane; ++i) sum += nv12[i];
  stats.brightness_sum += plane ? double(sum) / double(plane) : 0.0;
  if (plane > 0 && plane == stats.previous.size()) {
    std::uint64_t motion = 0;
    for (std::size_t i = 0; i < plane; ++i)
      motion += std::uint64_t(std::abs(int(nv12[i]) - int(stats.previous[i])));
    stats.motion_sum += double(motion) / double(plane);
  }
  stats.previous.assign(nv12.begin(), nv12.begin() + std::ptrdiff_t(plane));
  ++stats.frames;
}

// ---- --meettest --------------------------------------------------------------

int run_meettest(const MeetTestArgs& args, const LineSink& out) {
  auto client = start_signaling_client(meeting_server_url(), args.room, args.password, args.name, "", false);
  if (!client) {
    out("MEETTEST FEHLER " + client.error());
    return 1;
  }
  TestVerdict verdict;
  const auto start = Steady::now();
  bool greeted = false;
  while (whole_seconds_since(start) < args.seconds) {
    while (auto e = client->events->try_pop()) {
      out("EREIGNIS " + to_text(*e));
      note_signal_failure(verdict, *e);
      if (auto* w = std::get_if<ev::WarteDazu>(&*e)) send_lobby_action(*client, "admit", w->peer);
      if (std::holds_alternative<ev::Dazu>(*e)) send_chat_message(*client, "Willkommen im nativen Meeting");
    }
    if (!greeted && meeting_state_snapshot(*client).ich != 0) {
      send_chat_message(*client, "Hallo aus dem nativen Client");
      send_raise_hand(*client, true);
      greeted = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  out("ZUSTAND " + to_text(meeting_state_snapshot(*client)));
  if (!greeted && args.seconds > 0) verdict.note("Signalisierung", "nicht im Meeting angekommen");
  send_leave(*client);
  std::this_thread::sleep_for(600ms);
  return close_test("MEETTEST", verdict, out);
}

// ---- --meetton ---------------------------------------------------------------

int run_meetton(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::ton, "TONTEST", "Ton", false, false, 500ms};
  const char* burst_env = std::getenv("QX_MEET_BURST");
  const std::uint64_t burst = burst_env ? parse_u64_text(burst_env).value_or(0) : 0;
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  out(fmt::format("ANGEBOT {} Zeichen, mid {}", r.rtc.offer.size(), r.rtc.audio_mid));
  float phase = 0;
  auto next_tone = r.start;
  bool burst_done = false;
  float level_max = 0;
  std::uint32_t queue_max = 0;
  PitchMeter heard;
  PassHooks hooks;
  hooks.after_answer_sent = [&] { out("EREIGNIS eigene Antwort verschickt"); };
  hooks.on_rtc = [&](const RtcEvent& e) {
    if (auto* a = std::get_if<rtcevent::Audio>(&e)) heard.add(a->samples);
  };
  hooks.media_step = [&] {
    if (!burst_done && whole_seconds_since(r.start) >= 4) {
      burst_done = true;
      if (burst > 0) {
        for (std::uint64_t i = 0; i < burst; ++i) channel_send_quiet(r.rtc.audio_frames, test_tone(phase));
        out(fmt::format("SCHWALL {} Rahmen auf einmal eingespeist ({} ms Ton)", burst, burst * 20));
      }
    }
    while (Steady::now() >= next_tone) {
      next_tone += kTonePace;
      channel_send_quiet(r.rtc.audio_frames, test_tone(phase));
    }
    const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
    if (!std::isnan(s.audio_peak)) level_max = std::max(level_max, s.audio_peak);
    queue_max = std::max(queue_max, s.audio_queue);
  };
  run_passes(r, hooks);
  const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
  out(fmt::format(
      "ZAHLEN verbunden={} gesendet={} empfangen={} bild_gesendet={} bild_empfangen={} bytes_raus={} "
      "bytes_rein={} pegel_max={:.3f} bandbreite={} ton_verworfen={} ton_stau={}",
      s.connected, s.audio_sent, s.audio_received, s.camera_sent, s.video_received, s.bytes_sent,
      s.bytes_received, level_max, s.bitrate_estimate, s.audio_dropped, s.audio_queue));
  out(fmt::format("STAU hoechstens {} Rahmen = {} ms Verzoegerung im Sendepuffer", queue_max,
                  queue_max * 20));
  out(fmt::format("TONHOEHE {:.1f} Hz aus {} empfangenen Proben", heard.pitch(), heard.samples()));
  check_connected(r, s);
  return leave_and_close(r);
}

// ---- --meetmik ---------------------------------------------------------------

int run_meetmik(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::mik, "MIKROTEST", "Ton", false, false, 400ms};
  const auto [inputs, outputs] = list_audio_devices();
  out("MIKROFONE " + quoted_list(inputs));
  out("LAUTSPRECHER " + quoted_list(outputs));
  auto audio = start_meeting_audio(std::nullopt, std::nullopt);
  if (!audio) {
    out("MIKROTEST FEHLER Geraete: " + audio.error());
    return 1;
  }
  out(fmt::format("EINGANG {} / AUSGANG {}", (*audio)->mic_name, (*audio)->speaker_name));
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  std::uint64_t mic_frames = 0;
  float mic_level = 0;
  PassHooks hooks;
  hooks.before_rtc_events = [&] {
    while (auto frame = (*audio)->frames->try_pop()) {
      int peak = 0;
      for (auto v : *frame) peak = std::max(peak, std::abs(int(v)));
      mic_level = std::max(mic_level, float(peak) / 32768.0f);
      ++mic_frames;
      channel_send_quiet(r.rtc.audio_frames, std::move(*frame));
    }
  };
  hooks.on_rtc = [&](const RtcEvent& e) {
    if (auto* a = std::get_if<rtcevent::Audio>(&e))
      playback_append(*(*audio)->playback, a->participant, a->samples);
  };
  run_passes(r, hooks);
  const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
  out(fmt::format(
      "ZAHLEN verbunden={} gesendet={} empfangen={} mikro_rahmen={} mikro_pegel={:.3f} pegel_rein={:.3f}",
      s.connected, s.audio_sent, s.audio_received, mic_frames, mic_level, s.audio_peak));
  check_connected(r, s);
  return leave_and_close(r);
}

// ---- --meetbild --------------------------------------------------------------

int run_meetbild(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::bild, "BILDTEST", "Ton", true, false, 400ms};
  auto encoder = new_meeting_encoder(640, 360, 15, 1'500'000);
  if (!encoder) {
    out("BILDTEST FEHLER Kodierer: " + encoder.error());
    return 1;
  }
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  TestPattern pattern{640, 360, 0};
  auto next = r.start;
  std::uint64_t packets = 0;
  PassHooks hooks;
  hooks.media_step = [&] {
    while (frame_due(next)) {
      auto units = encode_rgb_frame(*encoder, test_pattern_frame(pattern));
      if (!units) {
        out("KODIER-FEHLER " + units.error());
        continue;
      }
      for (auto& u : *units) {
        ++packets;
        channel_send_quiet(r.rtc.camera_units, std::move(u.data));
      }
    }
  };
  run_passes(r, hooks);
  const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
  out(fmt::format(
      "ZAHLEN verbunden={} bilder_kodiert={} pakete={} bild_gesendet={} bild_empfangen={} bytes_raus={}",
      s.connected, encoder->frames, packets, s.camera_sent, s.video_received, s.bytes_sent));
  check_connected(r, s);
  return leave_and_close(r);
}

// ---- --meetkamera ------------------------------------------------------------

int run_meetkamera(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::kamera, "KAMERATEST", "Ton", true, false, 400ms};
  const auto cameras = list_cameras();
  for (std::size_t i = 0; i < cameras.size(); ++i) out(fmt::format("KAMERA {} name={}", i, cameras[i].first));
  std::optional<std::string> choice;
  if (args.extra && !args.extra->empty()) choice = args.extra;
  auto camera = start_camera_thread(choice);
  if (!camera) {
    out("KAMERATEST FEHLER Kamera: " + camera.error());
    return 1;
  }
  // info is "NAME (WxH -> 640x360)".
  const std::string name = camera->info.substr(0, camera->info.rfind(" ("));
  out(fmt::format("KAMERA OFFEN name={} {}x{}", name, camera->width, camera->height));
  auto encoder = new_meeting_encoder(camera->width, camera->height, 15, 1'500'000);
  if (!encoder) {
    out("KAMERATEST FEHLER Kodierer: " + encoder.error());
    return 1;
  }
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  SlotSender sender{std::move(*encoder), {}, 0, r.start, r.start};
  PassHooks hooks;
  hooks.media_step = [&] {
    if (frame_due(sender.next_frame)) slot_media_step(r, sender, camera->take_frame(), false);
  };
  run_passes(r, hooks);
  const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
  const std::string error = camera->status();
  out(fmt::format(
      "ZAHLEN kamera={} aufgenommen={} verwendet={} kodiert={} pakete={} bild_gesendet={} "
      "bild_empfangen={} bytes_raus={} helligkeit={:.1f} bewegung={:.2f} fehler={}",
      name, camera->frames(), sender.stats.frames, sender.encoder.frames, sender.packets, s.camera_sent,
      s.video_received, s.bytes_sent, sender.stats.brightness(), sender.stats.motion(), error));
  if (sender.stats.frames == 0 && args.seconds > 0)
    r.verdict.note("Kamera", error.empty() ? std::string("keine Bilder") : error);
  check_connected(r, s);
  camera->stop();
  return leave_and_close(r);
}

// ---- --meetschirm ------------------------------------------------------------

int run_meetschirm(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::schirm, "SCHIRMTEST", "RTC", true, true, 400ms};
  const auto displays = list_display_entries();
  for (std::size_t i = 0; i < displays.size(); ++i)
    out(fmt::format("SCHIRM {} name={} {}x{} primaer={}", i, displays[i].name, displays[i].width,
                    displays[i].height, displays[i].is_main));
  const std::uint64_t index = args.extra ? parse_u64_text(*args.extra).value_or(0) : 0;
  auto screen = start_screen_thread({0, index});
  if (!screen) {
    out("SCHIRMTEST FEHLER Aufnahme: " + screen.error());
    return 1;
  }
  out(fmt::format("SCHIRM OFFEN {} {}x{}", screen->name, screen->width, screen->height));
  auto encoder = new_meeting_encoder(screen->width, screen->height, 15, 3'500'000);
  if (!encoder) {
    out("SCHIRMTEST FEHLER Kodierer: " + encoder.error());
    return 1;
  }
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  SlotSender sender{std::move(*encoder), {}, 0, r.start, r.start};
  PassHooks hooks;
  hooks.media_step = [&] {
    if (frame_due(sender.next_frame)) slot_media_step(r, sender, screen->take_frame(), true);
  };
  run_passes(r, hooks);
  const RtcStats s = rtc_stats_snapshot(*r.rtc.stats);
  const std::string error = screen->status();
  out(fmt::format(
      "ZAHLEN schirm={} groesse={}x{} aufgenommen={} verwendet={} kodiert={} pakete={} "
      "schirm_gesendet={} bild_empfangen={} bytes_raus={} helligkeit={:.1f} bewegung={:.2f} fehler={}",
      screen->name, screen->width, screen->height, screen->frames(), sender.stats.frames,
      sender.encoder.frames, sender.packets, s.screen_sent, s.video_received, s.bytes_sent,
      sender.stats.brightness(), sender.stats.motion(), error));
  if (sender.stats.frames == 0 && args.seconds > 0)
    r.verdict.note("Aufnahme", error.empty() ? std::string("keine Bilder") : error);
  check_connected(r, s);
  screen->stop();
  send_raw_message(r.client, json{{"t", "screen"}, {"on", false}});
  std::this_thread::sleep_for(200ms);
  return leave_and_close(r);
}

// ---- --meetempfang -----------------------------------------------------------

int run_meetempfang(const MeetTestArgs& args, const LineSink& out) {
  static const ModeStyle style{MeetTest::empfang, "EMPFANGSTEST", "RTC", true, false, 300ms};
  WebRtcRun r(style, args, out);
  if (!start_webrtc(r)) return 1;
  VideoReceiver camera_rx = new_video_receiver(), screen_rx = new_video_receiver();
  std::uint64_t camera_units = 0, screen_units = 0;
  PassHooks hooks;
  hooks.on_rtc = [&](const RtcEvent& e) {
    auto* v = std::get_if<rtcevent::Video>(&e);
    if (!v) return;
    ++(v->screen ? screen_units : camera_units);
    decode_peer_frame(v->screen ? screen_rx : camera_rx, v->participant, v->unit);
  };
  run_passes(r, hooks);
  const std::string error = !screen_rx.last_error.empty() ? screen_rx.last_error : camera_rx.last_error;
  out(fmt::format(
      "ZAHLEN kamera_rahmen={} kamera_bilder={} [{}] schirm_rahmen={} schirm_bilder={} [{}] fehler={}",
      camera_units, camera_rx.total, peer_video_summary(camera_rx), screen_units, screen_rx.total,
      peer_video_summary(screen_rx), error));
  if (!error.empty()) r.verdict.note("Dekodieren", error);
  check_connected(r, rtc_stats_snapshot(*r.rtc.stats));
  return leave_and_close(r);
}

// ---- --meetsteuer ------------------------------------------------------------

int run_meetsteuer(const MeetTestArgs& args, const LineSink& out) {
  auto client = start_signaling_client(meeting_server_url(), args.room, args.password, args.name, "", false);
  if (!client) {
    out("STEUERTEST FEHLER Signalisierung: " + client.error());
    return 1;
  }
  const std::string number = args.extra.value_or(default_test_device_number());
  const std::uint64_t withdraw_at = std::max<std::uint64_t>(args.seconds >= 8 ? args.seconds - 8 : 0, 9);
  TestVerdict verdict;
  std::uint32_t offers_seen = 0;
  bool offered = false, withdrawn = false;
  const auto start = Steady::now();
  while (whole_seconds_since(start) < args.seconds) {
    while (auto e = client->events->try_pop()) {
      note_signal_failure(verdict, *e);
      if (auto* d = std::get_if<ev::Dazu>(&*e)) out("STEUERTEST DAZU " + d->teilnehmer.name);
      if (auto* f = std::get_if<ev::Fernsteuerung>(&*e)) {
        ++offers_seen;
        out(fmt::format("STEUERTEST ANGEBOT peer={} qxid={}", f->peer, f->qxid.empty() ? "-" : f->qxid));
      }
      if (auto* w = std::get_if<ev::WarteDazu>(&*e)) send_lobby_action(*client, "admit", w->peer);
    }
    if (!offered && meeting_state_snapshot(*client).ich != 0 && whole_seconds_since(start) >= 3) {
      send_remote_permission(*client, true, number);
      out("STEUERTEST FREIGEGEBEN " + number);
      offered = true;
    }
    if (offered && !withdrawn && whole_seconds_since(start) >= withdraw_at) {
      send_remote_permission(*client, false, "");
      out("STEUERTEST ZURUECKGENOMMEN");
      withdrawn = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  const Zustand z = meeting_state_snapshot(*client);
  for (const auto& t : z.leute)
    if (!t.qxid.empty()) out(fmt::format("STEUERTEST STEUERBAR {} {}", t.name, t.qxid));
  out(fmt::format("STEUERTEST ZUSTAND ich={} leute={} angebote={}", z.ich, z.leute.size(), offers_seen));
  if (z.ich == 0 && args.seconds > 0) verdict.note("Signalisierung", "nicht im Meeting angekommen");
  if (!withdrawn) {
    send_remote_permission(*client, false, "");
    std::this_thread::sleep_for(800ms);
  }
  send_leave(*client);
  std::this_thread::sleep_for(500ms);
  return close_test("STEUERTEST", verdict, out);
}

int run_meet_test(MeetTest test, const MeetTestArgs& args, const LineSink& out) {
  switch (test) {
    case MeetTest::test:
      return run_meettest(args, out);
    case MeetTest::ton:
      return run_meetton(args, out);
    case MeetTest::mik:
      return run_meetmik(args, out);
    case MeetTest::bild:
      return run_meetbild(args, out);
    case MeetTest::kamera:
      return run_meetkamera(args, out);
    case MeetTest::schirm:
      return run_meetschirm(args, out);
    case MeetTest::empfang:
      return run_meetempfang(args, out);
    case MeetTest::steuer:
      return run_meetsteuer(args, out);
    case MeetTest::alles:
      break;
  }
  return run_meetalles(args, out);
}

}  // namespace ze
