// The panels in a toolkit context without a window: what the controls
// append, the chat's typing rules, the numbers of the settings, and that
// the English look leaves no German text behind.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <set>

#include "core/texts.h"
#include "meetui/chatpanel.h"
#include "meetui/demolayouts.h"
#include "meetui/devicesettings.h"
#include "meetui/meettexts.h"
#include "meetui/meetwindow.h"
#include "meetui/people.h"
#include "meetui/pip.h"
#include "meetui/prejoin.h"
#include "meetui/topbar.h"
#include "ui/fonts.h"

namespace ze {
namespace {

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    build_fonts();
    ctx_ = ImGui::CreateContext(&shared_font_atlas());
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    apply_appearance(default_appearance());
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx_);
    ui_language_english.store(0);
  }
  template <class F>
  void frame(ImVec2 size, ImVec2 pointer, bool down, F&& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60;
    io.MousePos = pointer;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    body();
    ImGui::Render();
  }
  // A click: pointer there, pressed, released.
  MeetingActions click_window(ImVec2 size, ImVec2 at, const MeetingView& view, MeetingWindowState& win) {
    MeetingActions actions;
    const MeetingTextures none;
    frame(size, at, false, [&] { meeting_window(actions, view, win, none); });
    frame(size, at, true, [&] { meeting_window(actions, view, win, none); });
    frame(size, at, false, [&] { meeting_window(actions, view, win, none); });
    return actions;
  }
  ImGuiContext* ctx_ = nullptr;
};

// The toolbar's 30-point buttons stand 5 apart from the top bar's right
// inner edge (12 points in); n counts from the right, 0 = leave.
ImVec2 toolbar_button_centre(float window_w, int n) {
  return ImVec2(window_w - 12 - 15 - 35.0f * n, 8 + 15);
}

TEST_F(Frames, ToolbarButtonsAppendTheirActionsOrOpenWindows) {
  DemoLayout two = demo_meeting_layouts(1);  // host, two monitors, nobody shares
  const ImVec2 size(1100, 720);
  struct Case {
    int n;
    std::string want;  // "" = no action
  };
  // Right to left: leave, end, mute all, chat, settings, hand, pip, screen, camera, microphone.
  for (const Case& c : {Case{0, "Leave"}, Case{1, "EndForAll"}, Case{2, "MuteAll"}, Case{5, "RaiseHand up=1"},
                        Case{7, ""}, Case{8, "Camera on=0"}, Case{9, "MuteMic muted=1"}}) {
    MeetingWindowState win = two.win;
    const MeetingActions got = click_window(size, toolbar_button_centre(size.x, c.n), two.view, win);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.n;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.n;
      EXPECT_EQ(describe_action(got[0]), c.want);
    }
    if (c.n == 7) {
      EXPECT_TRUE(win.share_open);  // two monitors: the picker opens
    }
  }
  // One monitor and no windows: the screen button shares it at once.
  MeetingView one = two.view;
  one.monitors.resize(1);
  MeetingWindowState win = two.win;
  const MeetingActions got = click_window(size, toolbar_button_centre(size.x, 7), one, win);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe_action(got[0]), "ShareMonitor index=0");
  EXPECT_FALSE(win.share_open);
  // The chat button on the people tab closes the bar and goes back to chat.
  win.side_open = true;
  win.side_tab = 1;
  EXPECT_TRUE(click_window(size, toolbar_button_centre(size.x, 3), two.view, win).empty());
  EXPECT_FALSE(win.side_open);
  EXPECT_EQ(win.side_tab, 0);
}

TEST_F(Frames, NonHostSeesNoHostButtons) {
  DemoLayout two = demo_meeting_layouts(1);
  two.view.host = false;
  MeetingWindowState win = two.win;
  // Without end-for-all and mute-all the chat button is second from the right.
  click_window(ImVec2(1100, 720), toolbar_button_centre(1100, 1), two.view, win);
  EXPECT_TRUE(win.side_open);
}

