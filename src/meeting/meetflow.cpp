// The media phase of the meeting step: microphone frames to the media
// thread, the media thread's events to the playback queues and decoders,
// bit rates after the bandwidth estimate, the outgoing camera or avatar
// video and screen video with their previews, the red frame and the crop of
// a shared monitor, levels and figures. Nothing here waits: every source is
// drained or polled and work that is not due is skipped.

#include "meeting/meetflow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/capture.h"
#include "meeting/meeting.h"
#include "picture/h264.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCameraMin = 150'000, kCameraMax = 1'200'000;
constexpr std::uint32_t kScreenMin = 300'000, kScreenMax = 3'000'000;
constexpr auto kRateCheck = 3s;
constexpr auto kScreenKeyEvery = 4s;
constexpr auto kWishLifetime = 8s;
// How often the monitor list is read for the red frame (an X round trip).
constexpr auto kDisplayCheck = 1s;

bool whole_seconds_passed(SteadyTime since, SteadyTime now, std::chrono::seconds n) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= n;
}

std::uint32_t clamp_rate(std::uint64_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, lo, hi));
}

bool is_whole(const CropRect& c) {
  return c.x == 0 && c.y == 0 && c.w == 1 && c.h == 1;
}

bool finite_rect(const CropRect& c) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.w) && std::isfinite(c.h);
}

// ---- 1. microphone

void forward_microphone(MeetingSession& s) {
  if (!s.audio) return;
  while (auto frame = s.audio->frames->try_pop()) {
    s.mic_level = 0.7f * s.mic_level + 0.3f * peak_level(*frame);
    if (s.rtc.audio_frames) s.rtc.audio_frames->push(std::move(*frame));
  }
}

// ---- 2. events of the media thread

void take_audio(MeetingSession& s, rtcevent::Audio& a) {
  if (!receives_from(s, a.participant)) return;
  float peak = peak_level(a.samples);
  auto it = s.levels.find(a.participant);
  if (it != s.levels.end())
    it->second = std::max(it->second, peak);
  else if (s.levels.size() < kMaxPeerEntries)
    s.levels.emplace(a.participant, peak);
  if (s.audio) playback_append(*s.audio->playback, a.participant, a.samples);
}

void take_video(MeetingSession& s, const rtcevent::Video& v) {
  s.last_video_codec = v.codec;
  ++s.video_units_in;
  VideoReceiver& rx = v.screen ? s.screen_rx : s.camera_rx;
  if (!receives_from(s, v.participant)) return;
  if (rx.decoders.size() >= kMaxPeerDecoders && !rx.decoders.contains(v.participant)) return;
  decode_peer_frame(rx, v.participant, v.unit);
}

void take_rtc_events(MeetingSession& s) {
  if (!s.rtc.events) return;
  while (auto e = s.rtc.events->try_pop()) {
    if (std::holds_alternative<rtcevent::Connected>(*e)) {
      s.notice = "Ton verbunden";
    } else if (auto* a = std::get_if<rtcevent::Audio>(&*e)) {
      take_audio(s, *a);
    } else if (auto* v = std::get_if<rtcevent::Video>(&*e)) {
      take_video(s, *v);
    } else if (auto* w = std::get_if<rtcevent::Warning>(&*e)) {
      s.notice = w->text;
    } else if (auto* end = std::get_if<rtcevent::Ended>(&*e); end && !end->text.empty()) {
      s.notice = end->text;
    }
  }
}

// ---- 3. bit rates

void adapt_bitrates(MeetingSession& s, SteadyTime now) {
  if (!whole_seconds_passed(s.rate_check_at, now, kRateCheck)) return;
  s.rate_check_at = now;
  std::uint64_t estimate = s.rtc.stats ? rtc_stats_snapshot(*s.rtc.stats).bitrate_estimate : 0;
  BitrateTargets target = bitrate_targets(estimate, s.video_on, s.sharing);
  if (s.video_encoder && needs_rebuild(s.video_bitrate, target.camera)) {
    std::uint32_t w = s.camera ? s.camera->width : 640, h = s.camera ? s.camera->height : 360;
    std::uint32_t fps = !s.camera && s.avatar_on ? 20 : 30;
    if (auto enc = new_meeting_encoder(w, h, fps, target.camera)) {
      s.video_encoder = std::move(*enc);
      s.video_bitrate = target.camera;
      ++s.encoder_rebuilds;
    }
  }
  if (s.screen_encoder && s.screen && needs_rebuild(s.screen_bitrate, target.screen)) {
    if (auto enc = new_meeting_encoder(s.screen->width, s.screen->height, 20, target.screen)) {
      s.screen_encoder = std::move(*enc);
      s.screen_bitrate = target.screen;
      ++s.encoder_rebuilds;
    }
  }
}

// ---- 4. camera or avatar

// True when the encoder took the frame.
bool send_camera_frame(MeetingSession& s, std::span<const std::uint8_t> nv12) {
  auto units = encode_nv12_frame(*s.video_encoder, nv12);
  if (!units) {
    s.camera_note = fmt::format("Kodierer: {}", units.error());
    return false;
  }
  for (auto& unit : *units)
    if (s.rtc.camera_units) s.rtc.camera_units->push(std::move(unit.data));
  ++s.video_frames_sent;
  return true;
}

