// The meeting window's small pieces: initials, shortened names, where a
// video picture goes, the test pictures and the action lines.
#include "meetui/meetkit.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

TEST(Initials, FirstLettersOfTheFirstTwoWords) {
  struct Case {
    std::string_view name, want;
  };
  for (const Case c : {Case{"anna berg", "AB"}, Case{"Anna Maria Berg", "AM"}, Case{"anna", "A"},
                       Case{"", "?"}, Case{"  \t ", "?"}, Case{"ßabine keller", "SSK"},
                       Case{"  élodie   ünal  ", "ÉÜ"}, Case{"Gast\u00a0am Handy", "GA"}}) {
    EXPECT_EQ(initials(c.name), c.want) << c.name;
  }
}

TEST(ShortenText, CutsByCharactersWithAnEllipsis) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  };
  for (const Case c :
       {Case{"abcdefghijklmnopqr", 18, "abcdefghijklmnopqr"},
        Case{"abcdefghijklmnopqrs", 18, "abcdefghijklmnopq…"}, Case{"äöüäöüäöü", 5, "äöüä…"}, Case{"", 3, ""},
        Case{"ab", 0, ""}, Case{"Generic PnP Monitor with a long name", 26, "Generic PnP Monitor with …"}}) {
    EXPECT_EQ(shorten_text(c.text, c.max), c.want) << c.text;
  }
}

TEST(VideoQuad, FitLetterboxesFillCropsTheMiddleMirrorSwaps) {
  // 4:3 picture in a 16:9 box: equal bands left and right.
  const VideoQuad fit = video_quad(0, 0, 1600, 900, 640, 480, false, true, std::nullopt);
  EXPECT_FLOAT_EQ(fit.x0, 1600 - fit.x1);
  EXPECT_FLOAT_EQ(fit.x1 - fit.x0, 1200);
  EXPECT_FLOAT_EQ(fit.y0, 0);
  EXPECT_FLOAT_EQ(fit.y1, 900);
  // Filled: the middle three quarters of the rows over the whole box.
  const VideoQuad fill = video_quad(10, 20, 1600, 900, 640, 480, false, false, std::nullopt);
  EXPECT_FLOAT_EQ(fill.x0, 10);
  EXPECT_FLOAT_EQ(fill.y1, 920);
  EXPECT_FLOAT_EQ(fill.u0, 0);
  EXPECT_FLOAT_EQ(fill.u1, 1);
  EXPECT_NEAR(fill.v0, 0.125f, 1e-6);
  EXPECT_NEAR(fill.v1, 0.875f, 1e-6);
  // A crop narrows what is left; mirror swaps left and right.
  const VideoQuad crop = video_quad(0, 0, 1600, 900, 640, 480, true, false, FracRect{0.5f, 0, 0.5f, 1});
  EXPECT_NEAR(crop.u0, 1.0f, 1e-6);
  EXPECT_NEAR(crop.u1, 0.5f, 1e-6);
  EXPECT_NEAR(crop.v0, 0.125f, 1e-6);
  // A picture without rows counts as one row high.
  const VideoQuad flat = video_quad(0, 0, 100, 100, 100, 0, false, true, std::nullopt);
  EXPECT_FLOAT_EQ(flat.x1 - flat.x0, 100);
  EXPECT_FLOAT_EQ(flat.y1 - flat.y0, 1);
}

TEST(Colours, TimesRoundsAndCapsEveryChannel) {
  EXPECT_EQ(times(Colour{200, 100, 10, 255}, 1.35f), (Colour{255, 135, 14, 255}));
  EXPECT_EQ(times(Colour{47, 134, 255, 255}, 0.16f), (Colour{8, 21, 41, 41}));
  EXPECT_EQ(times_opaque(Colour{100, 51, 7, 40}, 0.5f), (Colour{50, 25, 3, 255}));
}

TEST(Palette, DarkAndLightValues) {
  Theme dark = theme_for(default_appearance());
  dark.bg = Colour{20, 22, 28, 255};
  const MeetPalette d = meet_palette(dark);
  EXPECT_EQ(d.backdrop, (Colour{12, 13, 17, 255}));
  EXPECT_EQ(d.warn, rgb(0xfbbf24));
  Theme light = dark;
  light.dark = false;
  const MeetPalette l = meet_palette(light);
  EXPECT_EQ(l.backdrop, rgb(0xe8ecf4));
  EXPECT_EQ(l.red, rgb(0xdc2626));
}

TEST(CheckerPicture, SquaresOfThirtyTwoAlternate) {
  const platform::RgbaImage img = checker_picture(64, 40, 90);
  ASSERT_EQ(img.pixels.size(), 64u * 40 * 4);
  auto px = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 4;
    return std::array<int, 4>{img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
  };
  using P = std::array<int, 4>;
  EXPECT_EQ(px(0, 0), (P{90, 90, 165, 255}));
  EXPECT_EQ(px(31, 31), (P{90, 90, 165, 255}));
  EXPECT_EQ(px(32, 0), (P{165, 90, 90, 255}));
  EXPECT_EQ(px(63, 31), (P{165, 90, 90, 255}));
  EXPECT_EQ(px(0, 32), (P{165, 90, 90, 255}));
  EXPECT_EQ(px(32, 39), (P{90, 90, 165, 255}));
}

TEST(DescribeAction, OneLineWithTheFields) {
  EXPECT_EQ(describe_action(action::Chat{"äöü ß"}), "Chat text=äöü ß");
  EXPECT_EQ(describe_action(action::Admit{90}), "Admit peer=90");
  EXPECT_EQ(describe_action(action::MuteMic{true}), "MuteMic muted=1");
  EXPECT_EQ(describe_action(action::RevokeControl{std::nullopt}), "RevokeControl peer=alle");
  EXPECT_EQ(describe_action(action::AvatarLook{look_from_bytes({0, 1, 2, 3, 1, 0, 5})}),
            "AvatarLook look=0,1,2,3,1,0,5");
  // The tag is the variant's position.
  EXPECT_EQ(MeetingAction(action::RevokeControl{}).index(), 30u);
  EXPECT_EQ(MeetingAction(action::Admit{1}).index(), 10u);
}

}  // namespace
}  // namespace ze
