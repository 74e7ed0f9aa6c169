#include "host/video.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "picture/h264.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// RGB24 picture: grey background with a dark 16 x 16 square at (x, 8).
CapturedFrame rgb_frame(uint32_t w, uint32_t h, uint32_t square_x = 8) {
  CapturedFrame f{std::vector<uint8_t>(size_t(w) * h * 3, 180), w, h, false};
  for (uint32_t y = 8; y < std::min(h, 24u); ++y)
    for (uint32_t x = square_x; x < std::min(w, square_x + 16); ++x)
      for (int c = 0; c < 3; ++c) f.data[(size_t(y) * w + x) * 3 + c] = uint8_t(30 + 40 * c);
  return f;
}

CapturedFrame nv12_frame(uint32_t w, uint32_t h, uint32_t square_x = 8) {
  auto rgb = rgb_frame(w, h, square_x);
  CapturedFrame f{{}, w, h, true};
  rgb_to_nv12(rgb.data, w, h, f.data);
  return f;
}

// The coder with its flags, a ManualClock and everything it sends and logs collected.
struct Rig {
  std::atomic<bool> key_frame{false};
  std::atomic<bool> allow_h264{false};
  std::atomic<uint8_t> mode{0};
  ManualClock clock;
  SharedState shared{"wss://127.0.0.1:1"};
  std::vector<SessionMessage> sent;
  std::vector<std::string> log;
  std::vector<std::string> status;
  std::vector<uint32_t> bit_rates;  // of every encoder made
  VideoIo io;
  VideoCoder coder;

  explicit Rig(VideoSettings settings = {}) {
    io.send = [this](const SessionMessage& m) { sent.push_back(m); };
    io.log = [this](const std::string& l) { log.push_back(l); };
    io.set_status = [this](const std::string& s) { status.push_back(s); };
    io.shared = &shared;
    io.clock = &clock;
    io.new_encoder = [this](uint32_t w, uint32_t h, uint32_t rate, uint32_t bits) {
      bit_rates.push_back(bits);
      EXPECT_EQ(rate, 60u);
      return vt_encoder_new(w, h, rate, bits);
    };
    io.encode = [this](VtEncoder& enc, std::span<const uint8_t> nv12) {
      ++encodes;
      return vt_encode_frame(enc, nv12);
    };
    io.encode_skipped = [](VtEncoder& enc) { return vt_encode_skipped(enc); };
    coder = new_video_coder(settings, io);
  }
  std::atomic<uint64_t> coded_repeat{0};
  int encodes = 0;  // H.264 pictures coded
  VideoFlags flags() { return {key_frame, allow_h264, mode, &coded_repeat}; }
  // Codes one picture and returns what it sent.
  std::vector<SessionMessage> code(const CapturedFrame& f) {
    const size_t before = sent.size();
    code_picture(coder, flags(), io, f);
    return {sent.begin() + ptrdiff_t(before), sent.end()};
  }
};

// The one message of kind T that a picture gave (a copy: callers pass temporaries).
template <class T>
T only(const std::vector<SessionMessage>& m) {
  EXPECT_EQ(m.size(), 1u);
  if (m.size() != 1 || !std::holds_alternative<T>(m[0])) {
    ADD_FAILURE() << "unexpected message kind";
    return T{};
  }
  return std::get<T>(m[0]);
}

std::vector<int> nal_types(const msg::Bytes& unit) {
  std::vector<int> t;
  for (auto nal : split_annex_b(unit)) t.push_back(nal_type(nal[0]));
  return t;
}

