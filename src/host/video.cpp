#include "host/video.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <system_error>
#include <utility>

#include "core/config.h"
#include "picture/h264.h"

namespace ze {

namespace {

void log_line(VideoIo& io, const std::string& line) {
  if (io.log)
    io.log(line);
  else
    capture_log(line);
}

void set_status(VideoIo& io, const std::string& text) {
  if (io.set_status)
    io.set_status(text);
  else if (io.shared)
    set_host_status(*io.shared, text);
}

Clock& clock_of(const VideoIo& io) {
  return io.clock ? *io.clock : steady_clock();
}

Result<VtEncoder> new_encoder(VideoIo& io, uint32_t w, uint32_t h, uint32_t rate, uint32_t bits) {
  return io.new_encoder ? io.new_encoder(w, h, rate, bits) : vt_encoder_new(w, h, rate, bits);
}

Result<std::vector<H264Unit>> encode(VideoIo& io, VtEncoder& enc, std::span<const uint8_t> nv12) {
  return io.encode ? io.encode(enc, nv12) : vt_encode_frame(enc, nv12);
}

// Sends one picture message and counts it; while a repeated picture is
// coded, keeps a copy for sending it again.
void send_picture(VideoCoder& coder, VideoIo& io, SessionMessage m, uint64_t bytes) {
  coder.window_messages += 1;
  coder.sent_total += 1;
  coder.window_bytes += bytes;
  if (coder.recording) coder.recording->messages.push_back({m, bytes});
  if (io.send) io.send(std::move(m));
}

void fall_back_to_jpeg(VideoCoder& coder, const VideoFlags& flags) {
  flags.allow_h264.store(false);
  coder.slot = JpegSlot{};
}

// Returns false for a picture that was dropped before any encoder saw it.
bool jpeg_path(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame,
               uint8_t mode, bool use_h264) {
  // A configuration switch forbids H.264 the viewer allowed: ask capture for RGB24.
  if (flags.allow_h264.load() && !use_h264) flags.allow_h264.store(false);
  // An NV12 picture can't go out as JPEG; it is dropped before the key-frame
  // request is taken, so the request holds for the next RGB picture.
  if (frame.nv12) return false;
  const bool key = flags.key_frame.exchange(false);

  auto& state = std::get<JpegSlot>(coder.slot).state;
  const ModeRates rates = mode_rates(mode);
  if (state.full_quality != rates.full_quality || state.tile_quality != rates.tile_quality || key) {
    state.full_quality = rates.full_quality;
    state.tile_quality = rates.tile_quality;
    state.reference.clear();
    state.width = state.height = 0;
  }
  // Every picture whole: the delta encoder's full frame is exactly that.
  auto encoded = coder.settings.full_frames_only
                     ? encode_full_frame(state, frame.data, frame.width, frame.height)
                     : encode_delta_frame(state, frame.data, frame.width, frame.height);
  coder.coded_key = key;
  if (encoded) send_picture(coder, io, std::move(encoded->message), encoded->byte_count);
  return true;
}

void h264_path(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame) {
  auto& slot = std::get<H264Slot>(coder.slot);
  if (flags.key_frame.exchange(false)) slot.encoder.force_key_frame = true;
  std::span<const uint8_t> nv12 = frame.data;
  if (!frame.nv12) {
    rgb_to_nv12(frame.data, frame.width, frame.height, slot.nv12);
    nv12 = slot.nv12;
  }
  auto units = encode(io, slot.encoder, nv12);
  if (!units) {
    log_line(io, fmt::format("h264 encode: {} - zurueck auf JPEG", units.error()));
    fall_back_to_jpeg(coder, flags);
    return;
  }
  coder.coded_key = !units->empty();
  // The encoder's last picture is this one: a repeat of it can be a
  // skipped picture.
  coder.h264_picture = frame.picture;
  for (auto& unit : *units) {
    const uint64_t size = unit.bytes.size();
    coder.coded_key = coder.coded_key && unit.key;
    send_picture(coder, io, msg::H264Frame{frame.width, frame.height, unit.key, std::move(unit.bytes)}, size);
  }
}

// Makes the encoder for this picture and codes it; on failure the picture
// takes the JPEG path and H.264 stays off.
bool make_encoder_and_code(VideoCoder& coder, const VideoFlags& flags, VideoIo& io,
                           const CapturedFrame& frame, uint8_t mode) {
  const ModeRates rates = mode_rates(mode);
  auto encoder = new_encoder(io, frame.width, frame.height, rates.frame_rate, rates.bit_rate);
  if (!encoder) {
    log_line(io, fmt::format("h264 aus, bleibe bei JPEG: {}", encoder.error()));
    fall_back_to_jpeg(coder, flags);
    return jpeg_path(coder, flags, io, frame, mode, false);
  }
  set_status(io, fmt::format("Video: H.264 {} ({}) {}x{}", kH264EncoderName, kH264EncoderKind, frame.width,
                             frame.height));
  coder.slot = H264Slot{{}, std::move(*encoder), frame.width, frame.height, mode};
  h264_path(coder, flags, io, frame);
  return true;
}

void update_statistics(VideoCoder& coder, VideoIo& io) {
  const SteadyTime now = clock_of(io).now();
  const auto elapsed = now - coder.window_start;
  if (elapsed < std::chrono::seconds(1)) return;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const float seconds =
      float(whole.count()) +
      float(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) / 1'000'000'000.0f;
  // The first seconds of a session show in capture.log how the coding settled.
  if (now - coder.thread_start < std::chrono::seconds(12)) {
    log_line(io, fmt::format("encoder: {} Pakete, {} kB, codec {}", coder.window_messages,
                             coder.window_bytes / 1024,
                             std::holds_alternative<JpegSlot>(coder.slot) ? "jpeg" : "h264"));
  }
  if (io.shared) {
    const float fps = float(coder.window_messages) / seconds;
    const float kbit = float(coder.window_bytes) * 8.0f / 1000.0f / seconds;
    io.shared->stats.with([&](SessionStats& s) {
      s.fps = fps;
      s.kbit_per_s = kbit;
    });
  }
  coder.window_messages = 0;
  coder.window_bytes = 0;
  coder.window_start = now;
}

}  // namespace

VideoSettings read_video_settings() {
  VideoSettings s;
  s.full_frames_only = env_string("QX_NODELTA").has_value() || env_string("QX_NOSKIP").has_value();
  s.no_h264 = env_string("QX_NOH264").has_value();
  s.no_dxgi = env_string("QX_NODXGI").has_value();
  return s;
}

ModeRates mode_rates(uint8_t mode) {
  if (mode == kGameMode) return {48, 55, 15'000'000, 60};
  return {68, 78, 12'000'000, 60};
}

VideoCoder new_video_coder(const VideoSettings& settings, const VideoIo& io) {
  VideoCoder coder;
  coder.settings = settings;
  coder.window_start = coder.thread_start = clock_of(io).now();
  return coder;
}

namespace {

bool coded_for(const RepeatedPicture& r, const CapturedFrame& frame, uint8_t mode) {
  return r.width == frame.width && r.height == frame.height && r.nv12 == frame.nv12 && r.mode == mode;
}

// A repeated picture whose key picture is at hand goes out as that again:
// the same messages, without coding.
bool send_repeated(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame,
                   uint8_t mode, bool use_h264) {
  if (!frame.repeat || !coder.repeated || coder.repeated->picture != frame.picture) return false;
  // The slot is the one the held picture was coded in: it changes only
  // while a picture is coded, and that lets the held one go first.
  const bool h264 = std::holds_alternative<H264Slot>(coder.slot);
  if (h264 != use_h264 || !coded_for(*coder.repeated, frame, mode)) return false;
  flags.key_frame.store(false);
  for (const RepeatedPicture::Sent& sent : coder.repeated->messages)
    send_picture(coder, io, sent.message, sent.bytes);
  return true;
}

// On the H.264 path a repeat of the picture the encoder coded last goes out
// as a picture with every block skipped: the same pixels at a few bytes.
// Not when a key picture was asked for.
bool send_skipped(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame,
                  uint8_t mode, bool use_h264) {
  auto* slot = std::get_if<H264Slot>(&coder.slot);
  if (!frame.repeat || !use_h264 || !slot || flags.key_frame.load()) return false;
  if (coder.h264_picture != frame.picture || slot->width != frame.width || slot->height != frame.height ||
      slot->mode != mode)
    return false;
  if (io.encode && !io.encode_skipped) return false;  // a stand-in encoder without skipped pictures
  auto unit = io.encode_skipped ? io.encode_skipped(slot->encoder) : vt_encode_skipped(slot->encoder);
  if (!unit) return false;
  const uint64_t size = unit->bytes.size();
  send_picture(coder, io, msg::H264Frame{frame.width, frame.height, false, std::move(unit->bytes)}, size);
  return true;
}

void count_sent(const VideoCoder& coder, const VideoFlags& flags) {
  if (flags.sent_pictures) flags.sent_pictures->store(coder.sent_total);
}

void hold_repeated(VideoCoder& coder, const VideoFlags& flags, std::optional<RepeatedPicture> r) {
  coder.repeated = std::move(r);
  if (flags.coded_repeat) flags.coded_repeat->store(coder.repeated ? coder.repeated->picture : 0);
}

}  // namespace

void code_picture(VideoCoder& coder, const VideoFlags& flags, VideoIo& io, const CapturedFrame& frame) {
  if (io.backlog && io.backlog() > kPictureBacklogLimit) {
    if (!coder.behind) log_line(io, "Leitung zu langsam - Bilder werden ausgelassen");
    coder.behind = true;
    ++coder.dropped;
    return;
  }
  if (std::exchange(coder.behind, false)) flags.key_frame.store(true);
  const uint8_t mode = flags.mode.load();
  const bool use_h264 =
      flags.allow_h264.load() && !coder.settings.no_h264 && !coder.settings.full_frames_only;
  if (send_skipped(coder, flags, io, frame, mode, use_h264)) {
    count_sent(coder, flags);
    update_statistics(coder, io);
    return;
  }
  // Otherwise a repeat is the whole picture again, as a key picture.
  if (frame.repeat) flags.key_frame.store(true);
  if (send_repeated(coder, flags, io, frame, mode, use_h264)) {
    count_sent(coder, flags);
    update_statistics(coder, io);
    return;
  }
  if (coder.repeated) hold_repeated(coder, flags, std::nullopt);
  if (frame.repeat && frame.data.empty()) {
    // Its key picture is gone: capture hands the picture over again, with pixels.
    flags.key_frame.store(true);
    return;
  }
  if (frame.repeat)
    coder.recording = RepeatedPicture{{}, frame.picture, frame.width, frame.height, frame.nv12, mode};
  coder.coded_key = false;
  bool coded = true;
  if (auto* h264 = std::get_if<H264Slot>(&coder.slot)) {
    const bool same_size = h264->width == frame.width && h264->height == frame.height;
    if (!use_h264) {
      coder.slot = JpegSlot{};
      coded = jpeg_path(coder, flags, io, frame, mode, use_h264);
    } else if (!same_size || h264->mode != mode) {
      coded = make_encoder_and_code(coder, flags, io, frame, mode);
    } else {
      h264_path(coder, flags, io, frame);
    }
  } else if (use_h264) {
    coded = make_encoder_and_code(coder, flags, io, frame, mode);
  } else {
    coded = jpeg_path(coder, flags, io, frame, mode, use_h264);
  }
  if (auto rec = std::exchange(coder.recording, std::nullopt);
      rec && coder.coded_key && !rec->messages.empty()) {
    hold_repeated(coder, flags, std::move(rec));
  }
  count_sent(coder, flags);
  if (coded) update_statistics(coder, io);
}

void run_host_video_thread(HostVideoArgs args) {
  if (!args.io.shared) args.io.shared = args.shared.get();
  const VideoSettings settings = args.settings.value_or(read_video_settings());
  FrameChannel frames;
  std::atomic<uint64_t> coded_repeat{0}, sent_pictures{0};
  const VideoFlags flags{*args.key_frame, *args.allow_h264, *args.mode, &coded_repeat, &sent_pictures};
  CaptureThreadArgs capture_args{*args.stop,       *args.display_index, *args.key_frame, *args.mode,
                                 *args.allow_h264, *args.display_rect,  frames};
  capture_args.coded_repeat = &coded_repeat;
  capture_args.sent_pictures = &sent_pictures;
  capture_args.send = args.io.send;
  capture_args.set_status = args.io.set_status;
  capture_args.log = args.io.log;
  capture_args.no_dxgi = settings.no_dxgi;
  capture_args.clock = args.io.clock;
  capture_args.shared = args.shared.get();
  std::thread capture;
  try {
    capture = args.start_capture ? args.start_capture(std::move(capture_args))
                                 : start_capture_thread(std::move(capture_args));
  } catch (const std::system_error& e) {
    // Without pictures the session is of no use: it ends.
    log_line(args.io, fmt::format("Aufnahme nicht gestartet: {}", e.what()));
    args.stop->store(true);
    return;
  }

  VideoCoder coder = new_video_coder(settings, args.io);
  while (!args.stop->load()) {
    auto frame = frames.recv_for(args.wait);
    if (!frame) {
      if (frames.closed()) break;  // the capture thread has ended
      continue;
    }
    code_picture(coder, flags, args.io, *frame);
    frames.recycle(std::move(frame->data));
  }
  args.stop->store(true);
  if (capture.joinable()) capture.join();
}

Result<std::thread> start_host_video_thread(HostVideoArgs args) {
  try {
    return std::thread([args = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "video");
      run_host_video_thread(std::move(args));
      // The session's coder and pictures are freed by now: their pages go
      // back to the system instead of staying with the process.
      malloc_trim(0);
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("Videothread nicht gestartet: {}", e.what()));
  }
}

HostVideoArgs session_video_args(const SessionThreadArgs& session) {
  HostVideoArgs a;
  a.stop = session.stop;
  a.mode = session.mode;
  a.display_index = session.display_index;
  a.key_frame = session.keyframe;
  a.allow_h264 = session.h264_allowed;
  a.display_rect = session.display_rect;
  a.shared = session.shared;
  a.io.send = session.send;
  a.io.backlog = session.backlog;
  return a;
}

Result<std::thread> start_session_video_thread(const SessionThreadArgs& session) {
  return start_host_video_thread(session_video_args(session));
}

}  // namespace ze
