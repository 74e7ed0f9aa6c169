#include "viewer/frames.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/config.h"
#include "core/runtime.h"
#include "picture/h264mac.h"
#include "picture/jpegstripes.h"
#include "picture/sidebyside.h"
#include "viewer/commands.h"

namespace ze {

namespace {

bool picture_size_ok(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= max_picture_side && height <= max_picture_side;
}

// Moves the picture into the slot and hands back the bytes it replaced (or
// the picture itself when the session is over), so a producer can decode
// its next picture into them instead of allocating.
std::vector<std::uint8_t> store_picture(SharedState& state, const SessionLive& live,
                                        std::vector<std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, bool direct = false) {
  const std::uint64_t sequence = state.frame_counter.fetch_add(1) + 1;
  RemoteFrame frame{std::move(rgba), sequence, width, height, std::chrono::steady_clock::now(), direct};
  // The liveness check sits inside the slot's lock: the session's end
  // clears `live` before it empties the slot, so no late picture follows.
  std::optional<RemoteFrame> replaced;
  state.latest_frame.with([&](std::optional<RemoteFrame>& slot) {
    if (!live || !live->load()) return;
    replaced = std::move(slot);
    slot = std::move(frame);
  });
  wake_windows_for_picture();
  if (!replaced) return std::move(frame.rgba);  // moved-from when stored: empty
  return std::move(replaced->rgba);
}

void request_key_frame(SharedState& state) {
  send_session_command(state, msg::KeyframeRequest{});
}

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// Decodes a picture of exactly width x rows into out, rows pitch bytes apart.
bool decode_jpeg_into(std::span<const std::uint8_t> jpeg, int pixel_format, int width, int rows,
                      std::size_t pitch, std::uint8_t* out) {
  TjHandle handle(tjInitDecompress(), tjDestroy);
  if (!handle) return false;
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colorspace) != 0 ||
      w != width || h != rows)
    return false;
  return tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), out, width, static_cast<int>(pitch), rows,
                       pixel_format, TJFLAG_ACCURATEDCT) == 0;
}

// A picture of stripes, as a large picture comes from a host, is decoded
// stripe by stripe side by side.
bool decode_stripes(std::span<const std::uint8_t> jpeg, int pixel_format, JpegPicture& out, int channels) {
  if (out.height < 2 * kLeastBandRows) return false;
  auto stripes = split_jpeg_stripes(jpeg);
  if (!stripes || stripes->size() > 2 * picture_cores()) return false;
  const std::size_t pitch = std::size_t(out.width) * static_cast<std::size_t>(channels);
  std::vector<char> ok(stripes->size(), 0);
  run_side_by_side(stripes->size(), [&](std::size_t k) {
    const JpegStripe& s = (*stripes)[k];
    if (std::uint64_t{s.first_row} + s.rows > out.height) return;
    ok[k] = decode_jpeg_into(s.jpeg, pixel_format, static_cast<int>(out.width), static_cast<int>(s.rows),
                             pitch, out.pixels.data() + s.first_row * pitch);
  });
  return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

std::optional<JpegPicture> decode_jpeg(std::span<const std::uint8_t> jpeg, int pixel_format, int channels) {
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  TjHandle handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 ||
      !picture_size_ok(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)))
    return std::nullopt;
  JpegPicture out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels);
  if (decode_stripes(jpeg, pixel_format, out, channels)) return out;
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), out.pixels.data(), width, width * channels,
                    height, pixel_format, TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;
  return out;
}

bool is_key_work(const PictureWork& work) {
  if (const auto* unit = std::get_if<VideoItem>(&work)) return unit->key;
  return std::holds_alternative<msg::JpegFrame>(work);
}

// The H.264 decoder of a session and the buffer it decodes into.
struct H264Decoding {
  std::optional<VtDecoder> decoder;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> picture;
};

void decode_h264_unit(H264Decoding& h, const VideoItem& item, SharedState& state, const SessionLive& live) {
  if (!h.decoder || h.width != item.width || h.height != item.height) {
    if (!item.key) {
      request_key_frame(state);
      return;
    }
    state.viewer_status.with([&](std::string& status) {
      if (live->load())
        status = fmt::format("Verbunden - H.264 {}x{} ({})", item.width, item.height, "libavcodec H.264");
    });
    h.decoder.emplace();
    h.width = item.width;
    h.height = item.height;
  }
  auto decoded = vt_decode_frame(*h.decoder, item.unit, h.picture);
  if (!decoded) {
    capture_log(fmt::format("h264 decode: {}", decoded.error()));
    h.decoder.reset();
    request_key_frame(state);
    return;
  }
  if (!*decoded) return;
  const auto [width, height] = **decoded;
  if (!picture_size_ok(width, height) ||
      h.picture.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    capture_log(fmt::format("h264 decode: Bildgroesse {}x{} passt nicht zu {} Bytes", width, height,
                            h.picture.size()));
    return;
  }
  // The decoded bytes go into the slot as they are; the picture they
  // replace becomes the buffer of the next decode.
  h.picture = store_picture(state, live, std::move(h.picture), width, height, item.direct);
  state.frames_decoded.fetch_add(1);
}

