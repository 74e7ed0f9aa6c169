#include "meeting/avatarbild.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ze {

namespace {

// #RRGGBB to the canvas's colour form (red in the low byte).
constexpr uint32_t hex(uint32_t rrggbb) {
  return (rrggbb >> 16 & 0xff) | (rrggbb & 0xff00) | (rrggbb & 0xff) << 16;
}

constexpr uint32_t kBackgrounds[] = {hex(0x111828), hex(0x0E2A2E), hex(0x24162E),
                                     hex(0x2A2112), hex(0x1B1B1B), hex(0x102E1C)};
constexpr uint32_t kSkins[] = {hex(0xF7D9C4), hex(0xEAC09C), hex(0xD2A07A),
                               hex(0xA9744F), hex(0x7B4F33), hex(0x4E311F)};
constexpr uint32_t kHair[] = {hex(0x1B1B1F), hex(0x4A3324), hex(0x8B5A2B),
                              hex(0xD8B46A), hex(0xB03A2E), hex(0x9A9AA6)};
constexpr uint32_t kEyes[] = {hex(0x3A2A1E), hex(0x2F6BA8), hex(0x357A4E), hex(0x6B5A8C)};
constexpr uint32_t kEyeWhite = hex(0xF2F2F5), kPupil = hex(0x111114), kGlint = hex(0xFFFFFF),
                   kGlasses = hex(0x202228), kMouth = hex(0x6E2C33), kTeeth = hex(0xEEEEEE);

template <size_t N>
uint32_t pick(const uint32_t (&table)[N], uint8_t index) {
  return table[std::min<size_t>(index, N - 1)];
}

uint32_t times(uint32_t colour, float k) {
  uint32_t out = 0;
  for (int c = 0; c < 3; ++c) {
    const float v = std::min(float((colour >> (8 * c)) & 0xff) * k, 255.0f);
    out |= uint32_t(v) << (8 * c);
  }
  return out;
}

void background(AvatarCanvas& canvas, uint32_t colour) {
  for (int32_t i = 0; i < kAvatarHeight; ++i) {
    const uint32_t row = times(colour, 1.0f + float(i) / 360.0f * 0.25f);
    const uint8_t rgb[3] = {uint8_t(row), uint8_t(row >> 8), uint8_t(row >> 16)};
    uint8_t* p = canvas.pixels.data() + size_t(i) * kAvatarWidth * 3;
    for (int32_t x = 0; x < kAvatarWidth; ++x, p += 3) std::copy(rgb, rgb + 3, p);
  }
}

void hair(AvatarCanvas& canvas, uint32_t c, uint8_t style, float h) {
  switch (style) {
    case 1:
      fill_rect(canvas, c, 235.4f, h - 19.08f, 264.2f, h + 108.0f);
      fill_rect(canvas, c, 375.8f, h - 19.08f, 404.6f, h + 108.0f);
      fill_upper_half_ellipse(canvas, c, h - 11.448f, 82.044f, 90.63f);
      break;
    case 2:
      break;
    case 3:
      fill_upper_half_ellipse(canvas, c, h - 9.54f, 80.496f, 87.768f);
      fill_rect(canvas, c, 246.47f, h - 40.068f, 393.53f, h - 20.988f);
      break;
    default:
      fill_upper_half_ellipse(canvas, c, h - 15.264f, 78.948f, 82.044f);
  }
}

constexpr float kEyeCentres[] = {289.4f, 350.6f};

void open_eye(AvatarCanvas& canvas, uint32_t iris, float c, float y) {
  fill_ellipse(canvas, kEyeWhite, c, y, 17.28f, 11.52f);
  fill_ellipse(canvas, iris, c, y, 8.9856f, 8.2944f);
  fill_ellipse(canvas, kPupil, c, y, 4.1472f, 3.9168f);
}

void eyes(AvatarCanvas& canvas, const AvatarLook& look, float blink, float y) {
  const uint32_t skin = pick(kSkins, look.skin), iris = pick(kEyes, look.eye_colour);
  const uint32_t brow = times(pick(kHair, look.hair_colour), 0.85f);
  for (float c : kEyeCentres) {
    open_eye(canvas, iris, c, y);
    fill_ellipse(canvas, kGlint, c - 3.1104f, y - 3.2256f, 2.0736f, 1.8432f);
    if (blink > 0.01f)
      fill_rect(canvas, skin, c - 18.28f, y - 12.52f, c + 18.28f, y - 11.52f + blink * 23.04f);
    fill_rect(canvas, brow, c - 17.28f, y - 27.648f, c + 17.28f, y - 23.04f);
  }
  if (look.glasses == 0) return;
  for (float c : kEyeCentres) {
    fill_ellipse(canvas, kGlasses, c, y, 25.92f, 19.584f);
    fill_ellipse(canvas, skin, c, y, 22.8096f, 17.0496f);
    open_eye(canvas, iris, c, y);
  }
  fill_rect(canvas, kGlasses, 307.76f, y - 1.44f, 332.24f, y + 1.44f);
}

}  // namespace

