// The published host state: reading and writing state.json, the writer's
// refresh, the follower's freshness limit and --status as a real process.

#include "app/service.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"
#include "support/support.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

TEST(PublishedState, ReadingForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":"1","password":"p","at":5,"desktop":""})", true},
      {R"({"desktop":"d","at":5,"password":"p","id":"1","extra":[1]})", true},
      {R"(["1","p",5,"d"])", true},
      {R"(["1","p",5])", false},
      {R"({"id":"1","password":"p","at":5})", false},
      {R"({"id":"1","password":"p","at":-5,"desktop":""})", false},
      {R"({"id":"1","password":"p","at":5.5,"desktop":""})", false},
      {R"({"id":1,"password":"p","at":5,"desktop":""})", false},
      {R"({"id":"1","password":"p","at":5,"desktop":""} x)", false},
      {R"({"id":"1","password":"p","at":5,"desktop":"")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_published(c.text).has_value(), c.ok) << c.text;

  Published p{"123 456 789", "geheim", 1700000000, "Büro"};
  std::string text = published_json(p);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("{\n  \"id\": \"123 456 789\",\n  \"password\""), 0u) << text;
  EXPECT_EQ(parse_published(text), p);
}

TEST(PublishedState, Freshness) {
  Published p{"1", "p", 1000, ""};
  struct Case {
    std::uint64_t now;
    bool fresh;
  } cases[] = {{1000, true}, {1089, true}, {1090, false}, {999, false}, {900, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(published_fresh(p, c.now), c.fresh) << c.now;
  EXPECT_EQ(published_age(p, 900), 0u) << "--status prints a future time as age 0";
}

class StateFile : public ::testing::Test {
 protected:
  TempConfig config;
  SharedStateRef shared = make_shared_state(SharedStateInit{"ws://x", "pw", "name", "", false, false});
  void SetUp() override { setenv("QX_CONFIG", config.str().c_str(), 1); }
  fs::path file() const { return config.path() / "state.json"; }
};

TEST_F(StateFile, WriterRefreshesByElapsedTime) {
  PublishWriter w;
  SteadyTime t0{};
  EXPECT_FALSE(publish_state_pass(w, *shared, t0)) << "nothing before the ID is known";
  EXPECT_FALSE(fs::exists(file()));
  shared->device_id.set("111 222 333");
  EXPECT_TRUE(publish_state_pass(w, *shared, t0));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Passes every 3 s, one of them running late: the refresh still comes
  // within a minute of the last write, never later.
  SteadyTime t = t0;
  int writes = 0;
  for (int i = 0; i < 40; ++i) {
    t += (i == 7 ? 4500ms : 3s);
    if (publish_state_pass(w, *shared, t)) {
      ++writes;
      EXPECT_LE(t - t0, 60s);
      t0 = t;
    }
  }
  EXPECT_GE(writes, 2);
  // A new password reaches the file at the next pass.
  shared->password.set("neu");
  EXPECT_TRUE(publish_state_pass(w, *shared, t + 3s));
  EXPECT_EQ(read_published_state()->password, "neu");
}

TEST_F(StateFile, FollowerTakesOnlyFreshStates) {
  std::uint64_t now = unix_now();
  struct Case {
    std::int64_t age;  // negative: written in the future
    const char* id;
    bool taken;
  } cases[] = {{89, "999 888 777", true},
               {90, "999 888 777", false},
               {0, "", false},
               {-1, "999 888 777", false},
               {-100000000, "999 888 777", false}};
  for (const auto& c : cases) {
    PublishFollower follower;
    shared->device_id.set("eigen");
    shared->password.set("pw");
    write_file(file(), published_json({c.id, "agentpw", now - c.age, ""}));
    EXPECT_EQ(follow_published_pass(follower, *shared, now), c.taken) << c.age;
    EXPECT_EQ(shared->device_id.get(), c.taken ? c.id : "eigen") << c.age;
    EXPECT_EQ(shared->password.get(), c.taken ? "agentpw" : "pw") << c.age;
  }
}

TEST_F(StateFile, FollowerGivesTheOwnPasswordBackOnceTheStateGoesStale) {
  std::uint64_t now = unix_now();
  PublishFollower follower;
  write_file(file(), published_json({"999 888 777", "agentpw", now, ""}));
  ASSERT_TRUE(follow_published_pass(follower, *shared, now));
  ASSERT_TRUE(follow_published_pass(follower, *shared, now + 2)) << "a second pass keeps the own password";
  EXPECT_EQ(shared->password.get(), "agentpw");

  // Stale: the publisher's password and ID leave the process.
  EXPECT_FALSE(follow_published_pass(follower, *shared, now + 90));
  EXPECT_EQ(shared->password.get(), "pw");
  EXPECT_EQ(shared->device_id.get(), "");

  // The host registers with its own ID; later passes over the stale file
  // leave both alone.
  shared->device_id.set("111 222 333");
  shared->password.set("neu");
  EXPECT_FALSE(follow_published_pass(follower, *shared, now + 92));
  EXPECT_EQ(shared->device_id.get(), "111 222 333");
  EXPECT_EQ(shared->password.get(), "neu");

  // The file vanishing is the same as going stale; an ID the host set
  // meanwhile is its own and stays.
  write_file(file(), published_json({"999 888 777", "agentpw", now + 100, ""}));
  ASSERT_TRUE(follow_published_pass(follower, *shared, now + 100));
  shared->device_id.set("111 222 333");
  fs::remove(file());
  EXPECT_FALSE(follow_published_pass(follower, *shared, now + 101));
  EXPECT_EQ(shared->password.get(), "neu");
  EXPECT_EQ(shared->device_id.get(), "111 222 333");
}

TEST_F(StateFile, OversizedOrDamagedFilesPublishNothing) {
  std::uint64_t now = unix_now();
  std::string good = published_json({"999 888 777", "agentpw", now, ""});
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"padded past the cap", good + std::string(kPublishedFileCap, ' ')},
      {"cut off", good.substr(0, good.size() / 2)},
      {"binary", std::string("\0\xff\x01{", 4)},
  };
  for (const auto& c : cases) {
    write_file(file(), c.content);
    EXPECT_EQ(read_published_state(), std::nullopt) << c.name;
  }
  // 200 MB (sparse) are refused by their size, not read.
  write_file(file(), good);
  fs::resize_file(file(), 200u << 20);
  EXPECT_EQ(read_published_state(), std::nullopt);
}

