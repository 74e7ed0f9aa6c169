#include "services/link.h"

#include <gtest/gtest.h>

namespace ze {
namespace {

TEST(ProgramLink, ReadsEachKindAndRefusesTheRest) {
  const struct {
    const char* text;
    std::optional<ProgramLink> expected;
  } cases[] = {
      {"zelmora://meet/abc?pass=x%20y", link::Meet{"abc", "x y"}},
      {"zelmora:meet/abc", link::Meet{"abc", ""}},
      {"quorlantix://control/123 456 789", link::Control{"123456789"}},
      {"zelmora://control/12345", std::nullopt},
      {"ZELMORA://meet/abc", std::nullopt},
      {"zelmora://MEET/abc", std::nullopt},
      {"zelmora://connect/123456789", std::nullopt},
      {"zelmora://meet/abc/", link::Meet{"abc", ""}},
      {"zelmora://meet/", std::nullopt},
      {"zelmora://meet?pass=x", std::nullopt},
      {"zelmora://meet/a/b", link::Meet{"a/b", ""}},
      {"zelmora://meet/a%20b", link::Meet{"a%20b", ""}},
      {"zelmora://meet/r?x=1&pass=a&pass=b", link::Meet{"r", "b"}},
      {"zelmora://meet/r?pass=a+b", link::Meet{"r", "a b"}},
      {"zelmora://meet/r?pass=100%", link::Meet{"r", "100%"}},
      {"zelmora://meet/r?pass=", link::Meet{"r", ""}},
      {"zelmora://meet/r?pass=x#k=abc", link::Meet{"r", "x#k=abc"}},
      {"zelmora://meet/r?pass=%ff", link::Meet{"r", "\xEF\xBF\xBD"}},
      {"zelmora://setup/ab-12_cd", link::Setup{"ab-12_cd"}},
      {"zelmora://setup/ab-12", std::nullopt},
      {"zelmora://setup/abcdefghijklmnopqrstuvwxy", std::nullopt},
      {"zelmora://setup/ab 12cd", std::nullopt},
      {"zelmora://setup/ab/12cd", std::nullopt},
      {" \n zelmora://control/987654321 \r\n", link::Control{"987654321"}},
      {"https://control/123456789", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace ze