TEST(VideoCoder, JpegFullFrameFirstThenTilesThenNothingAndKeyFrameRequestsFullFrame) {
  Rig rig;
  auto first = rig.code(rgb_frame(192, 128));
  EXPECT_EQ(only<msg::JpegFrame>(first).width, 192u);
  auto moved = rig.code(rgb_frame(192, 128, 80));
  const auto delta = only<msg::DeltaFrame>(moved);
  EXPECT_FALSE(delta.tiles.empty());
  EXPECT_TRUE(rig.code(rgb_frame(192, 128, 80)).empty()) << "unchanged picture";
  rig.key_frame = true;
  only<msg::JpegFrame>(rig.code(rgb_frame(192, 128, 80)));
  EXPECT_FALSE(rig.key_frame.load());
  auto& state = std::get<JpegSlot>(rig.coder.slot).state;
  EXPECT_EQ(state.full_quality, 68);
  EXPECT_EQ(state.tile_quality, 78);
  rig.mode = kGameMode;  // new qualities: a full frame again
  only<msg::JpegFrame>(rig.code(rgb_frame(192, 128, 80)));
  EXPECT_EQ(state.full_quality, 48);
  EXPECT_EQ(state.tile_quality, 55);
  EXPECT_TRUE(rig.status.empty());
}

TEST(VideoCoder, H264UnitsStartWithParameterSetsAndKeyFrameRequestsGiveIdr) {
  Rig rig;
  rig.allow_h264 = true;
  VtDecoder decoder;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < 6; ++i) {
    rig.key_frame = (i == 4);
    // Capture hands NV12 once H.264 is allowed; an RGB picture is converted.
    auto frame = i == 2 ? rgb_frame(64, 48, 4 * i) : nv12_frame(64, 48, 4 * i);
    const auto unit = only<msg::H264Frame>(rig.code(frame));
    EXPECT_EQ(unit.width, 64u);
    EXPECT_EQ(unit.height, 48u);
    const bool want_key = i == 0 || i == 4;
    EXPECT_EQ(unit.key_frame, want_key) << i;
    const auto types = nal_types(unit.unit);
    if (want_key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ((std::vector<int>{types.begin(), types.begin() + 3}), (std::vector<int>{7, 8, 5})) << i;
    }
    auto picture = vt_decode_frame(decoder, unit.unit, rgba);
    ASSERT_TRUE(picture.has_value()) << picture.error();
    EXPECT_EQ(*picture, (PictureSize{64, 48}));
  }
  EXPECT_FALSE(rig.key_frame.load());
  EXPECT_EQ(rig.status, std::vector<std::string>{"Video: H.264 x264 (Software) 64x48"});
  EXPECT_EQ(rig.bit_rates, std::vector<uint32_t>{12'000'000});
}

// A link that falls behind: pictures are dropped, never queued, and the
// first picture after a drop needs nothing the viewer may have missed.
TEST(VideoCoder, PicturesAreDroppedWhileTheLinkIsBehindAndTheNextOneStandsAlone) {
  for (const bool h264 : {false, true}) {
    SCOPED_TRACE(h264 ? "h264" : "jpeg");
    Rig rig;
    rig.allow_h264 = h264;
    std::size_t waiting = 0;
    rig.io.backlog = [&] { return waiting; };
    auto frame = [&](uint32_t x) { return h264 ? nv12_frame(192, 128, x) : rgb_frame(192, 128, x); };
    auto is_standalone = [](const std::vector<SessionMessage>& m) {
      if (m.size() != 1) return false;
      if (auto* u = std::get_if<msg::H264Frame>(&m[0])) return u->key_frame;
      return std::holds_alternative<msg::JpegFrame>(m[0]);
    };
    EXPECT_TRUE(is_standalone(rig.code(frame(0))));
    waiting = kPictureBacklogLimit;  // at the limit: still coded, and not stand-alone
    EXPECT_FALSE(is_standalone(rig.code(frame(4))));
    waiting = kPictureBacklogLimit + 1;
    for (uint32_t x = 8; x < 40; x += 4) EXPECT_TRUE(rig.code(frame(x)).empty()) << x;
    EXPECT_EQ(rig.coder.dropped, 8u);
    waiting = 0;
    EXPECT_TRUE(is_standalone(rig.code(frame(44))));
    EXPECT_FALSE(is_standalone(rig.code(frame(48)))) << "back to the cheap pictures";
    EXPECT_EQ(std::count_if(rig.log.begin(), rig.log.end(),
                            [](const std::string& l) { return l.find("ausgelassen") != std::string::npos; }),
              1);
  }
}

