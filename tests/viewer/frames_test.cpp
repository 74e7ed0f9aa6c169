#include "viewer/frames.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdlib>

#include "core/shared.h"
#include "host/encoder.h"
#include "picture/h264.h"
#include "picture/h264mac.h"
#include "picture/jpegstripes.h"
#include "picture/sidebyside.h"
#include "support/support.h"
#include "viewer/commands.h"

namespace ze {
namespace {

struct FramesFixture : ::testing::Test {
  void SetUp() override {
    setenv("QX_CONFIG", config.str().c_str(), 1);
    state->session_commands.set(commands);
  }

  int keyframe_requests() {
    int n = 0;
    while (auto m = commands->try_pop())
      if (std::holds_alternative<msg::KeyframeRequest>(*m)) ++n;
    return n;
  }

  test::TempConfig config;
  SharedStateRef state = make_shared_state({});
  std::shared_ptr<SessionCommandQueue> commands = std::make_shared<SessionCommandQueue>();
  SessionLive live = std::make_shared<std::atomic<bool>>(true);
};

VideoItem unit(bool key) {
  return VideoItem{64, 48, key, {0, 0, 0, 1, 0x65}};
}

TEST_F(FramesFixture, QueueHoldsTwentyFiveNonKeyUnitsThenCutsTheStreamOnce) {
  VideoQueue q = make_unserved_video_queue();
  for (int i = 0; i < 25; ++i) queue_video_frame(q, *state, unit(false));
  EXPECT_EQ(q.channel()->pending.load(), 25u);  // the 25th went in with 24 pending
  EXPECT_EQ(keyframe_requests(), 0);

  queue_video_frame(q, *state, unit(false));
  queue_video_frame(q, *state, unit(false));
  EXPECT_EQ(q.channel()->pending.load(), 25u);
  EXPECT_TRUE(q.channel()->awaiting_key.load());
  EXPECT_EQ(keyframe_requests(), 1);  // one request for the whole broken stretch

  queue_video_frame(q, *state, unit(true));  // a key unit goes in and ends the waiting
  EXPECT_EQ(q.channel()->pending.load(), 26u);
  EXPECT_FALSE(q.channel()->awaiting_key.load());

  // A flood of key units stops at its own bound, with one more request.
  for (int i = 0; i < 100; ++i) queue_video_frame(q, *state, unit(true));
  EXPECT_EQ(q.channel()->pending.load(), kMaxWaitingKeyUnits);
  EXPECT_EQ(q.channel()->items.size(), kMaxWaitingKeyUnits);
  EXPECT_TRUE(q.channel()->awaiting_key.load());
  EXPECT_EQ(keyframe_requests(), 1);
  queue_video_frame(q, *state, unit(false));
  EXPECT_EQ(q.channel()->pending.load(), kMaxWaitingKeyUnits);
}

TEST_F(FramesFixture, UnitForAFinishedDecoderIsDroppedAndPendingRestored) {
  VideoQueue q = make_unserved_video_queue();
  q.channel()->receiver_gone = true;
  queue_video_frame(q, *state, unit(true));
  EXPECT_EQ(q.channel()->pending.load(), 0u);
}

// Encodes a moving picture with our encoder and feeds the decoder thread.
std::vector<H264Unit> encode_pictures(std::uint32_t w, std::uint32_t h, int count) {
  auto enc = vt_encoder_new(w, h, 30, 2'000'000);
  EXPECT_TRUE(enc.has_value());
  std::vector<H264Unit> units;
  std::vector<std::uint8_t> rgb(w * h * 3), nv12(w * h * 3 / 2);
  for (int i = 0; i < count; ++i) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        auto* p = &rgb[(y * w + x) * 3];
        p[0] = static_cast<std::uint8_t>(x + i * 4);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 128;
      }
    rgb_to_nv12(rgb, w, h, nv12);
    auto out = vt_encode_frame(*enc, nv12);
    EXPECT_TRUE(out.has_value());
    for (auto& u : *out) units.push_back(std::move(u));
  }
  return units;
}

TEST_F(FramesFixture, DecoderThreadPublishesPicturesAndAsksForKeyFrameFirst) {
  auto units = encode_pictures(160, 96, 4);
  ASSERT_GE(units.size(), 4u);
  {
    VideoQueue q = spawn_decoder_thread(state, live);
    // A non-key unit before any key frame is dropped with a request.
    queue_video_frame(q, *state, VideoItem{160, 96, false, units[1].bytes});
    for (auto& u : units) queue_video_frame(q, *state, VideoItem{160, 96, u.key, u.bytes});
    ASSERT_TRUE(
        test::wait_until([&] { return state->frames_decoded.load() >= 4; }, std::chrono::seconds(10)));
  }  // dropping the last handle ends and joins the thread
  auto frame = state->latest_frame.get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 160u);
  EXPECT_EQ(frame->height, 96u);
  EXPECT_EQ(frame->rgba.size(), 160u * 96u * 4u);
  EXPECT_EQ(frame->sequence, state->frame_counter.load());
  EXPECT_EQ(state->viewer_status.get(), "Verbunden - H.264 160x96 (libavcodec H.264)");
  EXPECT_EQ(keyframe_requests(), 1);
}

