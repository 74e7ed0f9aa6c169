#include "audio/adpcm.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ze {
namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

// Worked through by hand from the coder's tables.
TEST(Adpcm, EncodesKnownFrames) {
  struct Case {
    const char* what;
    Samples in;
    Bytes out;
  };
  const Case cases[] = {
      {"no samples", {}, {0x00, 0x00, 0x18}},
      {"flat, odd count: last code alone in the low nibble",
       {1000, 1000, 1000},
       {0xE8, 0x03, 0x18, 0x80, 0x08}},
      {"jump to the top: earlier code low, later high", {0, 32767}, {0x00, 0x00, 0x18, 0x70}},
      {"negative first sample", {-2, -2}, {0xFE, 0xFF, 0x18, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(adpcm_encode(c.in), c.out);
  }
}

TEST(Adpcm, DecodesKnownFramesWithIndexClamping) {
  struct Case {
    const char* what;
    Bytes in;
    Samples out;
  };
  const Case cases[] = {
      {"shorter than 4 bytes holds no code", {0x00, 0x00, 0x18}, {}},
      {"flat frame, both nibbles of the last byte", {0xE8, 0x03, 0x18, 0x80, 0x08}, {1009, 1001, 994, 1000}},
      {"low nibble first", {0x00, 0x00, 0x18, 0x70}, {9, 132}},
      {"index 200 counts as 88, predictor saturates", {0x00, 0x00, 200, 0x77}, {32767, 32767}},
      {"index 88 itself", {0x00, 0x00, 88, 0x77}, {32767, 32767}},
      {"saturates at the bottom", {0x00, 0x00, 88, 0xFF}, {-32768, -32768}},
      {"index stays at 0 below the table", {0x05, 0x00, 0, 0x00, 0x00}, {5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(adpcm_decode(c.in), c.out);
  }
}

TEST(Adpcm, FrameSizesFollowTheSampleCount) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 479u, 480u}) {
    SCOPED_TRACE(n);
    const auto frame = adpcm_encode(Samples(n, 7));
    EXPECT_EQ(frame.size(), 3 + (n + 1) / 2);
    if (n % 2 == 1) {
      EXPECT_EQ(frame.back() >> 4, 0);
    }
  }
  EXPECT_EQ(adpcm_encode(Samples(480, 1000)).size(), kFrameBytes);
  const auto flat = adpcm_decode(adpcm_encode(Samples(480, 1000)));
  ASSERT_EQ(flat.size(), 480u);
  EXPECT_EQ(flat[0], 1009);
}

TEST(Adpcm, ASineSurvivesTheRoundTripClosely) {
  Samples in(480);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 24000));
  const auto out = adpcm_decode(adpcm_encode(in));
  ASSERT_EQ(out.size(), in.size());
  double error = 0;
  for (std::size_t i = 100; i < in.size(); ++i) error += std::abs(out[i] - in[i]);
  EXPECT_LT(error / 380, 300);  // after the step size has adapted
}

TEST(Level, MeanMagnitudeAgainst3000) {
  struct Case {
    Samples in;
    std::uint32_t level;
  };
  const Case cases[] = {
      {{}, 0},
      {Samples(480, 1500), 50},
      {Samples(480, -1500), 50},
      {Samples(480, 3000), 100},
      {Samples(10, -32768), 100},
      {Samples(480, 2999), 99},
      {{1, 2}, 0},  // mean rounded down to 1
      {{29, 31}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(block_level(c.in), c.level) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace ze