// The capture side's repeat of a picture: with its pixels, or without them
// once the coder said it holds that picture's key picture.
CapturedFrame repeat_of(CapturedFrame f, uint64_t picture, bool with_pixels) {
  f.repeat = true;
  f.picture = picture;
  if (!with_pixels) f.data.clear();
  return f;
}

CapturedFrame picture_no(CapturedFrame f, uint64_t picture) {
  f.picture = picture;
  return f;
}

TEST(VideoCoder, AStillScreensRepeatsSendItsKeyPictureAgainWithoutCoding) {
  for (const bool h264 : {false, true}) {
    SCOPED_TRACE(h264 ? "h264" : "jpeg");
    Rig rig;
    rig.allow_h264 = h264;
    auto frame = [&](uint32_t x) { return h264 ? nv12_frame(192, 128, x) : rgb_frame(192, 128, x); };
    rig.code(picture_no(frame(8), 1));
    rig.code(picture_no(frame(40), 2));
    // The first repeat is coded as a key picture and kept.
    rig.key_frame = true;
    const auto key = rig.code(repeat_of(frame(40), 2, true));
    ASSERT_EQ(key.size(), 1u);
    const bool is_key =
        h264 ? std::get<msg::H264Frame>(key[0]).key_frame : std::holds_alternative<msg::JpegFrame>(key[0]);
    EXPECT_TRUE(is_key);
    EXPECT_EQ(rig.coded_repeat.load(), 2u);
    const int encodes = rig.encodes;
    // Later repeats, even without pixels, are the same messages, not coded.
    for (int i = 0; i < 3; ++i) {
      rig.key_frame = true;
      EXPECT_EQ(rig.code(repeat_of(frame(40), 2, i == 0)), key) << i;
      EXPECT_FALSE(rig.key_frame.load());
    }
    EXPECT_EQ(rig.encodes, encodes);
    // A new picture ends it.
    rig.code(picture_no(frame(60), 3));
    EXPECT_EQ(rig.coded_repeat.load(), 0u);
    // A repeat without pixels the coder no longer holds sends nothing and
    // keeps the key-frame request, so capture hands the pixels over again.
    rig.key_frame = true;
    EXPECT_TRUE(rig.code(repeat_of(frame(60), 3, false)).empty());
    EXPECT_TRUE(rig.key_frame.load());
    EXPECT_EQ(rig.coded_repeat.load(), 0u);
    // A held key picture made for another mode is not sent again.
    EXPECT_EQ(rig.code(repeat_of(frame(60), 3, true)).size(), 1u);
    EXPECT_EQ(rig.coded_repeat.load(), 3u);
    rig.mode = kGameMode;
    rig.key_frame = true;
    EXPECT_TRUE(rig.code(repeat_of(frame(60), 3, false)).empty());
    EXPECT_TRUE(rig.key_frame.load());
    EXPECT_EQ(rig.coded_repeat.load(), 0u);
  }
}