TEST_F(FramesFixture, EndedSessionNeverPublishesAgain) {
  auto units = encode_pictures(64, 48, 2);
  state->viewer_status.set("Sitzung beendet");
  live->store(false);
  {
    VideoQueue q = spawn_decoder_thread(state, live);
    for (auto& u : units) queue_video_frame(q, *state, VideoItem{64, 48, u.key, u.bytes});
    ASSERT_TRUE(
        test::wait_until([&] { return state->frames_decoded.load() >= 2; }, std::chrono::seconds(10)));
  }
  EXPECT_FALSE(state->latest_frame.get().has_value());
  EXPECT_EQ(state->viewer_status.get(), "Sitzung beendet");
  publish_frame(ViewerFrame{std::vector<std::uint8_t>(16, 1), 2, 2}, *state, live);
  EXPECT_FALSE(state->latest_frame.get().has_value());
}

TEST_F(FramesFixture, GarbageUnitsAreLoggedAndRequestAKeyFrame) {
  {
    VideoQueue q = spawn_decoder_thread(state, live);
    queue_video_frame(q, *state, VideoItem{64, 48, true, std::vector<std::uint8_t>(300, 0x5a)});
    queue_video_frame(
        q, *state,
        VideoItem{64, 48, true, {0, 0, 0, 1, 0x67, 0xff, 0xff, 0, 0, 0, 1, 0x68, 0xff, 0, 0, 0, 1, 0x65, 1}});
  }
  EXPECT_FALSE(state->latest_frame.get().has_value());
  EXPECT_NE(test::read_file(config.path() / "capture.log").find("h264 decode: "), std::string::npos);
  EXPECT_GE(keyframe_requests(), 1);
}

TEST_F(FramesFixture, PublishedSequenceNumbersOnlyGrow) {
  ViewerFrame f{std::vector<std::uint8_t>(4 * 4 * 4, 9), 4, 4};
  std::uint64_t last = 0;
  for (int i = 0; i < 5; ++i) {
    publish_frame(f, *state, live);
    auto got = state->latest_frame.get();
    ASSERT_TRUE(got);
    EXPECT_GT(got->sequence, last);
    last = got->sequence;
  }
}

// A solid-colour JPEG tile of the given size.
std::vector<std::uint8_t> solid_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b) {
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  auto jpeg = encode_jpeg_frame(rgb, w, h, 90);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

// A full picture from a host comes in stripes, decoded side by side into
// one picture: the same pixels as decoding it whole.
TEST(FullPicture, StripesDecodeSideBySideToTheWholeDecode) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 2654435761u) >> 13);
  const auto jpeg = encode_jpeg_frame(rgb, w, h, 68);
  ASSERT_TRUE(jpeg);
  const bool striped = split_jpeg_stripes(*jpeg).has_value();
  EXPECT_EQ(striped, picture_cores() > 1);

  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> expected(std::size_t(w) * h * 4);
  ASSERT_EQ(tjDecompress2(tj, jpeg->data(), jpeg->size(), expected.data(), int(w), 0, int(h), TJPF_RGBA,
                          TJFLAG_ACCURATEDCT),
            0);
  tjDestroy(tj);
  const auto picture = decode_jpeg_rgba(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, w);
  EXPECT_EQ(picture->height, h);
  EXPECT_TRUE(picture->pixels == expected);

  // A damaged stripe leaves no picture, or one of the right size.
  auto damaged = *jpeg;
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = 0xFF;
  const auto d = decode_jpeg_rgba(damaged);
  EXPECT_TRUE(!d || d->pixels.size() == std::size_t(w) * h * 4);
}