TEST_F(StateFile, FailedWritesAreLoggedOncePerRun) {
  // A folder in the way of state.json makes every write fail.
  fs::create_directories(file() / "x");
  shared->device_id.set("111 222 333");
  PublishWriter w;
  SteadyTime t{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(publish_state_pass(w, *shared, t));
    t += kPublishRefresh;
  }
  auto count = [&] {
    std::string log = read_file(config.path() / "capture.log");
    std::size_t n = 0;
    for (auto p = log.find("state.json nicht geschrieben"); p != std::string::npos;
         p = log.find("state.json nicht geschrieben", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u);
  fs::remove_all(file());
  EXPECT_TRUE(publish_state_pass(w, *shared, t));
  ASSERT_TRUE(read_published_state());
  fs::remove(file());
  fs::create_directories(file() / "x");
  EXPECT_TRUE(publish_state_pass(w, *shared, t + kPublishRefresh));
  EXPECT_EQ(count(), 2u) << "a new run of failures is logged again";
}

TEST_F(StateFile, StatusPrintsAnyAgeAndNothingWithoutAFile) {
  auto run_status = [&] {
    Child c({program_path().string(), "--status"}, {{"QX_CONFIG", config.str()}, {"HOME", config.str()}});
    EXPECT_EQ(c.wait_exit(20s), 0);
    return c.output();
  };
  std::string out = run_status();
  EXPECT_NE(out.find("Version:    0.29.4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Config:     " + config.str() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Autostart:  aus\nDienst:     installiert=false laeuft=false\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Agent:      nichts veroeffentlicht\n"), std::string::npos) << out;
  for (int age : {89, 90}) {
    const auto written = unix_now();
    write_file(file(), published_json({"123 456 789", "pw1", written - age, "Desk"}));
    out = run_status();
    // The clock goes on between writing and reading (for seconds on a busy
    // machine): the age shown is the one written plus the time in between.
    const auto between = static_cast<long long>(unix_now() - written);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(Agent:      ID 123 456 789 Passwort pw1 \(vor (\d+) s, Desktop Desk\)\n)")))
        << out;
    EXPECT_GE(std::stoll(m[1]), age) << out;
    EXPECT_LE(std::stoll(m[1]), age + between) << out;
  }
}

}  // namespace
}  // namespace ze::test