// A decoder that got the key picture several times decodes what follows
// exactly as one that got it once.
TEST(VideoCoder, H264KeyPictureSentAgainLeavesTheDecoderWhereItWas) {
  Rig rig;
  rig.allow_h264 = true;
  std::vector<msg::H264Frame> units;
  auto code = [&](const CapturedFrame& f) {
    for (auto& m : rig.code(f)) units.push_back(std::get<msg::H264Frame>(m));
  };
  code(picture_no(nv12_frame(192, 128, 8), 1));
  code(picture_no(nv12_frame(192, 128, 30), 2));
  rig.key_frame = true;
  code(repeat_of(nv12_frame(192, 128, 30), 2, true));
  const std::size_t key_at = units.size() - 1;
  rig.key_frame = true;
  code(repeat_of(nv12_frame(192, 128, 30), 2, false));
  rig.key_frame = true;
  code(repeat_of(nv12_frame(192, 128, 30), 2, false));
  code(picture_no(nv12_frame(192, 128, 90), 3));
  code(picture_no(nv12_frame(192, 128, 120), 4));
  ASSERT_EQ(units.size(), 7u);
  EXPECT_EQ(units[key_at + 1], units[key_at]);
  EXPECT_FALSE(units[5].key_frame);

  auto decode_all = [](const std::vector<msg::H264Frame>& feed) {
    VtDecoder decoder;
    std::vector<uint8_t> rgba;
    for (const auto& u : feed) {
      auto picture = vt_decode_frame(decoder, u.unit, rgba);
      EXPECT_TRUE(picture.has_value()) << picture.error();
    }
    return rgba;
  };
  const std::vector<msg::H264Frame> once{units[key_at], units[5], units[6]};
  const std::vector<msg::H264Frame> thrice{units.begin() + std::ptrdiff_t(key_at), units.end()};
  const auto expected = decode_all(once);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(decode_all(thrice), expected);
}

// The once-a-second repeat of a still screen nobody asked a key picture
// for: on the H.264 path a picture with every block skipped, a few bytes
// that decode to the same pixels, and the stream after it decodes exactly
// as without it; on the JPEG path the whole picture.
TEST(VideoCoder, StillScreenRepeatIsASkippedPictureOnH264AndTheWholePictureOnJpeg) {
  Rig rig;
  rig.allow_h264 = true;
  std::vector<msg::H264Frame> with_skips;
  auto code = [&](const CapturedFrame& f) {
    auto m = rig.code(f);
    EXPECT_EQ(m.size(), 1u);
    for (auto& x : m) with_skips.push_back(std::get<msg::H264Frame>(x));
  };
  code(picture_no(nv12_frame(192, 128, 8), 1));
  code(picture_no(nv12_frame(192, 128, 30), 2));
  const int encodes = rig.encodes;
  for (int i = 0; i < 3; ++i) {
    code(repeat_of(nv12_frame(192, 128, 30), 2, true));
    EXPECT_FALSE(with_skips.back().key_frame);
    EXPECT_LT(with_skips.back().unit.size(), 40u);
  }
  EXPECT_EQ(rig.encodes, encodes);
  for (uint32_t x : {60u, 90u}) code(picture_no(nv12_frame(192, 128, x), x));
  code(repeat_of(nv12_frame(192, 128, 90), 90, true));
  // A key picture asked for is one, still screen or not.
  rig.key_frame = true;
  code(repeat_of(nv12_frame(192, 128, 90), 90, true));
  EXPECT_TRUE(with_skips.back().key_frame);

  auto decode_each = [](const std::vector<msg::H264Frame>& feed) {
    VtDecoder decoder;
    std::vector<std::vector<uint8_t>> pictures;
    for (const auto& u : feed) {
      std::vector<uint8_t> rgba;
      auto picture = vt_decode_frame(decoder, u.unit, rgba);
      EXPECT_TRUE(picture && *picture) << (picture ? "kein Bild" : picture.error());
      pictures.push_back(rgba);
    }
    return pictures;
  };
  const auto got = decode_each(with_skips);
  ASSERT_EQ(got.size(), 9u);
  for (int i : {2, 3, 4}) EXPECT_EQ(got[i], got[1]) << i;
  EXPECT_EQ(got[7], got[6]);
  // The same pictures through an encoder of their own, without repeats.
  auto encoder = vt_encoder_new(192, 128, 60, 12'000'000);
  ASSERT_TRUE(encoder);
  std::vector<msg::H264Frame> without;
  for (uint32_t x : {8u, 30u, 60u, 90u}) {
    auto units = vt_encode_frame(*encoder, nv12_frame(192, 128, x).data);
    ASSERT_TRUE(units && units->size() == 1u);
    without.push_back({192, 128, (*units)[0].key, std::move((*units)[0].bytes)});
  }
  const auto plain = decode_each(without);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(got[5], plain[2]);
  EXPECT_EQ(got[6], plain[3]);

  Rig jpeg;
  jpeg.code(picture_no(rgb_frame(192, 128, 8), 1));
  EXPECT_EQ(only<msg::JpegFrame>(jpeg.code(repeat_of(rgb_frame(192, 128, 8), 1, true))).width, 192u);
}

