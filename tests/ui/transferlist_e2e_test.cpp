// The transfer list in a real window: a host sends a file at the start of
// the session, and the viewer's main window shows its row until it reads
// "fertig"; the files menu's dialog sends a file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "support/x11_desk.h"

namespace ze {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Pixels of the list's colour for a finished row (#78dd78, a green with
// equal red and blue; the thin text blends it into the panel).
int done_green(const Picture& p, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < p.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
      n += g - std::max(r, b) > 25 && std::abs(r - b) < 16;
    }
  return n;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class TransferListE2e : public TwoDesks {};

TEST_F(TransferListE2e, ARowFromTheHostFinishesInTheMainWindow) {
  XDisplay host_x(host_screen.display());
  host_x.paint_pattern();
  TempDir files;
  const std::string body = random_bytes((3u << 20) + 7, 5);
  write_file(files.path() / "bericht.pdf", body);
  const std::string id = start_headless_host({{"QX_TEST_SENDFILE", (files.path() / "bericht.pdf").string()}});
  ASSERT_EQ(id.size(), 9u);

  Desk desk(viewer_screen.display());
  auto window = start_window(viewer_config, viewer_screen.display());
  XDisplay x(viewer_screen.display());
  const ::Window main_window = x.find("Z-Elmora", true);
  ASSERT_NE(main_window, 0u);
  const Picture before = x.grab(main_window);
  EXPECT_EQ(done_green(before, 0, before.height), 0);

  const ::Window session = connect_from_start_page(x, desk, id, *window);
  ASSERT_NE(session, 0u);
  // Out of the way, so that all of the main window can be seen.
  desk.run({"/usr/bin/xdotool", "windowmove", std::to_string(session), "1600", "0"});

  const fs::path arrived = viewer_config.path() / "Downloads" / "Z-Elmora" / "bericht.pdf";
  EXPECT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(arrived, ec) == body.size() && read_file(arrived) == body;
      },
      40s))
      << window->output();
  Picture shot;
  EXPECT_TRUE(wait_until(
      [&] {
        shot = x.grab(main_window);
        return done_green(shot, 0, shot.height) > 10;
      },
      20s));
  keep_shot(shot, "transferlist");
  // The row sits in the panel at the bottom: no green in the upper half.
  EXPECT_EQ(done_green(shot, 0, shot.height / 2), 0);
}

}  // namespace
}  // namespace ze
