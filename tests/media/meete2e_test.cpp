// Room keys of end-to-end encrypted meetings and their text form.

#include "media/meete2e.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

TEST(RoomKey, TextIs43UrlSafeCharactersAndReadsBack) {
  auto a = new_meeting_keys(), b = new_meeting_keys();
  ASSERT_TRUE(a && b);
  std::string ta = room_key_to_text(*a), tb = room_key_to_text(*b);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta.size(), 43u);
  EXPECT_EQ(ta.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto back = room_key_from_text(" " + ta + "=\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->room, a->room);
  EXPECT_EQ(back->audio, a->audio);
  EXPECT_EQ(back->video, a->video);
  EXPECT_NE(a->audio, a->video);
  EXPECT_NE(a->audio, a->room);
}

TEST(RoomKey, KnownKeyAndRefusedTexts) {
  RoomKey zero{};
  RoomKey ones;
  ones.fill(0xff);
  auto z = derive_meeting_keys(zero), o = derive_meeting_keys(ones);
  ASSERT_TRUE(z && o);
  EXPECT_EQ(room_key_to_text(*z), std::string(43, 'A'));
  EXPECT_EQ(room_key_to_text(*o), std::string(42, '_') + "8");
  // Derivation is fixed: the same key gives the same keys in every client.
  EXPECT_EQ(derive_meeting_keys(zero)->audio, z->audio);
  std::string good(43, 'A');
  for (std::string bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "+",
                          std::string(21, 'A') + " " + std::string(21, 'A'), std::string()})
    EXPECT_FALSE(room_key_from_text(bad)) << bad;
  EXPECT_TRUE(room_key_from_text(good));
  // The unused low bits of the last character are ignored.
  EXPECT_EQ(room_key_from_text(std::string(43, '_'))->room, ones);
}

}  // namespace
}  // namespace ze
