// Where things go: the tile grid, the shared-screen stage with its camera
// strip, the picture-in-picture tiles, and the zoom arithmetic.
#include <gtest/gtest.h>

#include "meetui/demolayouts.h"
#include "meetui/meetwindow.h"
#include "meetui/pip.h"
#include "meetui/screenview.h"
#include "meetui/tiles.h"

namespace ze {
namespace {

TEST(GridLayout, CountsAndAreasGiveTheWidestTiles) {
  struct Case {
    float w, h;
    std::size_t n;
    float tile_w, tile_h;
    std::size_t columns;
  };
  const Case cases[] = {
      {1000, 600, 1, 700, 393.75f, 1},   // the 0.7 W cap of a lone tile
      {1600, 900, 1, 880, 495, 1},       // the 880 cap
      {1000, 600, 2, 506.67f, 285, 1},   // stacked
      {1400, 600, 2, 685, 385.31f, 2},   // side by side
      {1200, 700, 3, 585, 329.06f, 2},   // third alone in the second row
      {1200, 700, 5, 391.11f, 220, 2},   // two columns, three rows
      {300, 200, 9, 86.67f, 48.75f, 3},  // three by three
      {100, 100, 6, 80, 45, 2},          // never narrower than 80
  };
  for (const Case& c : cases) {
    const auto rects = grid_layout(0, 0, c.w, c.h, c.n);
    ASSERT_EQ(rects.size(), c.n);
    EXPECT_NEAR(rects[0].w, c.tile_w, 0.01) << c.w << "x" << c.h << " n=" << c.n;
    EXPECT_NEAR(rects[0].h, c.tile_h, 0.01) << c.w << "x" << c.h << " n=" << c.n;
    std::size_t first_row = 0;
    while (first_row < rects.size() && rects[first_row].y == rects[0].y) ++first_row;
    EXPECT_EQ(first_row, c.columns) << c.w << "x" << c.h << " n=" << c.n;
  }
  EXPECT_TRUE(grid_layout(0, 0, 800, 600, 0).empty());
}

TEST(GridLayout, BlockCentredAndShortLastRowInTheMiddle) {
  const auto r = grid_layout(100, 50, 1200, 700, 3);
  ASSERT_EQ(r.size(), 3u);
  const float block = 2 * r[0].h + 10;
  EXPECT_NEAR(r[0].y - 50, (700 - block) / 2, 0.01);
  EXPECT_NEAR(r[1].x - r[0].x, r[0].w + 10, 0.01);
  EXPECT_NEAR(r[2].y, r[0].y + r[0].h + 10, 0.01);
  EXPECT_NEAR(r[2].x + r[2].w / 2, 100 + 600, 0.01);  // centred alone
}

TEST(TilePicture, FourThreeFitsSixteenTenFills) {
  EXPECT_TRUE(fits_instead_of_fill(640, 480, 320, 180));
  EXPECT_FALSE(fits_instead_of_fill(1280, 800, 320, 180));
  EXPECT_FALSE(fits_instead_of_fill(640, 360, 320, 180));
}

TEST(ShareLayout, RightColumnAndBottomRowCutWhatDoesNotFit) {
  // Right column in 900 x 554: width clamp(0.28 * 880) = 232.
  const ShareLayout right = share_layout(0, 46, 900, 554, 1, 4, 0);
  ASSERT_EQ(right.screens.size(), 1u);
  EXPECT_NEAR(right.screens[0].w, 880 - 232 - 10, 0.01);
  ASSERT_EQ(right.strip.size(), 4u);
  EXPECT_NEAR(right.strip[0].h, std::min((534.0f - 30) / 4, 232 * 9 / 16.0f), 0.01);
  // Twelve people in a low window: tiles stop at the column's end.
  const ShareLayout many = share_layout(0, 0, 900, 300, 1, 12, 0);
  ASSERT_FALSE(many.strip.empty());
  EXPECT_LT(many.strip.size(), 12u);
  EXPECT_LE(many.strip.back().y + many.strip.back().h, 290 + 2);
  // Bottom row: height clamp(0.26 * (H - 20)), cut at the right edge.
  const ShareLayout bottom = share_layout(0, 0, 560, 384, 1, 4, 1);
  EXPECT_NEAR(bottom.strip[0].h, 94.64f, 0.01);
  EXPECT_EQ(bottom.strip.size(), 3u);
  EXPECT_NEAR(bottom.screens[0].h, 364 - 94.64f - 10, 0.01);
  // No strip: the stage takes everything; two screens share it.
  const ShareLayout none = share_layout(0, 0, 800, 600, 2, 4, 2);
  EXPECT_TRUE(none.strip.empty());
  ASSERT_EQ(none.screens.size(), 2u);
  EXPECT_NEAR(none.screens[1].y, 10 + 285 + 10, 0.01);
}

TEST(Tiles, SpeakingOnlyWhenNotMutedAndTexturesNeverFallBack) {
  const MeetingView v = demo_meeting_view(4, true, false);
  const auto tiles = tiles_from_people(v.people);
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(tiles[0].label, "Du");
  EXPECT_FALSE(tiles[1].speaking);  // muted and speaking
  EXPECT_TRUE(tiles[1].muted);
  EXPECT_TRUE(tiles[2].camera_off);
  EXPECT_TRUE(tiles[3].hand);
  MeetingTextures tex;
  tex.own = MeetTexture{reinterpret_cast<void*>(1), 640, 360};
  tex.cameras[2] = MeetTexture{reinterpret_cast<void*>(2), 640, 360};
  tex.screens[1] = MeetTexture{reinterpret_cast<void*>(3), 1920, 1080};
  EXPECT_EQ(tile_texture(tiles[0], tex)->id, reinterpret_cast<void*>(1));
  EXPECT_EQ(tile_texture(tiles[1], tex)->id, reinterpret_cast<void*>(2));
  EXPECT_FALSE(tile_texture(tiles[2], tex));  // camera off
  EXPECT_FALSE(tile_texture(tiles[3], tex));  // no picture of its own
  const auto screens = tiles_from_screens(v);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_TRUE(screens[0].is_self);
  EXPECT_EQ(tile_texture(screens[0], tex)->id, reinterpret_cast<void*>(3));
  // A remote share is focused before the own.
  std::vector<MeetTile> mixed = screens;
  mixed.push_back(MeetTile{"B", 7, false, false, false, false, true, false});
  EXPECT_EQ(focused_screen(mixed), 1u);
  EXPECT_EQ(focused_screen(screens), 0u);
}

TEST(Zoom, WheelButtonsSectionAndCrop) {
  EXPECT_FLOAT_EQ(wheel_zoom(1, 0.4f), 1);
  EXPECT_FLOAT_EQ(wheel_zoom(1, 100), 1.25f);
  EXPECT_FLOAT_EQ(wheel_zoom(7.9f, 1000), 8);
  EXPECT_FLOAT_EQ(wheel_zoom(1.2f, -100), 1);      // 0.9 clamps to 1
  EXPECT_FLOAT_EQ(wheel_zoom(1.0024f, -0.6f), 1);  // at most 1.001 snaps to 1
  // Notches that arrive in one frame zoom as far as notches one by one.
  EXPECT_FLOAT_EQ(wheel_zoom_notches(1.25f, 2), 1.25f * 1.25f * 1.25f);
  EXPECT_FLOAT_EQ(wheel_zoom_notches(2, -2), wheel_zoom(wheel_zoom(2, -100), -100));
  EXPECT_FLOAT_EQ(wheel_zoom_notches(1, 0.5f), wheel_zoom(1, 50));
  EXPECT_FLOAT_EQ(zoom_out(1.25f), 1);
  EXPECT_FLOAT_EQ(zoom_in(7), 8);
  FracPoint c{0.1f, 0.95f};
  const FracRect v = visible_section(c, 2);
  EXPECT_FLOAT_EQ(c.x, 0.25f);
  EXPECT_FLOAT_EQ(c.y, 0.75f);
  EXPECT_EQ(v, (FracRect{0, 0.5f, 0.5f, 0.5f}));
  // The visible section inside an announced crop.
  const FracRect crop = crop_in_received(FracRect{0.5f, 0.3f, 0.2f, 0.2f}, FracRect{0.4f, 0.2f, 0.4f, 0.4f});
  EXPECT_NEAR(crop.x, 0.25f, 1e-6);
  EXPECT_NEAR(crop.w, 0.5f, 1e-6);
  EXPECT_NEAR(crop.y, 0.25f, 1e-6);
  // A region without width does not divide by zero and stays in range.
  const FracRect zero = crop_in_received(FracRect{0.5f, 0.5f, 0.1f, 0.1f}, FracRect{0.5f, 0.5f, 0, 0});
  EXPECT_GE(zero.x, 0);
  EXPECT_LE(zero.x + zero.w, 1.0001f);
  EXPECT_GT(zero.w, 0);
}

TEST(Zoom, LabelsOfAnchorAndSharpness) {
  EXPECT_EQ(anchor_label(0, true), "eigene Maus");
  EXPECT_EQ(anchor_label(1, true), "Maus des Teilers");
  EXPECT_EQ(anchor_label(1, false), "Maus des Teilers (kommt nicht an)");
  EXPECT_EQ(anchor_label(2, true), "fest");
  MeetingView v;
  EXPECT_EQ(sharp_label(v, true).label, "unscharf");
  v.regions_supported = true;
  EXPECT_EQ(sharp_label(v, false).label, "nur vergroessert");
  v.region_on = true;
  v.region = FracRect{0, 0, 0.96f, 0.96f};
  EXPECT_EQ(sharp_label(v, true).label, "scharf (kommt)");
  v.region.w = 0.5f;
  EXPECT_EQ(sharp_label(v, true).label, "scharf");
  MeetingWindowState w;
  w.zoom = 3;
  w.zoom_anchor = 2;
  w.zoom_center = FracPoint{0.9f, 0.1f};
  reset_zoom(w);
  EXPECT_FLOAT_EQ(w.zoom, 1);
  EXPECT_EQ(w.zoom_anchor, 0);
  EXPECT_FLOAT_EQ(w.zoom_center.x, 0.5f);
}

TEST(PipTiles, OwnTileLastAndCutWhenTooMany) {
  MeetingView v = demo_meeting_view(6, false, false);
  const auto shown = pip_tiles(v, true);
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_TRUE(shown.back().is_self);
  EXPECT_EQ(pip_tiles(v, false).size(), 5u);
  EXPECT_TRUE(pip_tiles(demo_meeting_view(1, false, false), false).empty());
  // Alone with the own tile: one tile filling the height above the bar.
  const auto one = pip_tile_rects(0, 0, 260, 296, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0].h, 296 - 12);
  EXPECT_FLOAT_EQ(one[0].w, 248);
  // Thirteen tiles in 330 points: 40 high each, only those that fit.
  const auto many = pip_tile_rects(0, 0, 260, 296, 13);
  EXPECT_EQ(many.size(), 6u);
  EXPECT_FLOAT_EQ(many[0].h, 40);
  EXPECT_LE(many.back().y + many.back().h, 296);
}

TEST(PipNotices, RequestsThenGuestsThenTheLastUnreadLine) {
  MeetingView v;
  v.control_asks = {{5, "Alexandra-Sophie Huber"}, {6, "Bo"}};
  v.waiting = {{90, "Gast am Handy mit Namen"}, {91, "Zweiter"}};
  v.unread = 2;
  v.chat = {{"Bo", "hallo", 6, false}, {"", std::string(40, 'x'), 0, false}, {"Du", "eigen", 1, true}};
  const auto notes = pip_notices(v);
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0].text, "Alexandra-Sophie …" + std::string(" möchte steuern"));
  EXPECT_EQ(std::get<action::AnswerControl>(*notes[1].deny).peer, 6u);
  EXPECT_FALSE(std::get<action::AnswerControl>(*notes[1].deny).allow);
  EXPECT_EQ(notes[2].text, "Gast am Handy m… wartet vor der Tür");
  EXPECT_EQ(std::get<action::Admit>(*notes[2].allow).peer, 90u);
  // The system line counts; its empty name leaves ": " in front.
  EXPECT_EQ(notes[4].text, ": " + std::string(25, 'x') + "…");
  EXPECT_FALSE(notes[4].allow);
  v.unread = 0;
  EXPECT_EQ(pip_notices(v).size(), 4u);
}

