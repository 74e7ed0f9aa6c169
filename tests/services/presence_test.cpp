// The presence table without a network: reading the relay's replies, the
// request it sends, how a cycle merges a reply and the loop's 5 s beat on a
// manual clock.
#include "services/presence.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

TEST(PresenceReply, ReadsEntriesAndRefusesAnythingElseWhole) {
  const struct {
    const char* body;
    std::optional<OnlineReply> want;  // none = unreadable
  } cases[] = {
      {R"({"ids":{"111":{"online":true,"name":"Büro","seen":7}}})", OnlineReply{{"111", {true, "Büro", 7}}}},
      {R"( {"x":[1],"ids":{"111":{},"222":{"online":false,"more":null}}} )",
       OnlineReply{{"111", {}}, {"222", {}}}},
      {R"({"ids":{}})", OnlineReply{}},
      {R"({"ids":{"1":{"seen":18446744073709551615}}})", OnlineReply{{"1", {false, "", UINT64_MAX}}}},
      {R"({"ids":{"1":{"seen":-1}}})", std::nullopt},
      {R"({"ids":{"1":{"seen":1.5}}})", std::nullopt},
      {R"({"ids":{"1":{"online":null}}})", std::nullopt},
      {R"({"ids":{"1":{"online":"ja"}}})", std::nullopt},
      {R"({"ids":{"1":{"name":"a","name":"b"}}})", std::nullopt},
      {R"({"ids":{},"ids":{}})", std::nullopt},
      {R"({"ids":[]})", std::nullopt},
      {R"({"ids":null})", std::nullopt},
      {R"({"ids":{"1":null}})", std::nullopt},
      {R"({"ids":{"1":{"name":null}}})", std::nullopt},
      {"null", std::nullopt},
      {R"({"ids":{"1":true}})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"({"ids":{}} x)", std::nullopt},
      {R"([])", std::nullopt},
      {"<html>bad gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_online_reply(c.body);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got.error().empty()) << c.body;
    }
  }
}

TEST(PresenceRequest, UrlCutsTheSocketPathAndEncodesEachId) {
  const struct {
    const char* relay;
    std::vector<std::string> ids;
    const char* url;
  } cases[] = {
      {"wss://r.example.test/qx/ws", {"123456789"}, "https://r.example.test/qx/online?ids=123456789"},
      {"ws://127.0.0.1:9/qx/ws", {"1", "2"}, "http://127.0.0.1:9/qx/online?ids=1,2"},
      {"ws://127.0.0.1:9/", {"a,b", "x&y=z"}, "http://127.0.0.1:9/online?ids=a%2Cb,x%26y%3Dz"},
  };
  for (const auto& c : cases) EXPECT_EQ(online_url(c.relay, c.ids), c.url);
}

// A state with no thread: each cycle is driven by the test.
struct PresenceCycle : ::testing::Test {
  std::vector<std::string> urls;
  Result<std::string> answer = fail("not set");
  PresenceState state{"ws://127.0.0.1:9/qx/ws", steady_clock(), [this](const std::string& url) {
                        urls.push_back(url);
                        return answer;
                      }};
  std::optional<Presence> at(std::string_view id) { return presence_lookup(state, id); }
};

TEST_F(PresenceCycle, AsksTheFirst200AndMergesOnlyWhatItAsked) {
  EXPECT_TRUE(presence_cycle(state));
  EXPECT_TRUE(urls.empty()) << "an empty list sends nothing";

  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(std::to_string(100000000 + i));
  presence_watch(state, ids);
  answer = R"({"ids":{"100000000":{"online":true,"name":"A"},"100000001":{},"100000210":{"online":true},
               "999999999":{"online":true}}})";
  ASSERT_TRUE(presence_cycle(state));
  ASSERT_EQ(urls.size(), 1u);
  const std::string query = urls[0].substr(urls[0].find("ids=") + 4);
  EXPECT_EQ(std::count(query.begin(), query.end(), ','), 199);
  EXPECT_TRUE(query.starts_with("100000000,100000001,"));
  EXPECT_TRUE(query.ends_with(",100000199"));

  EXPECT_EQ(at("100000000"), (Presence{true, "A", 0}));
  EXPECT_EQ(at("100000001"), Presence{});
  EXPECT_FALSE(at("100000002")) << "not in the reply";
  EXPECT_FALSE(at("100000210")) << "beyond the 200th: never asked";
  EXPECT_FALSE(at("999999999")) << "never asked";

  // A later reply leaves out an ID and the list drops another: both keep
  // their entries.
  presence_watch(state, {"100000001"});
  answer = R"({"ids":{}})";
  ASSERT_TRUE(presence_cycle(state));
  EXPECT_EQ(urls.back(), "http://127.0.0.1:9/qx/online?ids=100000001");
  EXPECT_EQ(at("100000000"), (Presence{true, "A", 0}));
}

TEST_F(PresenceCycle, FailuresAndUnreadableRepliesLeaveTheTable) {
  presence_watch(state, {"1", "2"});
  answer = R"({"ids":{"1":{"online":true,"seen":5}}})";
  ASSERT_TRUE(presence_cycle(state));
  const Presence before{true, "", 5};

  const std::vector<Result<std::string>> bad = {
      fail("http://127.0.0.1:9/qx/online?ids=1,2: nicht erreichbar: refused"),
      R"({"ids":{"1":{"online":false},"2":{"seen":-3}}})",
      R"({"ids":{"1":{"online":false}}}trailing)",
      "not json",
  };
  for (const auto& b : bad) {
    answer = b;
    auto done = presence_cycle(state);
    EXPECT_FALSE(done) << (b ? *b : b.error());
    EXPECT_EQ(at("1"), before);
    EXPECT_FALSE(at("2"));
  }
}

TEST(PresenceLoop, AsksEveryFiveSecondsOfItsClockAndJoinsOnEnd) {
  ManualClock clock;
  std::atomic<int> asked{0};
  auto state =
      start_presence("ws://127.0.0.1:9/qx/ws", clock, [&](const std::string&) -> Result<std::string> {
        ++asked;
        return std::string(R"({"ids":{"7":{"online":true}}})");
      });
  presence_watch(*state, {"7"});
  // The first cycle may have run before the list was handed over.
  std::uint64_t cycles = presence_cycles_after(*state, 0, 5s);
  ASSERT_GE(cycles, 1u);
  EXPECT_TRUE(state->started.load()) << "set by the start";

  clock.advance(4900ms);
  presence_nudge(*state);
  EXPECT_EQ(presence_cycles_after(*state, cycles, 50ms), cycles) << "not yet 5 s";

  clock.advance(100ms);
  presence_nudge(*state);
  cycles = presence_cycles_after(*state, cycles, 5s);
  EXPECT_GE(asked.load(), 1);
  EXPECT_TRUE(test::wait_until([&] { return presence_lookup(*state, "7").has_value(); }, 5s));
  EXPECT_TRUE(presence_lookup(*state, "7")->online);
  state.reset();  // stops and joins at once, well before the next 5 s
}

}  // namespace
}  // namespace ze