TEST(VideoCoder, H264EncoderIsRemadeForNewSizeAndModeAndDroppedWhenDisallowed) {
  Rig rig;
  rig.allow_h264 = true;
  only<msg::H264Frame>(rig.code(nv12_frame(64, 48)));
  EXPECT_FALSE(only<msg::H264Frame>(rig.code(nv12_frame(64, 48, 12))).key_frame);
  const auto resized = only<msg::H264Frame>(rig.code(nv12_frame(96, 64)));
  EXPECT_TRUE(resized.key_frame);
  EXPECT_EQ(resized.width, 96u);
  rig.mode = kGameMode;
  EXPECT_TRUE(only<msg::H264Frame>(rig.code(nv12_frame(96, 64, 20))).key_frame);
  EXPECT_EQ(rig.bit_rates, (std::vector<uint32_t>{12'000'000, 12'000'000, 15'000'000}));
  EXPECT_EQ(std::get<H264Slot>(rig.coder.slot).mode, kGameMode);
  // The viewer withdraws H.264: back to JPEG with a fresh reference.
  rig.allow_h264 = false;
  EXPECT_EQ(only<msg::JpegFrame>(rig.code(rgb_frame(96, 64))).width, 96u);
  EXPECT_TRUE(std::holds_alternative<JpegSlot>(rig.coder.slot));
}

TEST(VideoCoder, EncoderThatCannotBeMadeFallsBackToJpeg) {
  struct Case {
    bool nv12;
    size_t messages;  // an RGB picture still goes out as JPEG, an NV12 one can't
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    Rig rig;
    rig.allow_h264 = true;
    auto sent = rig.code(c.nv12 ? nv12_frame(8, 8) : rgb_frame(8, 8));
    EXPECT_EQ(sent.size(), c.messages);
    if (c.messages) only<msg::JpegFrame>(sent);
    EXPECT_EQ(rig.log, std::vector<std::string>{"h264 aus, bleibe bei JPEG: Bild zu klein fuer H.264"});
    EXPECT_FALSE(rig.allow_h264.load());
    EXPECT_TRUE(std::holds_alternative<JpegSlot>(rig.coder.slot));
    EXPECT_TRUE(rig.status.empty());
  }
}

TEST(VideoCoder, EncodeFailureDropsThePictureAndStaysOnJpegUntilAllowedAgain) {
  Rig rig;
  int calls = 0;
  rig.io.encode = [&](VtEncoder& e, std::span<const uint8_t> nv12) -> Result<std::vector<H264Unit>> {
    if (++calls == 2) return fail("Kodierer meldet -12902");
    return vt_encode_frame(e, nv12);
  };
  rig.allow_h264 = true;
  only<msg::H264Frame>(rig.code(nv12_frame(64, 48)));
  EXPECT_TRUE(rig.code(nv12_frame(64, 48, 16)).empty());
  EXPECT_EQ(rig.log, std::vector<std::string>{"h264 encode: Kodierer meldet -12902 - zurueck auf JPEG"});
  EXPECT_FALSE(rig.allow_h264.load());
  // Capture now delivers RGB24: a full JPEG frame, then tiles.
  only<msg::JpegFrame>(rig.code(rgb_frame(320, 128, 16)));
  only<msg::DeltaFrame>(rig.code(rgb_frame(320, 128, 40)));
  // The viewer allows H.264 again: a new encoder, starting with a key frame.
  rig.allow_h264 = true;
  EXPECT_TRUE(only<msg::H264Frame>(rig.code(nv12_frame(64, 48))).key_frame);
}

