// The animated avatar picture: which colour the mouth, eyes and background
// show at a given picture number and microphone level.

#include "meeting/avatarbild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ze {
namespace {

using Rgb = std::array<int, 3>;

Rgb at(const AvatarCanvas& c, float x, float y) {
  const size_t i = (size_t(std::lround(std::floor(y))) * c.width + size_t(std::lround(std::floor(x)))) * 3;
  return {c.pixels[i], c.pixels[i + 1], c.pixels[i + 2]};
}

Rgb rgb(uint32_t rrggbb) {
  return {int(rrggbb >> 16 & 0xff), int(rrggbb >> 8 & 0xff), int(rrggbb & 0xff)};
}

// Colours of the table, within the blending at a shape's soft edge.
::testing::AssertionResult near(const Rgb& got, const Rgb& want) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(got[k] - want[k]) > 8)
      return ::testing::AssertionFailure() << "(" << got[0] << "," << got[1] << "," << got[2] << ") is not ("
                                           << want[0] << "," << want[1] << "," << want[2] << ")";
  return ::testing::AssertionSuccess();
}

// The head bobs by a few pixels; features are looked up relative to it.
float head_row(uint64_t frame) {
  return 180.0f + std::sin(float(frame) * 0.06f) * 2.88f;
}

constexpr uint32_t kSkin1 = 0xEAC09C, kMouth = 0x6E2C33, kTeeth = 0xEEEEEE, kPupil = 0x111114,
                   kGlint = 0xFFFFFF, kIris0 = 0x3A2A1E;

// Draws the pictures for a run of levels; the last one is returned.
struct Animation {
  AvatarMotion motion;
  AvatarCanvas canvas;
  AvatarPose pose;
  void go(const AvatarLook& look, float level, int pictures) {
    for (int i = 0; i < pictures; ++i) {
      pose = advance_avatar(motion, level);
      draw_avatar(canvas, look, pose);
    }
  }
};

TEST(AvatarPicture, MouthAndEyesAtTimeAndLevel) {
  struct Case {
    const char* what;
    int pictures;  // drawn so far, the last one checked
    float level;
    bool glasses;
    Rgb mouth_centre, above_mouth, below_mouth, left_eye, glint;
  } cases[] = {
      // Silent: a thin closed mouth, open eyes with their glint.
      {"silent", 20, 0.0f, false, rgb(kMouth), rgb(kSkin1), rgb(kSkin1), rgb(kPupil), rgb(kGlint)},
      // Speaking: the mouth opens wide and shows the teeth.
      {"speaking", 20, 0.5f, false, rgb(kMouth), rgb(kTeeth), rgb(kMouth), rgb(kPupil), rgb(kGlint)},
      // Picture 91 is the middle of the first blink: the lid covers the eye.
      {"blinking", 91, 0.0f, false, rgb(kMouth), rgb(kSkin1), rgb(kSkin1), rgb(kSkin1), rgb(kSkin1)},
      {"after the blink", 92, 0.0f, false, rgb(kMouth), rgb(kSkin1), rgb(kSkin1), rgb(kPupil), rgb(kGlint)},
      // Glasses are drawn over the lids: open eyes without glints (the iris shows there).
      {"glasses blinking", 91, 0.0f, true, rgb(kMouth), rgb(kSkin1), rgb(kSkin1), rgb(kPupil), rgb(kIris0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AvatarLook look;
    look.glasses = c.glasses;
    Animation run;
    run.go(look, c.level, c.pictures);
    const float h = head_row(uint64_t(c.pictures));
    EXPECT_TRUE(near(at(run.canvas, 320, h + 45), c.mouth_centre));
    EXPECT_TRUE(near(at(run.canvas, 320, h + 34), c.above_mouth));
    EXPECT_TRUE(near(at(run.canvas, 320, h + 58), c.below_mouth));
    EXPECT_TRUE(near(at(run.canvas, 289.4f, h - 16.2f), c.left_eye));
    EXPECT_TRUE(near(at(run.canvas, 350.6f, h - 16.2f), c.left_eye));  // both eyes alike
    EXPECT_TRUE(near(at(run.canvas, 289.4f - 3.1f, h - 16.2f - 3.2f), c.glint));
  }
}

TEST(AvatarPicture, MouthFollowsTheLevelFastOpeningAndSlowClosing) {
  AvatarMotion m;
  struct Step {
    float level, mouth;
  } steps[] = {
      {0.28f, 0.55f}, {1.0f, 0.7975f}, {0.03f, 0.598125f}, {-1.0f, 0.44859375f}, {0.155f, 0.47687f},
  };
  for (const auto& s : steps) {
    EXPECT_NEAR(advance_avatar(m, s.level).mouth, s.mouth, 1e-4) << s.level;
  }
}

TEST(AvatarPicture, BlinksComeAtIrregularIntervalsOfFortyToAHundredAndTwentyPictures) {
  AvatarMotion m;
  std::vector<uint64_t> peaks;
  std::vector<float> around_first;
  for (uint64_t f = 1; f <= 5000; ++f) {
    const float blink = advance_avatar(m, 0.0f).blink;
    if (f >= 89 && f <= 93) around_first.push_back(blink);
    EXPECT_TRUE(blink == 0.0f || blink == 1.0f) << f;
    if (blink == 1.0f) peaks.push_back(f);
  }
  EXPECT_EQ(around_first, (std::vector<float>{0, 0, 1, 0, 0}));
  ASSERT_GT(peaks.size(), 40u);
  EXPECT_EQ(peaks[0], 91u);
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < peaks.size(); ++i) {
    gaps.push_back(peaks[i] - peaks[i - 1]);
    EXPECT_GE(gaps.back(), 43u);
    EXPECT_LE(gaps.back(), 122u);
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GT(gaps.back() - gaps.front(), 30u);  // not one fixed interval
}

TEST(AvatarPicture, LookValuesPastTheTablesAndTheBackgroundGradient) {
  const AvatarPose pose = {0.0f, 0.0f, 180.0f};
  auto draw = [&](AvatarLook look) {
    AvatarCanvas c;
    draw_avatar(c, look, pose);
    return c.pixels;
  };
  AvatarLook past, last;
  past.skin = 9, last.skin = 5;
  past.hair_colour = 200, last.hair_colour = 5;
  past.eye_colour = 4, last.eye_colour = 3;
  past.background = 6, last.background = 5;
  EXPECT_EQ(draw(past), draw(last));
  AvatarLook style7, style0;
  style7.hair_style = 7;
  EXPECT_EQ(draw(style7), draw(style0));
  AvatarLook none;
  none.hair_style = 2;
  EXPECT_NE(draw(none), draw(style0));

  AvatarCanvas c;
  draw_avatar(c, last, pose);
  ASSERT_EQ(c.pixels.size(), 640u * 360 * 3);
  EXPECT_EQ(at(c, 0, 0), (Rgb{0x10, 0x2E, 0x1C}));
  EXPECT_EQ(at(c, 639, 359), (Rgb{19, 57, 34}));  // 1.2493 times, truncated
  // The head moves with the pose: the face's top edge follows it.
  AvatarCanvas up, down;
  draw_avatar(up, AvatarLook{.hair_style = 2}, {0.0f, 0.0f, 177.2f});
  draw_avatar(down, AvatarLook{.hair_style = 2}, {0.0f, 0.0f, 182.8f});
  EXPECT_EQ(at(up, 320, 84), rgb(kSkin1));
  EXPECT_NE(at(down, 320, 84), rgb(kSkin1));
}

}  // namespace
}  // namespace ze
