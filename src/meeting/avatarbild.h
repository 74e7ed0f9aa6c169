#pragma once
// The drawn avatar of a meeting: a head and shoulders on a coloured
// background whose eyes blink now and then, whose head bobs and whose mouth
// opens with the microphone level. One 640 x 360 RGB picture every 50 ms.

#include <cstdint>

#include "media/avatar.h"

namespace ze {

// The user's choices; values past a table's end count as its last entry.
struct AvatarLook {
  uint8_t skin = 1;         // 0-5
  uint8_t hair_colour = 2;  // 0-5
  uint8_t hair_style = 0;   // 0 short, 1 long, 2 none, 3 fringe; others as 0
  uint8_t eye_colour = 0;   // 0-3
  uint8_t beard = 0;        // 0 no, else yes
  uint8_t glasses = 0;      // 0 no, else yes
  uint8_t background = 0;   // 0-5
};

// What carries over from picture to picture (kept while the avatar is off).
struct AvatarMotion {
  uint64_t frame = 0;        // pictures drawn so far
  uint64_t next_blink = 90;  // picture number the next blink starts at
  float mouth = 0.0f;        // opening, 0..1, following the level
};

// One picture's animation values.
struct AvatarPose {
  float blink = 0.0f;  // lid closure 0..1
  float mouth = 0.0f;  // 0..1
  float head_y = 180;  // head centre row
};

inline constexpr int32_t kAvatarWidth = 640;
inline constexpr int32_t kAvatarHeight = 360;

// The next picture's pose for the given microphone level (0..1).
AvatarPose advance_avatar(AvatarMotion& motion, float mic_level);
// The picture of a pose: the canvas becomes 640 x 360, its buffer reused.
void draw_avatar(AvatarCanvas& canvas, const AvatarLook& look, const AvatarPose& pose);

}  // namespace ze
