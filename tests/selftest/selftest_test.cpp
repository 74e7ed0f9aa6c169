// The picture-path diagnoses: the synthetic pictures and the round-trip
// verdict of the H.264 test on the real codecs, and the live tests' counting
// over a scripted capture backend.

#include "selftest/selftest.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/capture.h"
#include "host/encoder.h"
#include "picture/h264.h"
#include "picture/h264mac.h"

namespace ze {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool says_ok(const std::string& report) {
  return report == "OK\n" || report.starts_with("OK\n") || has(report, "\nOK\n");
}

// ---- synthetic pictures ----------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel(const std::vector<uint8_t>& rgb, uint32_t x, uint32_t y) {
  const std::size_t at = (std::size_t{y} * kSyntheticWidth + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

TEST(SyntheticPicture, RampsCheckerboardAndMovingBox) {
  constexpr Rgb kBox{250, 250, 40};
  struct Case {
    uint32_t index, x, y;
    Rgb want;
  };
  const Case cases[] = {
      {0, 0, 0, kBox},                 // picture 0 has its box at the corner
      {0, 159, 89, kBox},              // last pixel of the box
      {0, 160, 0, {21, 0, 200}},       // right of the box: ramps, even checker square
      {0, 8, 100, {1, 23, 40}},        // odd checker square
      {120, 120, 240, kBox},           // 2040 mod 1920, 1320 mod 1080
      {120, 119, 240, {15, 56, 200}},  // just left of it
      {112, 1919, 152, kBox},          // box at x 1904 runs into the right edge ...
      {112, 0, 152, {0, 35, 40}},      // ... and is cut off, not wrapped
      {1, 1919, 1079, {254, 254, 40}},
  };
  std::vector<uint8_t> rgb;
  for (const auto& c : cases) {
    synthetic_picture(c.index, rgb);
    ASSERT_EQ(rgb.size(), 6'220'800u);
    const Rgb got = pixel(rgb, c.x, c.y);
    EXPECT_EQ(got, c.want) << "picture " << c.index << " at " << c.x << "," << c.y << ": " << int(got.r)
                           << " " << int(got.g) << " " << int(got.b);
  }
}

// ---- comparison and verdict ------------------------------------------------

TEST(PictureError, ChannelDifferencesWithoutAlpha) {
  const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60};  // 2 x 1
  struct Case {
    const char* what;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> original;
    double mean;
    uint32_t max;
  };
  const Case cases[] = {
      {"equal, alpha ignored", {10, 20, 30, 0, 40, 50, 60, 7}, rgb, 0, 0},
      {"one channel off", {10, 20, 30, 255, 40, 50, 0, 255}, rgb, 10, 60},
      {"both directions count", {13, 17, 30, 255, 40, 50, 60, 255}, rgb, 1, 3},
      {"decoded picture too short", {10, 20, 30, 255, 40, 50, 60}, rgb, 255, 255},
      {"original too short", {10, 20, 30, 255, 40, 50, 60, 255}, {10, 20, 30, 40, 50}, 255, 255},
  };
  for (const auto& c : cases) {
    PictureError e = picture_error(c.original, c.rgba, 2, 1);
    EXPECT_DOUBLE_EQ(e.mean, c.mean) << c.what;
    EXPECT_EQ(e.max, c.max) << c.what;
  }
}

TEST(RoundTripVerdict, OkOnlyForAMatchingPicture) {
  struct Case {
    uint64_t pictures;
    std::optional<PictureError> compared;
    std::string want;
  };
  const Case cases[] = {
      {5, PictureError{1.64, 9}, "Bildfehler nach Encode+Decode: Mittel 1.64, Max 9 (von 255)\nOK\n"},
      {0, std::nullopt,
       "WARN: kein Bild konnte mit dem Original verglichen werden\nFAIL: der Decoder hat kein Bild "
       "geliefert\n"},
      {5, std::nullopt,
       "WARN: kein Bild konnte mit dem Original verglichen werden\nFAIL: kein dekodiertes Bild "
       "ueberprueft\n"},
      {5, PictureError{40.0, 250},
       "Bildfehler nach Encode+Decode: Mittel 40.00, Max 250 (von 255)\n"
       "FAIL: das dekodierte Bild weicht vom Original ab (erlaubt: Mittel 6.00, Max 96)\n"},
      {5, PictureError{0.5, 200},
       "Bildfehler nach Encode+Decode: Mittel 0.50, Max 200 (von 255)\n"
       "FAIL: das dekodierte Bild weicht vom Original ab (erlaubt: Mittel 6.00, Max 96)\n"},
      {5, PictureError{255, 255},
       "Bildfehler nach Encode+Decode: Mittel 255.00, Max 255 (von 255)\n"
       "FAIL: das dekodierte Bild weicht vom Original ab (erlaubt: Mittel 6.00, Max 96)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip_verdict(c.pictures, c.compared), c.want);
}

// One picture through the real encoder and decoder; the unit can be damaged
// on the way and the decoded picture is held against the given original.
std::string round_trip(uint32_t original, const std::function<void(std::vector<uint8_t>&)>& damage) {
  std::vector<uint8_t> rgb, nv12, rgba;
  synthetic_picture(0, rgb);
  rgb_to_nv12(rgb, kSyntheticWidth, kSyntheticHeight, nv12);
  auto encoder = vt_encoder_new(kSyntheticWidth, kSyntheticHeight, 30, 10'000'000);
  if (!encoder) return "encoder: " + encoder.error();
  auto units = vt_encode_frame(*encoder, nv12);
  if (!units || units->size() != 1) return "encode failed";
  std::vector<uint8_t> unit = (*units)[0].bytes;
  if (damage) damage(unit);
  VtDecoder decoder;
  auto picture = vt_decode_frame(decoder, unit, rgba);
  if (!picture) return "decode fehlgeschlagen: " + picture.error();
  synthetic_picture(original, rgb);
  std::optional<PictureError> compared;
  if (*picture && (*picture)->width == kSyntheticWidth && (*picture)->height == kSyntheticHeight)
    compared = picture_error(rgb, rgba, kSyntheticWidth, kSyntheticHeight);
  return round_trip_verdict(*picture ? 1 : 0, compared);
}

TEST(RoundTripVerdict, RealCodecsPassOnlyAnIntactRoundTrip) {
  EXPECT_TRUE(says_ok(round_trip(0, {}))) << round_trip(0, {});

  // The decoded picture held against the next picture: the box moved.
  std::string wrong = round_trip(1, {});
  EXPECT_FALSE(says_ok(wrong)) << wrong;
  EXPECT_TRUE(has(wrong, "FAIL: das dekodierte Bild weicht vom Original ab")) << wrong;

  // Slice data damaged behind the headers: whatever the decoder makes of it
  // (an error, no picture or a concealed one), it is never passed.
  std::string damaged = round_trip(0, [](std::vector<uint8_t>& unit) {
    for (std::size_t i = unit.size() / 4; i < unit.size(); i += 37) unit[i] ^= 0x5a;
  });
  EXPECT_FALSE(says_ok(damaged)) << damaged;
  EXPECT_TRUE(has(damaged, "FAIL") || has(damaged, "fehlgeschlagen")) << damaged;
}

TEST(H264SelfTest, NoFramesIsAFailure) {
  std::string report = h264_self_test(0);
  EXPECT_TRUE(
      report.ends_with("0 Frames -> 0 Einheiten (0 Keyframes), 0.0 KB/Frame, 0.00 Mbit/s bei 30 fps\n"
                       "RGB->NV12 0.00 ms/Frame (CPU) | encode 0.00 ms/Frame\n"
                       "FAIL: der Encoder hat nichts geliefert\n"))
      << report;
  EXPECT_FALSE(says_ok(report));
}

// ---- live tests over a scripted backend -------------------------------------

// A display whose grabs follow a script; each new picture is filled with its
// scene number, so equal scenes are unchanged pictures. After the script
// every grab is lost.
struct Step {
  GrabOutcome outcome;
  uint8_t scene = 0;
};

class ScriptedBackend final : public CaptureBackend {
 public:
  ScriptedBackend(uint32_t w, uint32_t h, std::deque<Step> script, bool makes_nv12)
      : w_(w), h_(h), script_(std::move(script)), makes_nv12_(makes_nv12) {}
  GrabOutcome grab(uint32_t) override {
    if (script_.empty()) return GrabOutcome::Lost;
    Step s = script_.front();
    script_.pop_front();
    if (s.outcome == GrabOutcome::Frame) pixels_.assign(std::size_t{w_} * h_ * 4, s.scene);
    return s.outcome;
  }
  FrameView frame() const override { return {pixels_.data(), w_, h_, true}; }
  std::pair<uint32_t, uint32_t> size() const override { return {w_, h_}; }
  std::pair<int32_t, int32_t> origin() const override { return {0, 0}; }
  CursorInfo cursor() override { return {}; }
  std::string name() const override { return "fake"; }
  // A backend that makes NV12 itself, here exactly as the CPU would.
  std::optional<std::vector<uint8_t>> scaled_frame(uint32_t w, uint32_t h, bool nv12) override {
    if (!nv12 || !makes_nv12_) return std::nullopt;
    std::vector<uint8_t> rgb = bgra_to_rgb_scaled(pixels_, w_, h_, w, h, true), out;
    rgb_to_nv12(rgb, w, h, out);
    return out;
  }

 private:
  uint32_t w_, h_;
  std::deque<Step> script_;
  bool makes_nv12_;
  std::vector<uint8_t> pixels_;
};

OpenCaptureFn scripted(uint32_t w, uint32_t h, std::deque<Step> script = {}, bool makes_nv12 = false) {
  return [=] { return std::make_unique<ScriptedBackend>(w, h, script, makes_nv12); };
}

// New picture, unchanged answer, the same picture again, a changed one, lost.
const std::deque<Step> kScript = {
    {GrabOutcome::Frame, 10}, {GrabOutcome::Unchanged}, {GrabOutcome::Frame, 10}, {GrabOutcome::Frame, 90}};

TEST(LiveSelfTests, WithoutADisplayOnlyThatIsSaid) {
  OpenCaptureFn none = [] { return std::unique_ptr<CaptureBackend>(); };
  EXPECT_EQ(gpu_scaler_self_test(5, none), "kein Capture-Backend\n");
  EXPECT_EQ(delta_self_test(5, none), "kein Capture-Backend\n");
  EXPECT_EQ(video_pipeline_self_test(5, none), "kein Capture-Backend\n");
  // A display that goes away after the first profile drops what was written.
  int opened = 0;
  OpenCaptureFn once = [&]() -> std::unique_ptr<CaptureBackend> {
    if (opened++ > 0) return nullptr;
    return std::make_unique<ScriptedBackend>(64, 48, kScript, false);
  };
  EXPECT_EQ(delta_self_test(5, once), "kein Capture-Backend\n");
}

TEST(LiveSelfTests, TargetSizesPerProfile) {
  struct Case {
    uint32_t w, h;
    std::string scaler, remote, game;
  };
  const Case cases[] = {
      {2560, 1440, "2560x1440 -> 1920x1080", "(2560x1440 -> 1920x1080)", "(2560x1440 -> 1280x720)"},
      {1280, 800, "1280x800 -> 1280x800", "(1280x800 -> 1280x800)", "(1280x800 -> 1280x800)"},
      {1367, 769, "1367x769 -> 1366x768", "(1367x769 -> 1366x768)", "(1367x769 -> 1280x720)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_scaler_self_test(0, scripted(c.w, c.h)),
              "backend fake " + c.scaler + "\nGPU-Scaler nicht verfuegbar (Fallback CPU)\n");
    std::string delta = delta_self_test(0, scripted(c.w, c.h));
    EXPECT_TRUE(delta.starts_with("Fernwartung  fake " + c.remote + " | 0 Frames, 0 unveraendert in "))
        << delta;
    EXPECT_TRUE(has(delta, "\nSpiel        fake " + c.game + " | 0 Frames")) << delta;
  }
}

TEST(LiveSelfTests, DeltaTestCountsPicturesAndMessages) {
  std::string report = delta_self_test(10, scripted(64, 48, kScript));
  // Per profile: three new pictures, one unchanged answer; the repeated
  // picture sends nothing, the first and the all-new third go out whole.
  for (std::string head : {"Fernwartung  fake (64x48 -> 64x48) | 3 Frames, 1 unveraendert in ",
                           "Spiel        fake (64x48 -> 64x48) | 3 Frames, 1 unveraendert in "}) {
    EXPECT_TRUE(has(report, head)) << report;
  }
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 4) << report;
  const std::string second = report.substr(report.find('\n') + 1);
  EXPECT_TRUE(second.starts_with("             capture ")) << report;
  EXPECT_TRUE(has(second, " fps moeglich, 2 gesendet (2 Keyframes), ")) << report;
}

TEST(LiveSelfTests, PipelineTestComparesBothCoders) {
  struct Case {
    bool makes_nv12;
    std::string origin;
  };
  const Case cases[] = {
      {false, "NV12 wird auf der CPU erzeugt (kein GPU-Scaler)\n"},
      {true,
       "NV12 kommt von der GPU | Abweichung zur CPU-Konvertierung: Mittel 0.00, Max 0 (Y-Ebene 3072 Byte)\n"},
  };
  for (const auto& c : cases) {
    std::string report = video_pipeline_self_test(10, scripted(64, 48, kScript, c.makes_nv12));
    EXPECT_TRUE(
        report.starts_with("== Fernwartung == fake 64x48 -> 64x48 @60 fps\nencoder x264 (Software)\n" +
                           c.origin + "3 Frames, 1 unveraendert | capture "))
        << report;
    EXPECT_TRUE(has(report, "\n== Spiel == fake 64x48 -> 64x48 @60 fps\n")) << report;
    EXPECT_TRUE(has(report, " ms/Frame | 3 Einheiten (1 Key), ")) << report;
    EXPECT_TRUE(has(report, "JPEG  : encode ")) << report;
    EXPECT_TRUE(has(report, " ms/Frame | 2 gesendet, ")) << report;
    EXPECT_TRUE(has(report, "=> H.264 braucht ")) << report;
  }
}

TEST(LiveSelfTests, PipelineSkipsAProfileWithoutEncoder) {
  std::string report = video_pipeline_self_test(3, scripted(8, 8, kScript));
  EXPECT_EQ(report,
            "== Fernwartung == fake 8x8 -> 8x8 @60 fps\nkein H.264 Encoder: Bild zu klein fuer H.264\n"
            "== Spiel == fake 8x8 -> 8x8 @60 fps\nkein H.264 Encoder: Bild zu klein fuer H.264\n");
}

}  // namespace
}  // namespace ze