TEST(VideoCoder, ConfigurationSwitchesForbidH264AndTiles) {
  struct Case {
    const char* name;
    VideoSettings settings;
    bool full_frames_only;
  } cases[] = {
      {"QX_NOH264", {.no_h264 = true}, false},
      {"QX_NODELTA", {.full_frames_only = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.settings);
    rig.allow_h264 = true;
    rig.key_frame = true;
    // The first NV12 picture is dropped and capture is told to send RGB24;
    // the key-frame request waits for a picture that can carry it.
    EXPECT_TRUE(rig.code(nv12_frame(320, 128)).empty());
    EXPECT_FALSE(rig.allow_h264.load());
    EXPECT_TRUE(rig.key_frame.load());
    only<msg::JpegFrame>(rig.code(rgb_frame(320, 128)));
    EXPECT_FALSE(rig.key_frame.load());
    auto unchanged = rig.code(rgb_frame(320, 128));
    auto moved = rig.code(rgb_frame(320, 128, 70));
    if (c.full_frames_only) {
      only<msg::JpegFrame>(unchanged);
      only<msg::JpegFrame>(moved);
    } else {
      EXPECT_TRUE(unchanged.empty());
      only<msg::DeltaFrame>(moved);
    }
    EXPECT_TRUE(rig.bit_rates.empty()) << "no encoder may be made";
    EXPECT_TRUE(rig.log.empty());
  }
}

TEST(VideoSettings, ReadFromEnvironmentOnceEmptyValuesCountAsSet) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool full, no_h264;
  } cases[] = {
      {{}, false, false},
      {{{"QX_NODELTA", ""}}, true, false},
      {{{"QX_NOSKIP", "0"}}, true, false},
      {{{"QX_NOH264", "1"}}, false, true},
      {{{"QX_NOH264", "\xff"}}, false, false},  // not UTF-8: not set
  };
  for (const char* v : {"QX_NODELTA", "QX_NOSKIP", "QX_NOH264"}) unsetenv(v);
  for (const auto& c : cases) {
    for (auto [k, v] : c.env) setenv(k, v, 1);
    const auto s = read_video_settings();
    EXPECT_EQ(s.full_frames_only, c.full);
    EXPECT_EQ(s.no_h264, c.no_h264);
    for (auto [k, v] : c.env) unsetenv(k);
  }
}

TEST(VideoCoder, StatisticsPerWholeSecondWindowAndLogOnlyInTheFirstTwelveSeconds) {
  Rig rig;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    auto sent = rig.code(rgb_frame(320, 128, 8 + 20 * i));
    ASSERT_EQ(sent.size(), 1u);
    bytes += std::visit(
        [](const auto& m) -> uint64_t {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, msg::JpegFrame>) {
            return m.jpeg.size();
          } else if constexpr (std::is_same_v<T, msg::DeltaFrame>) {
            uint64_t n = 0;
            for (auto& t : m.tiles) n += t.jpeg.size();
            return n;
          }
          return 0;
        },
        sent[0]);
    EXPECT_TRUE(rig.log.empty()) << "window not over yet";
  }
  rig.clock.advance(1500ms);
  EXPECT_TRUE(rig.code(rgb_frame(320, 128, 68)).size() == 1);
  const auto last = rig.sent.back();
  const auto& tiles = std::get<msg::DeltaFrame>(last).tiles;
  for (auto& t : tiles) bytes += t.jpeg.size();
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0], fmt::format("encoder: 4 Pakete, {} kB, codec jpeg", bytes / 1024));
  const auto stats = rig.shared.stats.get();
  EXPECT_FLOAT_EQ(stats.fps, 4 / 1.5f);
  EXPECT_FLOAT_EQ(stats.kbit_per_s, float(bytes) * 8 / 1000 / 1.5f);
  // Unchanged pictures are counted as pictures that reached the encoder, but nothing was sent.
  rig.clock.advance(11s);
  EXPECT_TRUE(rig.code(rgb_frame(320, 128, 68)).empty());
  EXPECT_EQ(rig.log.size(), 1u) << "no log line after 12 s";
  EXPECT_FLOAT_EQ(rig.shared.stats.get().fps, 0.0f);
}