// A whole JPEG picture becomes the picture that later changes apply to.
void take_whole_jpeg(ViewerFrame& current, const msg::JpegFrame& m, SharedState& state,
                     const SessionLive& live) {
  auto decoded = decode_jpeg(m.jpeg, TJPF_RGBA, 4);
  if (!decoded) return;
  if (decoded->width != m.width || decoded->height != m.height) {
    // The window relies on width x height x 4 bytes; a picture that does not
    // match its message is never shown.
    capture_log(fmt::format("jpeg {}x{} passt nicht zur Meldung {}x{} - verworfen", decoded->width,
                            decoded->height, m.width, m.height));
    return;
  }
  current = ViewerFrame{std::move(decoded->pixels), m.width, m.height};
  store_picture(state, live, current.rgba, current.width, current.height);
  state.frames_decoded.fetch_add(1);
}

}  // namespace

void publish_frame(const ViewerFrame& frame, SharedState& state, const SessionLive& live) {
  store_picture(state, live, frame.rgba, frame.width, frame.height);
}

VideoQueue::Owner::~Owner() {
  channel->items.close();
  join_thread(std::move(thread));
}

VideoQueue spawn_decoder_thread(const SharedStateRef& state, const SessionLive& live) {
  VideoQueue queue;
  queue.owner_ = std::make_shared<VideoQueue::Owner>();
  queue.owner_->thread = std::thread(video_decode_thread, queue.owner_->channel, state, live);
  return queue;
}

VideoQueue make_unserved_video_queue() {
  VideoQueue queue;
  queue.owner_ = std::make_shared<VideoQueue::Owner>();
  return queue;
}

void ensure_decoder_thread(std::optional<VideoQueue>& slot, const SharedStateRef& state,
                           const SessionLive& live) {
  if (!slot) slot = spawn_decoder_thread(state, live);
}

void queue_video_frame(const VideoQueue& queue, SharedState& state, PictureWork item) {
  auto& ch = *queue.channel();
  const bool key = is_key_work(item);
  if (!key && ch.awaiting_key.load()) return;
  // Key units may end a cut stream, but they too wait only up to a bound: a
  // decoder that falls behind never makes the queue grow without end.
  if (ch.pending.load() >= (key ? kMaxWaitingKeyUnits : kMaxWaitingUnits)) {
    if (!ch.awaiting_key.exchange(true)) request_key_frame(state);
    return;
  }
  ch.awaiting_key.store(false);
  ch.pending.fetch_add(1);
  if (ch.receiver_gone.load() || !ch.items.push(std::move(item))) ch.pending.fetch_sub(1);
}

void video_decode_thread(const std::shared_ptr<VideoQueue::Channel>& channel, const SharedStateRef& state,
                         const SessionLive& live) {
  H264Decoding h264;
  ViewerFrame jpeg_picture;
  while (auto work = channel->items.pop()) {
    channel->pending.fetch_sub(1);
    if (auto* unit = std::get_if<VideoItem>(&*work)) {
      decode_h264_unit(h264, *unit, *state, live);
    } else if (auto* whole = std::get_if<msg::JpegFrame>(&*work)) {
      take_whole_jpeg(jpeg_picture, *whole, *state, live);
    } else if (apply_delta_tiles(jpeg_picture, std::get<msg::DeltaFrame>(*work)) > 0) {
      publish_frame(jpeg_picture, *state, live);
      state->frames_decoded.fetch_add(1);
    }
  }
  channel->receiver_gone.store(true);
}

std::optional<JpegPicture> decode_jpeg_rgba(std::span<const std::uint8_t> jpeg) {
  return decode_jpeg(jpeg, TJPF_RGBA, 4);
}

std::optional<JpegPicture> decode_jpeg_rgb(std::span<const std::uint8_t> jpeg) {
  return decode_jpeg(jpeg, TJPF_RGB, 3);
}

std::size_t apply_delta_tiles(ViewerFrame& picture, const msg::DeltaFrame& delta) {
  if (delta.width != picture.width || delta.height != picture.height ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
    return 0;
  std::size_t applied = 0;
  for (const auto& tile : delta.tiles) {
    auto decoded = decode_jpeg_rgb(tile.jpeg);
    if (!decoded) continue;
    const std::uint64_t tw = decoded->width, th = decoded->height;
    if (tw == 0 || th == 0) continue;
    if (std::uint64_t{tile.x} + tw > picture.width || std::uint64_t{tile.y} + th > picture.height) continue;
    if (decoded->pixels.size() < tw * th * 3) continue;
    for (std::uint64_t row = 0; row < th; ++row) {
      const std::uint8_t* src = decoded->pixels.data() + row * tw * 3;
      std::uint8_t* dst = picture.rgba.data() + ((tile.y + row) * picture.width + tile.x) * 4;
      for (std::uint64_t col = 0; col < tw; ++col) {
        dst[col * 4 + 0] = src[col * 3 + 0];
        dst[col * 4 + 1] = src[col * 3 + 1];
        dst[col * 4 + 2] = src[col * 3 + 2];
        dst[col * 4 + 3] = 255;
      }
    }
    ++applied;
  }
  return applied;
}

}  // namespace ze