void rgb_to_preview(const AvatarCanvas& canvas, std::optional<DecodedPicture>& preview) {
  if (!preview) preview.emplace();
  preview->width = static_cast<std::uint32_t>(canvas.width);
  preview->height = static_cast<std::uint32_t>(canvas.height);
  std::size_t pixels = std::size_t(preview->width) * preview->height;
  preview->rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    preview->rgba[i * 4] = canvas.pixels[i * 3];
    preview->rgba[i * 4 + 1] = canvas.pixels[i * 3 + 1];
    preview->rgba[i * 4 + 2] = canvas.pixels[i * 3 + 2];
    preview->rgba[i * 4 + 3] = 255;
  }
}

bool nv12_to_preview(const Nv12Frame& frame, std::optional<DecodedPicture>& preview) {
  std::vector<std::uint8_t> rgba = preview ? std::move(preview->rgba) : std::vector<std::uint8_t>{};
  if (!nv12_to_rgba(frame.data, frame.width, frame.height, frame.width, frame.height, rgba)) {
    if (preview) preview->rgba = std::move(rgba);
    return false;
  }
  preview = DecodedPicture{frame.width, frame.height, std::move(rgba)};
  return true;
}

void send_avatar_frame(MeetingSession& s, SteadyTime now) {
  if (!s.video_encoder) return;
  s.video_due = now + kAvatarInterval;
  AvatarPose pose = advance_avatar(s.avatar_motion, s.mic_level);
  draw_avatar(s.avatar_canvas, s.avatar_look, pose);
  if (!crop_scale_rgb(s.avatar_canvas.pixels, kAvatarWidth, kAvatarHeight, kAvatarWidth, kAvatarHeight,
                      s.avatar_nv12))
    return;
  send_camera_frame(s, s.avatar_nv12);
  rgb_to_preview(s.avatar_canvas, s.preview);
  ++s.preview_seq;
}

void send_camera_picture(MeetingSession& s, SteadyTime now) {
  if (!s.camera || !s.video_encoder) return;
  auto frame = s.camera->take_frame();
  if (!frame) return;
  s.video_due = now + kCameraInterval;
  send_camera_frame(s, frame->data);
  if (nv12_to_preview(*frame, s.preview)) ++s.preview_seq;
  if (std::string status = s.camera->status(); !status.empty()) s.camera_note = std::move(status);
}

void send_video(MeetingSession& s, SteadyTime now) {
  if (now < s.video_due) return;
  if (s.avatar_on)
    send_avatar_frame(s, now);
  else
    send_camera_picture(s, now);
}

// ---- 5. red frame

void update_red_frame(MeetingSession& s, SteadyTime now) {
  if (!s.sharing || !s.screen) return;
  if (s.screen->source.kind != 0) {
    s.red_frame = false;
    s.red_frame_rect.reset();
    return;
  }
  if (now < s.displays_checked_at) return;
  s.displays_checked_at = now + kDisplayCheck;
  auto displays = list_displays();
  std::uint64_t index = s.screen->source.id;
  if (s.red_frame_wish && index < displays.size()) {
    const auto& d = displays[index];
    s.red_frame_rect = ScreenRect{d.x, d.y, d.width, d.height};
    s.red_frame = true;
  } else {
    s.red_frame = false;
    s.red_frame_rect.reset();
  }
}

// ---- 6. screen

void send_screen(MeetingSession& s, SteadyTime now) {
  if (now < s.screen_due || !s.screen || !s.screen_encoder) return;
  auto frame = s.screen->take_frame();
  if (!frame) return;
  s.screen_due = now + kScreenInterval;
  if (whole_seconds_passed(s.screen_key_at, now, kScreenKeyEvery)) {
    s.screen_key_at = now;
    s.screen_encoder->vt.force_key_frame = true;
  }
  auto units = encode_nv12_frame(*s.screen_encoder, frame->data);
  if (!units) {
    s.screen_note = fmt::format("Kodierer: {}", units.error());
  } else {
    for (auto& unit : *units)
      if (s.rtc.screen_units) s.rtc.screen_units->push(std::move(unit.data));
    ++s.screen_frames_sent;
    // The own preview only every second picture: it is a small tile.
    if (s.screen_frames_sent % 2 == 0 && nv12_to_preview(*frame, s.screen_preview)) ++s.screen_preview_seq;
  }
  if (std::string status = s.screen->status(); !status.empty()) s.screen_note = std::move(status);
}

// ---- 7. crop

