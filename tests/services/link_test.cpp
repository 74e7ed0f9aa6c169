/*
 * Checks the two ways in which a start instruction is read: from a link text, and from a payload
 * appended to a file. parse_link gives exactly one of Meet, Control or Setup, or nothing, and is
 * tested from plain tables. The payload tests write a file into a temporary folder and read it
 * back through read_setup_payload_from. Both readers refuse a setup code that is too short.
 */
#include "services/link.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace ze {
namespace {

TEST(ProgramLink, ReadsEachKindAndRefusesTheRest) {
  // Two schemes are known, the slashes after the colon are optional, and scheme and kind are
  // matched by case. The room of a meet link keeps %20 as written, while pass is decoded: a+b
  // becomes a b, a lone % stays, and the byte ff becomes the replacement character. With pass
  // given twice the last one counts. A setup code fails with 5 or 25 characters and passes with 8.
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
      {"Zelmora:control/123456789", std::nullopt},
      {"quorlantix:CONTROL/123456789", std::nullopt},
      {"zelmora://Setup/ab-12_cd", std::nullopt},
      {"zelmora://setup/AB-12_cd", link::Setup{"AB-12_cd"}},
      {"zelmora:control/ 123-456 789 ", link::Control{"123456789"}},
      {"zelmora://setup/ab-12_cd%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link(c.text), c.expected) << c.text;
}

TEST(ProgramLink, OverlongInputIsReadWithoutTrouble) {
  // A control number has a minimum length but no upper limit here, so all 200,000 digits come
  // back.
  const std::string digits(200000, '7');
  EXPECT_EQ(parse_link("zelmora://control/" + digits), ProgramLink(link::Control{digits}));
  EXPECT_EQ(parse_link("zelmora://setup/" + std::string(100000, 'a')), std::nullopt);
  // The empty parts between the & signs are skipped, and pass is still found after 100,000 of
  // them.
  EXPECT_EQ(parse_link("zelmora://meet/r?" + std::string(100000, '&') + "pass=x"),
            ProgramLink(link::Meet{"r", "x"}));
}

// A copy of an executable with whatever the download page appended.
TEST(SetupPayload, FindsTheLastMarkerInTheTailOnly) {
  test::TempDir dir;
  // Longer than the 4096 bytes searched at the end, so the reader starts in the middle of the
  // file, as with a real program.
  const std::string program(10000, '\x7f');
  const std::string marker = "QXSETUP1:";
  // After the JSON only whitespace may follow; text or binary bytes refuse the payload. A name of
  // the wrong type is merely dropped, but the code must be a string of sufficient length.
  const struct {
    std::string what;
    std::string appended;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"code and name", marker + R"({"code":"ab12cd","name":"Büro"})", std::pair{"ab12cd", "Büro"}},
      {"no name", marker + R"({"code":"ab12cd"})" + "\n  \t", std::pair{"ab12cd", ""}},
      {"name not a string", marker + R"({"code":"ab12cd","name":5})", std::pair{"ab12cd", ""}},
      {"last of two", marker + R"({"code":"first1"})" + marker + R"({"code":"second2"})", std::nullopt},
      {"absent", "", std::nullopt},
      {"truncated", marker + R"({"code":"ab12cd","na)", std::nullopt},
      {"garbage after", marker + R"({"code":"ab12cd"} x)", std::nullopt},
      {"code too short", marker + R"({"code":"ab12"})", std::nullopt},
      {"code not a string", marker + R"({"code":123456})", std::nullopt},
      {"not an object", marker + R"(["ab12cd"])", std::nullopt},
      {"binary after", marker + R"({"code":"ab12cd"})" + std::string("\0\xff", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = dir.path() / "z-elmora";
    test::write_file(file, program + c.appended);
    auto payload = read_setup_payload_from(file);
    // Two markers can both be valid, so this row checks which one was used: the later one has to
    // win.
    if (c.what == "last of two") {
      ASSERT_TRUE(payload) << c.what;
      EXPECT_EQ(payload->code, "second2");
      continue;
    }
    // Presence is compared first, so that expected is only opened below when it holds a pair.
    ASSERT_EQ(payload.has_value(), c.expected.has_value()) << c.what;
    if (payload) {
      EXPECT_EQ(payload->code, c.expected->first) << c.what;
      EXPECT_EQ(payload->name, c.expected->second) << c.what;
    }
  }
}

TEST(SetupPayload, AMarkerBeforeTheLast4096BytesIsNotFound) {
  test::TempDir dir;
  const auto file = dir.path() / "z-elmora";
  const std::string payload = R"(QXSETUP1:{"code":"ab12cd"})";
  // The file is 4097 bytes long, so the marker starts one byte before the searched part. One space
  // less makes it exactly 4096 and the marker is found. Spaces serve as filler because whitespace
  // after the payload is allowed.
  test::write_file(file, payload + std::string(4096 - payload.size() + 1, ' '));
  EXPECT_FALSE(read_setup_payload_from(file));
  test::write_file(file, payload + std::string(4096 - payload.size(), ' '));
  EXPECT_TRUE(read_setup_payload_from(file));
  // A file that cannot be opened gives the same empty result as one without a payload.
  EXPECT_FALSE(read_setup_payload_from(dir.path() / "fehlt"));
}

}  // namespace
}  // namespace ze
