// The published host state: reading and writing state.json, the writer's
// refresh, the follower's freshness limit and --status as a real process.

#include "app/service.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(published_fresh(p, 1089));
  EXPECT_FALSE(published_fresh(p, 1090));
  EXPECT_TRUE(published_fresh(p, 900));  // written in the future: age 0
  EXPECT_EQ(published_age(p, 900), 0u);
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
    std::uint64_t age;
    const char* id;
    bool taken;
  } cases[] = {{89, "999 888 777", true}, {90, "999 888 777", false}, {0, "", false}};
  for (const auto& c : cases) {
    shared->device_id.set("eigen");
    write_file(file(), published_json({c.id, "agentpw", now - c.age, ""}));
    EXPECT_EQ(follow_published_pass(*shared, now), c.taken) << c.age;
    EXPECT_EQ(shared->device_id.get(), c.taken ? c.id : "eigen");
  }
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
    write_file(file(), published_json({"123 456 789", "pw1", unix_now() - age, "Desk"}));
    out = run_status();
    // The clock may tick between writing and reading.
    bool matches = out.find("Agent:      ID 123 456 789 Passwort pw1 (vor " + std::to_string(age) +
                            " s, Desktop Desk)\n") != std::string::npos ||
                   out.find("Agent:      ID 123 456 789 Passwort pw1 (vor " + std::to_string(age + 1) +
                            " s, Desktop Desk)\n") != std::string::npos;
    EXPECT_TRUE(matches) << out;
  }
}

}  // namespace
}  // namespace ze::test