nlohmann::json json_fraction(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

void update_crop(MeetingSession& s, SteadyTime now) {
  if (!s.sharing) {
    s.share_crop = CropRect{};
    return;
  }
  if (now < s.region_check_at) return;
  s.region_check_at = now + kCropInterval;
  CropRect crop = crop_of_wishes(s.region_wishes, now);
  if (!crop_differs(s.share_crop, crop)) return;
  s.share_crop = crop;
  if (s.screen) s.screen->set_crop(crop);
  if (s.screen_encoder) s.screen_encoder->vt.force_key_frame = true;
  s.screen_key_at = now;
  send_raw_message(s.client, {{"t", "region-on"},
                              {"x", json_fraction(crop.x)},
                              {"y", json_fraction(crop.y)},
                              {"w", json_fraction(crop.w)},
                              {"h", json_fraction(crop.h)}});
}

// ---- 9. figures

void update_figures(MeetingSession& s, SteadyTime now) {
  double elapsed = std::chrono::duration<double>(now - s.rate_figures_at).count();
  if (elapsed < 1.0 || !s.rtc.stats) return;
  RtcStats stats = rtc_stats_snapshot(*s.rtc.stats);
  auto rate = [elapsed](std::uint64_t now_bytes, std::uint64_t before) {
    std::uint64_t diff = now_bytes > before ? now_bytes - before : 0;
    double kbit = double(diff) * 8 / elapsed / 1000;
    return static_cast<std::uint32_t>(std::min(kbit, double(UINT32_MAX)));
  };
  s.kbit_out = rate(stats.bytes_sent, s.bytes_prev.first);
  s.kbit_in = rate(stats.bytes_received, s.bytes_prev.second);
  s.bytes_prev = {stats.bytes_sent, stats.bytes_received};
  s.rate_figures_at = now;
}

}  // namespace

bool receives_from(const MeetingSession& s, std::uint64_t participant) {
  return std::find(s.departed.begin(), s.departed.end(), participant) == s.departed.end();
}

float peak_level(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (std::int16_t v : samples) peak = std::max(peak, std::abs(int(v)));
  return float(peak) / 32768.0f;
}

BitrateTargets bitrate_targets(std::uint64_t estimate, bool video_on, bool sharing) {
  BitrateTargets t;
  if (estimate == 0) return t;
  std::uint64_t usable = static_cast<std::uint64_t>(double(estimate) * 0.85);
  if (video_on) {
    if (sharing) {
      t.camera = clamp_rate(static_cast<std::uint64_t>(double(usable) * 0.3), kCameraMin, kCameraMax);
      t.screen = clamp_rate(static_cast<std::uint64_t>(double(usable) * 0.7), kScreenMin, kScreenMax);
    } else {
      t.camera = clamp_rate(usable, kCameraMin, kCameraMax);
    }
  } else if (sharing) {
    t.screen = clamp_rate(usable, kScreenMin, kScreenMax);
  }
  return t;
}

bool needs_rebuild(std::uint32_t current, std::uint32_t target) {
  double base = std::max<std::uint32_t>(current, 1);
  return std::abs(double(current) - double(target)) / base >= 0.34;
}

CropRect crop_of_wishes(std::map<std::uint64_t, RegionWish>& wishes, SteadyTime now) {
  std::erase_if(wishes, [&](const auto& w) { return whole_seconds_passed(w.second.at, now, kWishLifetime); });
  float lox = 1, loy = 1, hix = 0, hiy = 0;
  bool any = false;
  for (const auto& [id, wish] : wishes) {
    const CropRect& r = wish.rect;
    if (!finite_rect(r) || !(r.w > 0.001f && r.h > 0.001f)) continue;
    any = true;
    lox = std::min(lox, std::clamp(r.x, 0.0f, 1.0f));
    loy = std::min(loy, std::clamp(r.y, 0.0f, 1.0f));
    hix = std::max(hix, std::clamp(r.x + r.w, 0.0f, 1.0f));
    hiy = std::max(hiy, std::clamp(r.y + r.h, 0.0f, 1.0f));
  }
  if (!any) return CropRect{};
  float spanx = std::max(hix - lox, 0.02f), spany = std::max(hiy - loy, 0.02f);
  float size = std::min(std::max(spanx, spany) * 1.24f, 1.0f);
  if (size > 0.92f) return CropRect{};
  float x = std::clamp((lox + hix) / 2 - size / 2, 0.0f, 1 - size);
  float y = std::clamp((loy + hiy) / 2 - size / 2, 0.0f, 1 - size);
  return CropRect{x, y, size, size};
}

bool crop_differs(const CropRect& old_crop, const CropRect& new_crop) {
  if (old_crop.x == new_crop.x && old_crop.y == new_crop.y && old_crop.w == new_crop.w &&
      old_crop.h == new_crop.h)
    return false;
  if (is_whole(old_crop) || is_whole(new_crop)) return true;
  float corner = std::max(std::abs(old_crop.x - new_crop.x), std::abs(old_crop.y - new_crop.y));
  float sizes = std::max(std::abs(old_crop.w - new_crop.w), std::abs(old_crop.h - new_crop.h));
  return corner > 0.04f || sizes > 0.06f;
}

void meeting_media_phase(MeetingSession& s) {
  SteadyTime now = session_now(s);
  forward_microphone(s);
  take_rtc_events(s);
  adapt_bitrates(s, now);
  send_video(s, now);
  update_red_frame(s, now);
  send_screen(s, now);
  update_crop(s, now);
  for (auto& [id, level] : s.levels) level *= 0.9f;
  update_figures(s, now);
}

}  // namespace ze