TEST(DemoLayouts, TableAndFallback) {
  EXPECT_EQ(demo_meeting_layouts(12).name, "Info-Reiter, schmales Fenster");
  EXPECT_EQ(demo_meeting_layouts(7).view.people.size(), 5u);
  EXPECT_EQ(demo_meeting_layouts(7).win.side_tab, 2);
  const DemoLayout alone = demo_meeting_layouts(0);
  EXPECT_EQ(alone.view.people.size(), 1u);
  EXPECT_EQ(alone.view.chat.size(), 3u);
  EXPECT_EQ(alone.view.typing.size(), 1u);
  const DemoLayout six = demo_meeting_layouts(3);
  ASSERT_EQ(six.view.people.size(), 6u);
  EXPECT_TRUE(six.view.people[2].camera_off);
  EXPECT_TRUE(six.view.people[3].hand);
  EXPECT_TRUE(six.view.people[4].muted);
  EXPECT_FALSE(six.view.people[5].muted || six.view.people[5].hand || six.view.people[5].camera_off);
  ASSERT_EQ(six.view.waiting.size(), 1u);
  EXPECT_EQ(six.view.waiting[0].id, 90u);
  EXPECT_TRUE(six.view.waiting_room_on);
  for (std::size_t i = 0; i < kDemoLayoutCount; ++i) {
    const DemoLayout d = demo_meeting_layouts(i);
    EXPECT_TRUE(d.view.host) << i;
    EXPECT_FALSE(d.view.e2e) << i;
    EXPECT_EQ(d.view.unread, 3u) << i;
    EXPECT_EQ(d.view.screens.size(), d.view.sharing ? 1u : 0u) << i;
    EXPECT_EQ(d.view.region_on, i == 10) << i;
  }
}

}  // namespace
}  // namespace ze
