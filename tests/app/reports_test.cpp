// The count of the report modes: read after the switch's first occurrence,
// the default wherever that is no unsigned 32-bit decimal.

#include "app/reports.h"

#include <gtest/gtest.h>

#include <optional>

namespace ze {
namespace {

TEST(ReportCount, DefaultUnlessAPlainNumberFollows) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{"--gputest", "0"}, 0},
      {{"--gputest", "+90"}, 90},
      {{"--gputest", "4294967295"}, 4294967295u},
      {{"--gputest"}, 60},
      {{"--gputest", "abc"}, 60},
      {{"--gputest", "-5"}, 60},
      {{"--gputest", "4294967296"}, 60},
      {{"--gputest", "12abc"}, 60},
      {{"--gputest", "--deltatest"}, 60},
      {{"7", "--gputest", "5", "--gputest", "9"}, 5},
  };
  for (const auto& c : cases) {
    Args args;
    args.list = {"z-elmora"};
    args.list.insert(args.list.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(report_count(args, "--gputest", 60), c.want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace ze
