// Room keys of end-to-end encrypted meetings and their text form.

#include "media/meete2e.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The forms a room key text may come in: white space of any kind at the
// ends (a link copied out of a chat or a document), "=" anywhere; and what
// is refused.
TEST(RoomKey, TextFormsReadOrAreRefused) {
  auto keys = new_meeting_keys();
  ASSERT_TRUE(keys);
  const std::string text = room_key_to_text(*keys);
  const std::string nbsp = "\xC2\xA0", em_space = "\xE2\x80\x83", ideographic = "\xE3\x80\x80",
                    line_separator = "\xE2\x80\xA8", next_line = "\xC2\x85";
  struct Case {
    std::string name, text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"blanks, tab and line feed", " \t" + text + " \r\n", true},
      {"no-break spaces", nbsp + text + nbsp, true},
      {"em, ideographic and line separator", em_space + ideographic + text + line_separator, true},
      {"next line and a blank", next_line + " " + text + " " + next_line, true},
      {"= anywhere", "==" + text.substr(0, 10) + "=" + text.substr(10, 20) + "==" + text.substr(30) + "=",
       true},
      {"= between the key and a space", text + "= " + nbsp, true},
      {"a no-break space inside", text.substr(0, 20) + nbsp + text.substr(20), false},
      {"a blank inside", text.substr(0, 20) + " " + text.substr(20), false},
      {"zero width space at the end (no white space)", text + "\xE2\x80\x8B", false},
      {"a half no-break space at the end", text + "\xC2", false},
      {"one character short", text.substr(1), false},
      {"one character more", text + "A", false},
      {"plus", "+" + text.substr(1), false},
      {"slash", text.substr(0, 42) + "/", false},
      {"white space only", nbsp + " " + ideographic, false},
  };
  for (const Case& c : cases) {
    auto read = room_key_from_text(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    if (read) {
      EXPECT_EQ(read->room, keys->room) << c.name;
    }
  }
}

}  // namespace
}  // namespace ze