TEST(ChatInput, TypingStateOnceAndSendTrims) {
  std::string input;
  bool typing = false;
  MeetingActions actions;
  input = "   ";
  note_typing(input, typing, actions);
  EXPECT_TRUE(actions.empty());
  input = "  a";
  note_typing(input, typing, actions);
  note_typing(input, typing, actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(describe_action(actions[0]), "Typing typing=1");
  input.clear();
  note_typing(input, typing, actions);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(describe_action(actions[1]), "Typing typing=0");
  actions.clear();
  EXPECT_FALSE(send_chat(input, typing, actions));
  input = "  wort \t";
  typing = true;
  EXPECT_TRUE(send_chat(input, typing, actions));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(describe_action(actions[0]), "Chat text=wort");
  EXPECT_TRUE(input.empty());
  EXPECT_FALSE(typing);
}

TEST(PanelNumbers, TabsBadgeBannerAndGate) {
  EXPECT_FLOAT_EQ(side_tab_width(220), 56);
  EXPECT_FLOAT_EQ(side_tab_width(100), 40);
  EXPECT_EQ(badge_text(12), "9+");
  EXPECT_EQ(badge_text(9), "9");
  EXPECT_EQ(waiting_banner_text({{90, "Gast am Handy"}}), "Gast am Handy wartet vor der Tür");
  EXPECT_EQ(waiting_banner_text({{1, "a"}, {2, "b"}}), "2 warten vor der Tür");
  EXPECT_NEAR(gate_marker_share(0.004f, 45), 0.137f, 0.001);
  EXPECT_NEAR(level_share(0.2f), 0.447f, 0.001);
  EXPECT_FLOAT_EQ(level_share(3), 1);
  EXPECT_EQ(strictness_from_slider(44.6f), 45);
  EXPECT_EQ(strictness_from_slider(44.5f), 45);
  EXPECT_EQ(strictness_from_slider(300), 255);
  EXPECT_FLOAT_EQ(preview_height(460, 2000), 258.75f);
  EXPECT_FLOAT_EQ(preview_height(560, 2000), 315);
  EXPECT_FLOAT_EQ(preview_height(2000, 2000), 320);
  EXPECT_FLOAT_EQ(level_bar_length(300, 1.7f), 300);
  EXPECT_FLOAT_EQ(level_bar_length(300, 0.001f), 0);
  EXPECT_EQ(device_picker_text({}, 0), "Standardgerät");
  EXPECT_EQ(device_picker_text({"Cam"}, 5), "Standardgerät");
  EXPECT_EQ(device_picker_text({"Eine Kamera mit sehr langem Namen dran"}, 1),
            "Eine Kamera mit sehr langem N…");
}

// Narrowing the top bar drops its pills one by one, the least needed
// first; the encryption state stays to the end.
TEST_F(Frames, TopBarPillsGoLeastNeededFirstAndTheEncryptionStateLast) {
  for (const bool e2e : {false, true}) {
    MeetingView view = demo_meeting_layouts(0).view;
    view.e2e = e2e;
    const std::string id = view.room_id;
    const std::string shield = e2e ? "E2E: an" : "E2E: aus (Server sieht Medien)";
    std::vector<std::vector<std::string>> seen;
    frame(ImVec2(1100, 720), ImVec2(-1, -1), false, [&] {
      for (float width = 1500; width >= 0; width -= 1) {
        std::vector<std::string> texts;
        for (const TopBarPill& p : top_bar_pills(view, width)) texts.push_back(p.text);
        if (seen.empty() || seen.back() != texts) seen.push_back(texts);
      }
    });
    const std::vector<std::vector<std::string>> want = {
        {"Wochenbesprechung · " + id, "Einladung", "Gastgeber", "direkt verbunden", shield, "742 kbit/s"},
        {"Wochenbesprechung · " + id, "Einladung", "Gastgeber", "direkt verbunden", shield},
        {"Wochenbesprechung · " + id, "Einladung", "direkt verbunden", shield},
        {id, "Einladung", "direkt verbunden", shield},
        {id, "Einladung", shield},
        {"Einladung", shield},
        {shield},
        {},
    };
    EXPECT_EQ(seen, want) << e2e;
  }
}

// A row's buttons and marks stand beside the name while it keeps its room,
// else on lines of their own below it; never over the avatar or the name.
TEST(PersonRow, ItemsBesideTheNameOrOnLinesBelowIt) {
  struct Case {
    const char* what;
    float inner;
    std::vector<float> widths;
    float name_need;
    int lines;
    float name_room;
  };
  const Case cases[] = {
      {"wide row: all beside the name", 300, {60, 55, 45, 15}, 50, 0, 300 - 29 - 4 - 191},
      {"just enough room for the name", 284, {60, 55, 45, 15}, 60, 0, 60},
      {"a point short: below the name", 283, {60, 55, 45, 15}, 60, 1, 283 - 29},
      {"no items: the name has the row", 100, {}, 64, 0, 100 - 29 - 4},
      {"narrow side bar: a second line below", 150, {60, 55, 45, 15}, 60, 2, 150 - 29},
      {"an item wider than the row stays at its left edge", 50, {80}, 60, 1, 50 - 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RowPlan plan = plan_row(c.inner, c.widths, c.name_need);
    ASSERT_EQ(plan.items.size(), c.widths.size());
    EXPECT_EQ(plan.lines, c.lines);
    EXPECT_FLOAT_EQ(plan.name_room, c.name_room);
    for (std::size_t i = 0; i < c.widths.size(); ++i) {
      const RowItemPlace at = plan.items[i];
      EXPECT_GE(at.x, 0);
      EXPECT_TRUE(at.x + c.widths[i] <= c.inner || at.x == 0) << i;
      // On the name's line nothing reaches into the avatar and the name.
      if (at.line == 0) {
        EXPECT_GE(at.x, 29 + plan.name_room + 4) << i;
      }
      EXPECT_EQ(at.line == 0, c.lines == 0) << i;
      // Right to left on a line, 4 points apart.
      if (i > 0 && plan.items[i - 1].line == at.line) {
        EXPECT_FLOAT_EQ(plan.items[i - 1].x - 4 - c.widths[i], at.x) << i;
      }
    }
  }
}

// At the window's minimum size every host button in the people list still
// answers: a click anywhere over the side bar finds them all.
TEST_F(Frames, PeopleListButtonsAnswerAtTheMinimumSize) {
  const DemoLayout six = demo_meeting_layouts(3);  // people tab, a guest waiting
  const ImVec2 size(560, 430);
  const float side = std::clamp(0.45f * size.x, 220.0f, 340.0f);
  std::set<std::string> found;
  const MeetingTextures none;
  // Each point pressed and released; the release of the point before
  // leaves the button up.
  for (float y = 110; y < size.y; y += 8) {
    for (float x = size.x - side + 4; x < size.x - 16; x += 12) {
      MeetingWindowState win = six.win;
      MeetingActions actions;
      frame(size, ImVec2(x, y), true, [&] { meeting_window(actions, six.view, win, none); });
      frame(size, ImVec2(x, y), false, [&] { meeting_window(actions, six.view, win, none); });
      for (const MeetingAction& a : actions) found.insert(describe_action(a));
    }
  }
  for (const char* want : {"WaitingRoom on=0", "Admit peer=90", "Deny peer=90", "AdmitAll", "MuteOne peer=2",
                           "Kick peer=2", "MuteOne peer=3", "Kick peer=3"})
    EXPECT_TRUE(found.contains(want)) << want;
  EXPECT_TRUE(std::ranges::any_of(found, [](const std::string& a) { return a.starts_with("TakeControl"); }));
}

// Every screen in English: no text of the meeting window stays German.
TEST_F(Frames, EnglishLookLeavesNoGermanText) {
  ui_language_english.store(1);
  const MeetingTextures none;
  for (std::size_t i = 0; i < kDemoLayoutCount; ++i) {
    DemoLayout d = demo_meeting_layouts(i);
    // Everything that shows only in some states.
    d.view.control_asks = {{5, "Bo"}};
    d.view.control_granted = {{6, "Al"}};
    d.view.control_grant = ControlGrant{"Al", "123"};
    d.view.other_screen = true;
    d.view.e2e = i % 2 == 0;
    d.view.avatar_on = true;
    d.view.windows = {{"Editor", 3, "code"}};
    d.view.gate_open = i % 2 == 0;
    d.view.mic_muted = i % 2 == 1;
    d.view.video_on = i % 2 == 0;
    d.view.cursor_known = i % 3 == 0;
    d.win.zoom_anchor = static_cast<std::uint8_t>(i % 3);
    d.win.settings_open = i % 2 == 0;
    d.win.share_open = i % 2 == 1;
    if (i == 0) d.view.people.clear();
    for (int f = 0; f < 2; ++f) {
      MeetingActions actions;
      frame(ImVec2(1100, 720), ImVec2(-1, -1), false, [&] { meeting_window(actions, d.view, d.win, none); });
      frame(ImVec2(260, 330), ImVec2(-1, -1), false, [&] {
        ImGui::Begin("pip");
        pip_window(actions, ImVec2(0, 0), ImVec2(260, 330), d.view, none, d.win.pip_show_self);
        ImGui::End();
      });
    }
  }
  PreJoinView pre{"1", "", "", {}, {}, "", 0, 0, 0, true, false, false, true};
  frame(ImVec2(920, 640), ImVec2(-1, -1), false, [&] { prejoin_screen(pre, std::nullopt); });
  pre.camera_on = false;
  pre.joining = false;
  frame(ImVec2(920, 640), ImVec2(-1, -1), false, [&] { prejoin_screen(pre, std::nullopt); });
  frame(ImVec2(920, 640), ImVec2(-1, -1), false, [&] { waiting_screen("", ""); });
  EXPECT_EQ(untranslated_texts(), std::vector<std::string>{});
  for (const MeetText& t : meeting_texts()) {
    EXPECT_EQ(std::count(t.de.begin(), t.de.end(), '{'), std::count(t.en.begin(), t.en.end(), '{')) << t.de;
  }
}

}  // namespace
}  // namespace ze
