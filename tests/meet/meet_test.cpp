// The meeting records, the invitation text and meine-meetings.json.

#include "meet/meet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

JsonValue parse(const std::string& text) {
  StrictJsonOptions options;
  options.allow_null = true;
  return *parse_strict_json(text, options);
}

TEST(MeetingRecords, UrlEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"Raum 1", "Raum%201"}, {"ä", "%C3%A4"}, {"a-b.c_d~e", "a-b.c_d~e"}, {"&=/+#%", "%26%3D%2F%2B%23%25"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out);
}

TEST(MeetingRecords, ReadFromServerReplies) {
  EXPECT_EQ(meeting_from_json(parse(R"({"id":"abc","titel":"T","passwort":"p"})")),
            (MeinMeeting{"abc", "T", "p", "", ""}));
  EXPECT_EQ(meeting_from_json(parse(R"({"id":123,"titel":null})")), MeinMeeting{});
  EXPECT_EQ(meeting_from_json(parse("[]")), MeinMeeting{});
  EXPECT_EQ(peek_entries_from_json(parse(R"([{"name":"Gast","host":true,"hand":"yes"},5])")),
            (std::vector<MeetingPeekEntry>{{"Gast", true, false, false, false, false}, {}}));
  EXPECT_TRUE(peek_entries_from_json(parse(R"({"name":"x"})")).empty());
  EXPECT_EQ(creation_body("Team \"A\""), R"({"termin":null,"termin_text":"","titel":"Team \"A\""})");
}

struct ConfigFixture : ::testing::Test {
  test::EnvGuard env{{"QX_CONFIG", "QX_MEET"}};
  test::TempDir dir;
  fs::path file() const { return dir.path() / "cfg" / "meine-meetings.json"; }
  void SetUp() override {
    fs::create_directories(dir.path() / "cfg");
    set_config_env((dir.path() / "cfg").string());
    ::setenv("QX_MEET", "https://m.test", 1);
  }
};

using InvitationText = ConfigFixture;

TEST_F(InvitationText, TitleLinkPasswordAndKey) {
  EXPECT_EQ(invitation_text(MeinMeeting{"12345", "  ", "a b", "", ""}),
            "Z-Elmora Meet\nMeeting-ID: 12345\nPasswort: a b\nhttps://m.test/?room=12345&pass=a%20b");
  std::string key(43, 'k');
  EXPECT_EQ(invitation_text(MeinMeeting{" 7 ", " Team ", "p&q", "", key}),
            "Team\nMeeting-ID:  7 \nPasswort: p&q\nhttps://m.test/?room=7&pass=p%26q#k=" + key);
}

TEST_F(InvitationText, ServerAddressSetting) {
  EXPECT_EQ(meeting_server_url(), "https://m.test");
  ::setenv("QX_MEET", "", 1);
  EXPECT_EQ(meeting_server_url(), "");
  ::setenv("QX_MEET", "\xff", 1);
  EXPECT_EQ(meeting_server_url().rfind("https://", 0), 0u);
  ::unsetenv("QX_MEET");
  EXPECT_EQ(meeting_server_url().rfind("https://", 0), 0u);
  // The built-in host reaches nothing unless a build names a real one.
  EXPECT_TRUE(meeting_server_url().ends_with(".invalid")) << meeting_server_url();
}

TEST_F(InvitationText, ReadBackFromTheTextOrTheLink) {
  const std::string key(43, 'K');
  const MeinMeeting cases[] = {
      {"482-913-770", "", "a b&c", "", ""},
      {"7", "Team", "p%q+", "", key},
      {"Raum 1/ä", "", "", "", "-_x"},
  };
  for (const MeinMeeting& m : cases) {
    const std::string text = invitation_text(m);
    const auto whole = meeting_from_invitation(text);
    ASSERT_TRUE(whole) << text;
    EXPECT_EQ(*whole, (MeinMeeting{m.id, "", m.passwort, "", m.e2e})) << text;
    const std::string link = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(meeting_from_invitation("  " + link + "\n"), whole) << link;
  }
  // Typed by hand: other parameters, no password, a fragment that is no key.
  EXPECT_EQ(meeting_from_invitation("http://h/x?lang=de&room=12#top"), (MeinMeeting{"12", "", "", "", ""}));
  for (const char* none : {"", "482-913-770", "https://m.test/?pass=x", "https://m.test/?room=&pass=x",
                           "https://m.test/?room=%20"})
    EXPECT_FALSE(meeting_from_invitation(none)) << none;
}

using MyMeetings = ConfigFixture;

TEST_F(MyMeetings, RememberKeepsTwelveNewestFirstOnce) {
  for (int i = 1; i <= 13; ++i) remember_meeting(MeinMeeting{std::to_string(i), "T", "p", "", ""});
  auto list = load_my_meetings();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().id, "13");
  EXPECT_EQ(list.back().id, "2");
  remember_meeting(MeinMeeting{"5", "neu", "p", "", ""});
  list = load_my_meetings();
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front(), (MeinMeeting{"5", "neu", "p", "", ""}));
  remember_meeting(MeinMeeting{"  ", "blank", "", "", ""});
  EXPECT_EQ(load_my_meetings(), list);
}

TEST_F(MyMeetings, FileFormOwnerOnlyAndRoomKeyKept) {
  std::string key(43, 'Q');
  remember_meeting(MeinMeeting{"1", "T", "geheim", "morgen", ""});
  remember_meeting(MeinMeeting{"2", "E", "p", "", key});
  EXPECT_EQ(test::read_file(file()),
            "[\n  {\n    \"id\": \"2\",\n    \"passwort\": \"p\",\n    \"termin_text\": \"\",\n    "
            "\"titel\": \"E\",\n"
            "    \"e2e\": \"" +
                key +
                "\"\n  },\n  {\n    \"id\": \"1\",\n    \"passwort\": \"geheim\",\n"
                "    \"termin_text\": \"morgen\",\n    \"titel\": \"T\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A copied invitation of the read-back meeting still carries its key.
  EXPECT_NE(invitation_text(load_my_meetings().front()).find("#k=" + key), std::string::npos);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(MyMeetings, UnreadableFilesReadAsEmpty) {
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"id":"1"})", 0}, {"[1, {\"id\":\"x\"}]", 2}, {"[] x", 0}, {"\xff[]", 0}, {"[{\"id\":5}]", 1}};
  for (const auto& [text, count] : cases) {
    test::write_file(file(), text);
    EXPECT_EQ(load_my_meetings().size(), count) << text;
  }
  test::write_file(file(), R"({"id":"1"})");
  remember_meeting(MeinMeeting{"9", "", "", "", ""});
  EXPECT_EQ(load_my_meetings(), (std::vector<MeinMeeting>{{"9", "", "", "", ""}}));
  fs::remove(file());
  EXPECT_TRUE(load_my_meetings().empty());
}

}  // namespace
}  // namespace ze
