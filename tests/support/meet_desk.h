#pragma once
// The main window's meeting page and the meeting window as tests use them on
// a private X screen: the rail's entries, the page's buttons, the meeting
// window with its join button, and the camera tiles it shows. The main
// window stands at the screen's top left. Include after gtest (x11_desk.h
// brings Xlib).

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/x11_desk.h"
#include "support/xclip.h"

namespace ze::test {

// Rail entries, from the main window's top-left corner.
constexpr int kRailX = 28, kRailMeetY = 178, kRailFriendsY = 216;

// Whether the rail marks the entry at `y` as the page shown: the marker at
// the rail's left edge.
inline bool rail_marks(const Picture& p, int y) {
  return colour_count(p, Box{0, y - 4, 8, y + 4}, kAccent) > 0;
}

// The title of the meeting window.
inline const std::string kMeetingTitle = "Z-Elmora Meet";

// The accent buttons of the meeting page, by column from the left, each
// column top to bottom: "Meeting starten" (and a new meeting's own
// "Beitreten") left, "Beitreten" right. The rail's buttons and those of
// windows right of `right` are left out.
inline std::vector<Box> meet_page_buttons(const Picture& p, int right = INT_MAX) {
  std::vector<Box> found = find_buttons(p, kAccent);
  std::erase_if(found, [&](const Box& b) { return b.x0 < 60 || b.x0 > right; });
  std::ranges::sort(found,
                    [](const Box& a, const Box& b) { return std::pair(a.x0, a.y0) < std::pair(b.x0, b.y0); });
  return found;
}

// Starts the program's main window in the dark look into `window`; false
// when its start page showed no button within 40 s.
inline bool start_main_window(std::unique_ptr<Child>& window, const TempConfig& config,
                              const std::map<std::string, std::string>& env, XDisplay& x) {
  write_file(config.path() / "appearance.json", "{\"preset\": \"dunkel\"}");
  window = std::make_unique<Child>(std::vector<std::string>{program_path().string()}, env);
  return wait_until([&] { return find_button(x.grab(), kAccent).has_value(); }, 40s);
}

// Opens the meeting page from the rail; false when its two columns'
// buttons did not show.
inline bool open_meet_page(XDisplay& x, Desk& desk, int right = INT_MAX) {
  desk.click(kRailX, kRailMeetY);
  return wait_until(
      [&] {
        const Picture p = x.grab();
        return rail_marks(p, kRailMeetY) && meet_page_buttons(p, right).size() >= 2;
      },
      20s);
}

// Waits for the meeting window and moves it to (left, 0), off the main
// window; 0 when it did not come.
inline ::Window place_meeting_window(XDisplay& x, Desk& desk, int left) {
  ::Window w = 0;
  if (!wait_until([&] { return (w = x.find(kMeetingTitle, true)) != 0; }, 30s)) return 0;
  desk.run({"/usr/bin/xdotool", "windowmove", std::to_string(w), std::to_string(left), "0"});
  return w;
}

// Presses "Jetzt beitreten" on the pre-join screen of the meeting window
// placed at `left`: the widest accent run right of there. False when it did
// not show.
inline bool press_join_now(XDisplay& x, Desk& desk, int left) {
  std::optional<Box> join;
  if (!wait_until(
          [&] {
            const Picture shot = x.grab();
            for (int y = 0; y < shot.height; ++y)
              for (const Box& run : colour_runs(shot, y, kAccent, 250, 700))
                if (run.x0 >= left) join = run;
            return join.has_value();
          },
          30s))
    return false;
  desk.click(join->cx(), join->cy());
  return true;
}

// Below the page's "Meeting starten" (`start`) the new meeting's own
// "Beitreten", as wide as it, with "Einladung kopieren" beside it: clicks
// that and reads the clipboard until it holds an invitation. The
// clipboard's text, read last; empty when the new meeting's buttons did not
// show. The sizes keep the meeting window's join button out: the main
// window shows what the meeting window left there until it draws again
// after the meeting window was moved off it.
inline std::string copy_new_meetings_invitation(const Xvfb& screen, XDisplay& x, Desk& desk, const Box& start,
                                                int right = INT_MAX) {
  std::optional<Box> join_made;
  if (!wait_until(
          [&] {
            for (const Box& b : meet_page_buttons(x.grab(), right))
              if (std::abs(b.x0 - start.x0) <= 2 && std::abs(b.x1 - start.x1) <= 2 && b.y0 > start.y1 + 40)
                join_made = b;
            return join_made.has_value();
          },
          30s))
    return "";
  desk.click(join_made->x1 + 60, join_made->cy());
  std::string text;
  XclipTexts::wait_for(
      screen, [](const std::string& now) { return now.find("\nMeeting-ID: ") != std::string::npos; }, text);
  return text;
}

// A pixel of the generated camera's picture (its bars and its white
// square), as far as coding leaves it.
inline bool camera_pixel(std::uint32_t c) {
  static constexpr int kBars[6][3] = {{220, 40, 40},  {220, 200, 40}, {40, 200, 80},
                                      {40, 160, 220}, {140, 60, 200}, {235, 235, 235}};
  const int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
  return std::ranges::any_of(kBars, [&](const int* bar) {
    return std::abs(r - bar[0]) < 40 && std::abs(g - bar[1]) < 40 && std::abs(b - bar[2]) < 40;
  });
}

// How many runs of at least 40 lines (rows or columns, whichever shows
// more) of a meeting window's picture carry the camera's picture below the
// top bar: one per tile showing a camera, as long as the tiles stand in one
// row or one column. A few lines without it (a blurred edge between two
// bars) do not end a run.
inline int camera_tiles(const Picture& p) {
  constexpr int kTop = 50, kLine = 60, kRun = 40, kGap = 3;
  auto runs = [](const std::vector<bool>& lines) {
    int count = 0, length = 0, off = kGap + 1;
    for (bool on : lines) {
      off = on ? 0 : off + 1;
      length = off == 0 ? length + 1 : off > kGap ? 0 : length;
      count += on && length == kRun;
    }
    return count;
  };
  if (p.height <= kTop) return 0;
  std::vector<bool> rows(p.height - kTop), columns(p.width);
  std::vector<int> per_column(p.width);
  for (int y = kTop; y < p.height; ++y) {
    int n = 0;
    for (int x = 0; x < p.width; ++x)
      if (camera_pixel(p.at(x, y))) ++n, ++per_column[x];
    rows[y - kTop] = n >= kLine;
  }
  for (int x = 0; x < p.width; ++x) columns[x] = per_column[x] >= kLine;
  return std::max(runs(rows), runs(columns));
}

}  // namespace ze::test