// A capture thread stand-in: hands over the given pictures one by one, then
// either ends (closing the channel) or waits for the stop flag.
struct FakeCapture {
  std::vector<CapturedFrame> pictures;
  bool end_after = true;
  std::atomic<bool> joined_after_stop{false};
  std::atomic<int> started{0};

  std::function<std::thread(CaptureThreadArgs)> starter() {
    return [this](CaptureThreadArgs a) {
      ++started;
      return std::thread([this, a = std::move(a)] {
        for (auto& p : pictures) {
          while (!a.frames.try_send(p)) {
            if (a.stop.load()) break;
            std::this_thread::sleep_for(1ms);
          }
        }
        if (!end_after)
          while (!a.stop.load()) std::this_thread::sleep_for(1ms);
        // Wait until the video thread took the last picture.
        while (a.frames.full() && !a.stop.load()) std::this_thread::sleep_for(1ms);
        a.frames.close();
        joined_after_stop = a.stop.load();
      });
    };
  }
};

HostVideoArgs thread_args(std::vector<SessionMessage>& sent, std::mutex& m) {
  HostVideoArgs a;
  a.stop = std::make_shared<std::atomic<bool>>(false);
  a.mode = std::make_shared<std::atomic<uint8_t>>(0);
  a.display_index = std::make_shared<std::atomic<uint8_t>>(0);
  a.key_frame = std::make_shared<std::atomic<bool>>(false);
  a.allow_h264 = std::make_shared<std::atomic<bool>>(false);
  a.display_rect = std::make_shared<SharedDisplayRect>();
  a.shared = std::make_shared<SharedState>("wss://127.0.0.1:1");
  a.io.send = [&](const SessionMessage& msg) {
    std::lock_guard lock(m);
    sent.push_back(msg);
  };
  a.io.log = [](const std::string&) {};
  a.settings = VideoSettings{};
  a.wait = 20ms;
  return a;
}

TEST(HostVideoThread, CodesEveryPictureAndEndsWhenCaptureEnds) {
  std::vector<SessionMessage> sent;
  std::mutex m;
  FakeCapture capture;
  for (uint32_t i = 0; i < 4; ++i) capture.pictures.push_back(rgb_frame(320, 128, 8 + 20 * i));
  auto args = thread_args(sent, m);
  auto stop = args.stop;
  args.start_capture = capture.starter();
  run_host_video_thread(std::move(args));  // returns once capture closed its channel
  EXPECT_EQ(capture.started.load(), 1);
  EXPECT_TRUE(stop->load());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<msg::JpegFrame>(sent[0]));
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::holds_alternative<msg::DeltaFrame>(sent[i])) << i;
}

TEST(HostVideoThread, StopFlagEndsTheThreadAndJoinsCapture) {
  std::vector<SessionMessage> sent;
  std::mutex m;
  FakeCapture capture;
  capture.end_after = false;
  capture.pictures.push_back(nv12_frame(64, 48));
  auto args = thread_args(sent, m);
  *args.allow_h264 = true;
  auto stop = args.stop;
  args.start_capture = capture.starter();
  std::thread video(run_host_video_thread, std::move(args));
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(m);
        return !sent.empty();
      },
      10s));
  stop->store(true);
  video.join();
  EXPECT_TRUE(capture.joined_after_stop.load()) << "capture thread must have ended before the video thread";
  std::lock_guard lock(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::get<msg::H264Frame>(sent[0]).key_frame);
}

}  // namespace
}  // namespace ze