AvatarPose advance_avatar(AvatarMotion& motion, float mic_level) {
  const uint64_t f = ++motion.frame;
  const float target = std::clamp((mic_level - 0.03f) * 4.0f, 0.0f, 1.0f);
  motion.mouth += (target - motion.mouth) * (target > motion.mouth ? 0.55f : 0.25f);

  AvatarPose pose;
  const uint64_t n = motion.next_blink;
  if (f >= n && f < n + 3) {
    pose.blink = 1.0f - std::abs(float(f - n) - 1.0f);
  } else if (f >= n + 3) {
    // A pseudo-random pause of 40 to 119 pictures after this one.
    motion.next_blink = (f - 1) + (f * 2654435761u) % 80 + 41;
  }
  pose.blink = std::clamp(pose.blink, 0.0f, 1.0f);
  pose.mouth = motion.mouth;
  pose.head_y = 180.0f + std::sin(float(f) * 0.06f) * 360.0f * 0.008f;
  return pose;
}

void draw_avatar(AvatarCanvas& canvas, const AvatarLook& look, const AvatarPose& pose) {
  canvas.width = kAvatarWidth;
  canvas.height = kAvatarHeight;
  canvas.pixels.assign(size_t(kAvatarWidth) * kAvatarHeight * 3, 0);
  background(canvas, pick(kBackgrounds, look.background));

  const float h = pose.head_y;
  const uint32_t skin = pick(kSkins, look.skin), hair_c = pick(kHair, look.hair_colour);
  fill_ellipse(canvas, times(hair_c, 0.55f), 320.0f, h + 216.0f, 151.2f, 93.6f);  // torso
  fill_rect(canvas, times(skin, 0.88f), 293.0f, h + 72.0f, 347.0f, h + 151.2f);   // neck
  fill_ellipse(canvas, times(skin, 0.94f), 242.6f, h, 12.6f, 18.0f);              // ears
  fill_ellipse(canvas, times(skin, 0.94f), 397.4f, h, 12.6f, 18.0f);
  fill_ellipse(canvas, skin, 320.0f, h, 77.4f, 95.4f);  // face
  hair(canvas, hair_c, look.hair_style, h);
  eyes(canvas, look, pose.blink, h - 16.2f);
  fill_rect(canvas, times(skin, 0.9f), 316.4f, h + 1.8f, 323.6f, h + 19.8f);  // nose
  if (look.beard != 0) {
    fill_ellipse(canvas, times(hair_c, 0.9f), 320.0f, h + 48.6f, 61.92f, 40.068f);
    fill_ellipse(canvas, skin, 320.0f, h + 30.6f, 40.248f, 19.08f);
  }
  const float m = std::clamp(pose.mouth, 0.0f, 1.0f);
  const float rx = (0.052f + 0.02f * m) * 360.0f, ry = (0.008f + 0.052f * m) * 360.0f;
  fill_ellipse(canvas, kMouth, 320.0f, h + 45.0f, rx, ry);
  if (m > 0.25f) fill_ellipse(canvas, kTeeth, 320.0f, h + 45.0f - 0.55f * ry, 0.82f * rx, 0.3f * ry);
}

}  // namespace ze
