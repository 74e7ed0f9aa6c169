#include "viewer/frames.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstring>
#include <limits>

#include "core/config.h"
#include "picture/h264mac.h"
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
                                        std::uint32_t height) {
  const std::uint64_t sequence = state.frame_counter.fetch_add(1) + 1;
  RemoteFrame frame{std::move(rgba), sequence, width, height};
  // The liveness check sits inside the slot's lock: the session's end
  // clears `live` before it empties the slot, so no late picture follows.
  std::optional<RemoteFrame> replaced;
  state.latest_frame.with([&](std::optional<RemoteFrame>& slot) {
    if (!live || !live->load()) return;
    replaced = std::move(slot);
    slot = std::move(frame);
  });
  if (!replaced) return std::move(frame.rgba);  // moved-from when stored: empty
  return std::move(replaced->rgba);
}

void request_key_frame(SharedState& state) {
  send_session_command(state, msg::KeyframeRequest{});
}

std::optional<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> jpeg, int pixel_format,
                                          int channels) {
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  std::unique_ptr<void, int (*)(tjhandle)> guard(handle, tjDestroy);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 ||
      !picture_size_ok(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)))
    return std::nullopt;
  DecodedPicture out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels);
  if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.pixels.data(), width, width * channels, height,
                    pixel_format, TJFLAG_ACCURATEDCT) != 0)
    return std::nullopt;
  return out;
}

}  // namespace

void publish_frame(const ViewerFrame& frame, SharedState& state, const SessionLive& live) {
  store_picture(state, live, frame.rgba, frame.width, frame.height);
}

VideoQueue::Owner::~Owner() {
  channel->items.close();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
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

void queue_video_frame(const VideoQueue& queue, SharedState& state, VideoItem item) {
  auto& ch = *queue.channel();
  if (!item.key && ch.awaiting_key.load()) return;
  // Key units may end a cut stream, but they too wait only up to a bound: a
  // decoder that falls behind never makes the queue grow without end.
  if (ch.pending.load() >= (item.key ? kMaxWaitingKeyUnits : kMaxWaitingUnits)) {
    if (!ch.awaiting_key.exchange(true)) request_key_frame(state);
    return;
  }
  ch.awaiting_key.store(false);
  ch.pending.fetch_add(1);
  if (ch.receiver_gone.load() || !ch.items.push(std::move(item))) ch.pending.fetch_sub(1);
}

void video_decode_thread(const std::shared_ptr<VideoQueue::Channel>& channel, const SharedStateRef& state,
                         const SessionLive& live) {
  std::optional<VtDecoder> decoder;
  std::uint32_t decoder_width = 0, decoder_height = 0;
  std::vector<std::uint8_t> picture;
  while (auto item = channel->items.pop()) {
    channel->pending.fetch_sub(1);
    if (!decoder || decoder_width != item->width || decoder_height != item->height) {
      if (!item->key) {
        request_key_frame(*state);
        continue;
      }
      state->viewer_status.with([&](std::string& status) {
        if (live->load())
          status = fmt::format("Verbunden - H.264 {}x{} ({})", item->width, item->height, "libavcodec H.264");
      });
      decoder.emplace();
      decoder_width = item->width;
      decoder_height = item->height;
    }
    auto decoded = vt_decode_frame(*decoder, item->unit, picture);
    if (!decoded) {
      capture_log(fmt::format("h264 decode: {}", decoded.error()));
      decoder.reset();
      request_key_frame(*state);
      continue;
    }
    if (!*decoded) continue;
    const auto [width, height] = **decoded;
    if (!picture_size_ok(width, height) ||
        picture.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
      capture_log(fmt::format("h264 decode: Bildgroesse {}x{} passt nicht zu {} Bytes", width, height,
                              picture.size()));
      continue;
    }
    // The decoded bytes go into the slot as they are; the picture they
    // replace becomes the buffer of the next decode.
    picture = store_picture(*state, live, std::move(picture), width, height);
    state->frames_decoded.fetch_add(1);
  }
  channel->receiver_gone.store(true);
}

std::optional<DecodedPicture> decode_jpeg_rgba(std::span<const std::uint8_t> jpeg) {
  return decode_jpeg(jpeg, TJPF_RGBA, 4);
}

std::optional<DecodedPicture> decode_jpeg_rgb(std::span<const std::uint8_t> jpeg) {
  return decode_jpeg(jpeg, TJPF_RGB, 3);
}

std::size_t apply_delta_tiles(ViewerFrame& picture, const msg::DeltaFrame& delta, std::uint64_t& bytes) {
  if (delta.width != picture.width || delta.height != picture.height ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
    return 0;
  std::size_t applied = 0;
  for (const auto& tile : delta.tiles) {
    bytes += tile.jpeg.size();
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
