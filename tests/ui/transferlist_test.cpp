// What a line of the transfer list shows, and the file dialog's answer.

#include "ui/transferlist.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

using Kind = TransferRowLook::Kind;

TEST(TransferListLook, EachRowShowsItsOutcomeOrItsProgress) {
  const struct {
    TransferRow row;
    std::string arrow;
    Kind kind;
    std::string text;
    float fraction;
    std::string megabytes;
  } cases[] = {
      {{"a", "", 3145728, 1572864, 1, false, false}, "->", Kind::progress, "50%", 0.5f, "1.5/3.0 MB"},
      {{"a", "", 0, 0, 1, true, false}, "<-", Kind::progress, "0%", 0.f, "0.0/0.0 MB"},
      {{"a", "", 100, 250, 1, false, false}, "->", Kind::progress, "100%", 1.f, "0.0/0.0 MB"},
      {{"a", "", 3, 2, 1, false, false}, "->", Kind::progress, "66%", 2.f / 3, "0.0/0.0 MB"},
      {{"a", "", 10, 10, 1, true, true}, "<-", Kind::done, "fertig", 0.f, ""},
      {{"a", "Sitzung beendet", 10, 4, 1, false, true}, "->", Kind::failed, "Sitzung beendet", 0.f, ""},
      // A failure text shows even before the row is marked finished.
      {{"a", "Platte voll", 10, 4, 1, true, false}, "<-", Kind::failed, "Platte voll", 0.f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TransferRowLook look = transfer_row_look(c.row);
    EXPECT_EQ(look.arrow, c.arrow);
    EXPECT_EQ(look.kind, c.kind);
    EXPECT_EQ(look.text, c.text);
    EXPECT_FLOAT_EQ(look.fraction, c.fraction);
    EXPECT_EQ(look.megabytes, c.megabytes);
  }
}

TEST(TransferListLook, ThePanelGrowsWithTheRowsUpToItsLimit) {
  EXPECT_LT(transfer_list_height(1), transfer_list_height(3));
  EXPECT_EQ(transfer_list_height(5), transfer_list_height(41));
}

TEST(TransferFileDialog, PathsAreTheLinesItPrinted) {
  EXPECT_EQ(picked_paths(""), std::vector<std::string>{});
  EXPECT_EQ(picked_paths("/a b/c.txt\n"), std::vector<std::string>{"/a b/c.txt"});
  EXPECT_EQ(picked_paths("/x|y\n/z\n"), (std::vector<std::string>{"/x|y", "/z"}));
  EXPECT_EQ(picked_paths("/x\n\n/z"), (std::vector<std::string>{"/x", "/z"}));
}

}  // namespace
}  // namespace ze