TEST(DeltaTiles, ApplyOnlyTilesThatFitAndMatchingPictures) {
  ViewerFrame picture{std::vector<std::uint8_t>(128 * 96 * 4, 0), 128, 96};
  struct Case {
    const char* what;
    std::uint32_t x, y, w, h;
    bool applies;
  } cases[] = {
      {"inside", 0, 0, 64, 64, true},
      {"exactly at the right and bottom edges", 64, 32, 64, 64, true},
      {"one pixel past the right edge", 65, 0, 64, 64, false},
      {"one pixel past the bottom edge", 0, 33, 64, 64, false},
      {"huge offset that would overflow", 0xffffffffu, 0, 64, 64, false},
  };
  for (const auto& c : cases) {
    msg::DeltaFrame delta{128, 96, {msg::DeltaTile{c.x, c.y, c.w, c.h, solid_jpeg(c.w, c.h, 250, 10, 10)}}};
    EXPECT_EQ(apply_delta_tiles(picture, delta), c.applies ? 1u : 0u) << c.what;
  }
  // The right/bottom tile landed: its corner pixel is red and opaque.
  const auto* px = &picture.rgba[((32 + 63) * 128 + 64 + 63) * 4];
  EXPECT_GT(px[0], 230);
  EXPECT_LT(px[1], 30);
  EXPECT_EQ(px[3], 255);

  msg::DeltaFrame other_size{64, 64, {msg::DeltaTile{0, 0, 8, 8, solid_jpeg(8, 8, 1, 2, 3)}}};
  EXPECT_EQ(apply_delta_tiles(picture, other_size), 0u);
  ViewerFrame empty;
  msg::DeltaFrame before_first{0, 0, {msg::DeltaTile{0, 0, 8, 8, solid_jpeg(8, 8, 1, 2, 3)}}};
  EXPECT_EQ(apply_delta_tiles(empty, before_first), 0u);
}

TEST_F(FramesFixture, WholeJpegPicturesAndTheirChangesAreDecodedOnTheDecoderThread) {
  // The pixel at (x, y) of the latest picture, as RGB.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    auto got = state->latest_frame.get();
    if (!got) return std::array<int, 3>{-1, -1, -1};
    const auto* p = &got->rgba[(y * got->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  {
    VideoQueue q = spawn_decoder_thread(state, live);
    // A change before any whole picture and one of another size apply to
    // nothing; a whole picture whose message names another size is never
    // shown.
    queue_video_frame(q, *state,
                      msg::DeltaFrame{64, 48, {msg::DeltaTile{0, 0, 16, 16, solid_jpeg(16, 16, 9, 9, 9)}}});
    queue_video_frame(q, *state, msg::JpegFrame{64, 40, solid_jpeg(64, 48, 0, 200, 0)});
    queue_video_frame(q, *state, msg::JpegFrame{64, 48, solid_jpeg(64, 48, 0, 200, 0)});
    queue_video_frame(q, *state,
                      msg::DeltaFrame{32, 32, {msg::DeltaTile{0, 0, 16, 16, solid_jpeg(16, 16, 9, 9, 9)}}});
    queue_video_frame(q, *state,
                      msg::DeltaFrame{64, 48, {msg::DeltaTile{0, 0, 16, 16, solid_jpeg(16, 16, 250, 0, 0)}}});
    ASSERT_TRUE(
        test::wait_until([&] { return state->frames_decoded.load() >= 2; }, std::chrono::seconds(10)));
    const auto corner = pixel(0, 0), far = pixel(63, 47);
    EXPECT_GT(corner[0], 230);
    EXPECT_LT(corner[1], 30);
    EXPECT_LT(far[0], 30);
    EXPECT_GT(far[1], 180);
  }
  EXPECT_EQ(state->frames_decoded.load(), 2u);
  EXPECT_NE(test::read_file(config.path() / "capture.log").find("jpeg 64x48 passt nicht zur Meldung 64x40"),
            std::string::npos);
}

TEST_F(FramesFixture, ChangesWaitForAWholePictureOnceTheQueueWasCut) {
  VideoQueue q = make_unserved_video_queue();
  const msg::DeltaFrame change{64, 48, {msg::DeltaTile{0, 0, 8, 8, solid_jpeg(8, 8, 1, 2, 3)}}};
  for (std::uint64_t i = 0; i < kMaxWaitingUnits; ++i) queue_video_frame(q, *state, change);
  EXPECT_EQ(keyframe_requests(), 0);
  queue_video_frame(q, *state, change);  // one too many: cut, a whole picture asked for
  EXPECT_EQ(keyframe_requests(), 1);
  queue_video_frame(q, *state, change);
  EXPECT_EQ(q.channel()->pending.load(), kMaxWaitingUnits);
  queue_video_frame(q, *state, msg::JpegFrame{64, 48, solid_jpeg(64, 48, 1, 2, 3)});
  EXPECT_EQ(q.channel()->pending.load(), kMaxWaitingUnits + 1);
  EXPECT_FALSE(q.channel()->awaiting_key.load());
}

TEST(JpegDecode, RefusesGarbageAndKeepsSize) {
  EXPECT_FALSE(decode_jpeg_rgba(std::vector<std::uint8_t>{1, 2, 3}).has_value());
  EXPECT_FALSE(decode_jpeg_rgba({}).has_value());
  auto pic = decode_jpeg_rgba(solid_jpeg(40, 30, 0, 200, 0));
  ASSERT_TRUE(pic.has_value());
  EXPECT_EQ(pic->width, 40u);
  EXPECT_EQ(pic->height, 30u);
  EXPECT_EQ(pic->pixels.size(), 40u * 30u * 4u);
}

}  // namespace
}  // namespace ze
