// The settings page's rules without a window: the permanent password rules,
// the pace of the settings files' writes and what those writes leave on
// disk.
#include "ui/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/texts.h"
#include "support/support.h"
#include "ui/mainapp.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::vector<AccessPassword> list_of(std::initializer_list<std::string_view> pws) {
  std::vector<AccessPassword> list;
  for (auto pw : pws) list.push_back({"#" + std::to_string(list.size() + 1), std::string(pw)});
  return list;
}

TEST(AccessPasswordRules, AddingChecksLengthCountAndDuplicatesInThatOrder) {
  const auto ten = list_of(
      {"aaaaaa", "bbbbbb", "cccccc", "dddddd", "eeeeee", "ffffff", "gggggg", "hhhhhh", "iiiiii", "jjjjjj"});
  struct Case {
    std::vector<AccessPassword> list;
    std::string label, pw;
    std::optional<std::string_view> refusal;
    std::string stored_label, stored_pw;
  };
  const Case cases[] = {
      {{}, "Handy", "  abcde  ", "set.pw_min", "", ""},  // five letters, blanks around
      {{},
       "",
       "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc",
       {},
       "#1",
       "\u00e4\u00f6\u00fc\u00e4\u00f6\u00fc"},  // 6 chars, 12 bytes
      {list_of({"geheim1", "geheim2"}), "  ", "neues99", {}, "#3", "neues99"},
      {list_of({"geheim1"}), " Buero ", " geheim1 ", "set.pw_dup", "", ""},  // trimmed equals a stored one
      {ten, "elf", "ganzneu11", "set.pw_max", "", ""},                       // eleventh, though new
      {ten, "elf", "abc", "set.pw_min", "", ""},                             // length is checked first
      {ten, "elf", "aaaaaa", "set.pw_max", "", ""},                          // count before duplicate
      {list_of({"geheim1"}), " Buero ", " geheim2 ", {}, "Buero", "geheim2"},
  };
  for (const Case& c : cases) {
    auto list = c.list;
    const auto refusal = add_access_password(list, c.label, c.pw);
    EXPECT_EQ(refusal, c.refusal) << c.pw;
    if (c.refusal) {
      EXPECT_EQ(list, c.list) << "a refused password changes nothing: " << c.pw;
      EXPECT_NE(tr(*c.refusal), *c.refusal) << "the refusal has a text";
    } else {
      ASSERT_EQ(list.size(), c.list.size() + 1);
      EXPECT_EQ(list.back().label, c.stored_label);
      EXPECT_EQ(list.back().pw, c.stored_pw);
    }
  }
}

TEST(AccessPasswordRules, EditsFollowTheSameRulesAsNewEntries) {
  struct Case {
    std::size_t row;
    std::string pw;
    std::optional<std::string_view> refusal;
    std::string stored;  // row's password afterwards
  };
  const Case cases[] = {
      {1, "geheim1", "set.pw_dup", "geheim2"},     // edit to another row's password
      {1, " geheim1\t", "set.pw_dup", "geheim2"},  // the same after trimming
      {1, "", "set.pw_min", "geheim2"},            // emptied
      {1, "kurz", "set.pw_min", "geheim2"},
      {1, "geheim2", {}, "geheim2"},  // unchanged is no duplicate of itself
      {1, "  anders99 ", {}, "anders99"},
      {0, "geheim3", "set.pw_dup", "geheim1"},
  };
  for (const Case& c : cases) {
    auto list = list_of({"geheim1", "geheim2", "geheim3"});
    EXPECT_EQ(edit_access_password(list, c.row, c.pw), c.refusal) << c.pw;
    EXPECT_EQ(list[c.row].pw, c.stored) << c.pw;
    EXPECT_EQ(list.size(), 3u);
  }
}

TEST(WritePace, ChangesWaitForTheGapOrTheQuietTimeAndAreNeverLost) {
  // Steps at times in ms: a change ('c'), a check ('?') with the expected
  // answer (a due check counts as the write), or a flushing check ('!').
  struct Step {
    char op;
    int at;
    bool due = false;
  };
  struct Case {
    const char* name;
    milliseconds gap, quiet;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"slider: the first change at once, then one write per gap",
       250ms,
       0ms,
       {{'?', 0, false},
        {'c', 0},
        {'?', 0, true},
        {'c', 16},
        {'?', 16, false},
        {'c', 200},
        {'?', 249, false},
        {'?', 250, true},
        {'?', 260, false},
        {'c', 270},
        {'?', 499, false},
        {'?', 700, true}}},
      {"text field: written after a pause in typing",
       0ms,
       800ms,
       {{'c', 0}, {'?', 300, false}, {'c', 500}, {'?', 1200, false}, {'?', 1300, true}, {'?', 5000, false}}},
      {"text field left: written at once",
       0ms,
       800ms,
       {{'c', 0}, {'c', 100}, {'!', 110, true}, {'!', 120, false}}},
  };
  for (const Case& c : cases) {
    WriteThrottle w = write_pace(c.gap, c.quiet);
    for (const Step& s : c.steps) {
      const SteadyTime now = SteadyTime{} + milliseconds(s.at);
      if (s.op == 'c') {
        throttle_changed(w, now);
        EXPECT_TRUE(throttle_pending(w));
        continue;
      }
      const bool due = throttle_due(w, now, s.op == '!');
      EXPECT_EQ(due, s.due) << c.name << " at " << s.at;
      if (due) throttle_written(w, now);
    }
  }
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_CONFIG", cfg_.str().c_str(), 1);
    app_ = create_main_app(make_shared_state({}), false, std::nullopt);
    app_->clock = &clock_;
  }
  void TearDown() override {
    unsetenv("QX_CONFIG");
    ui_language_english.store(0);
    apply_appearance(default_appearance());
  }
  fs::path file(const char* name) const { return cfg_.path() / name; }

  test::TempConfig cfg_;
  ManualClock clock_{SteadyTime{} + 1h};
  std::unique_ptr<MainApp> app_;
};

TEST_F(SettingsFiles, AMovingSliderWritesAppearanceAFewTimesASecondAndKeepsTheLastValue) {
  // One second of a slider moving every frame (60 frames).
  std::set<std::string> seen;
  Appearance a = app_->appearance;
  for (int frame = 0; frame < 60; ++frame) {
    a.scale = 0.85f + 0.008f * static_cast<float>(frame);
    save_appearance(*app_, a);
    settings_writes(*app_);
    seen.insert(test::read_file(file("appearance.json")));
    clock_.advance(16ms);
  }
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 5u) << "writes in one second";
  // The pointer stops: the last value reaches the file with a later frame.
  clock_.advance(300ms);
  settings_writes(*app_);
  EXPECT_EQ(load_appearance_from(file("appearance.json")), a);
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(cfg_.path()))
    EXPECT_TRUE(entry.path().filename() == "appearance.json" || entry.path().filename() == "noupdate")
        << entry.path();
}

TEST_F(SettingsFiles, PasswordsFileIsOwnerOnlyKeepsTenPositionsAndSkipsEmptiedRows) {
  test::write_file(file("passwords.json"), "[]");
  ::chmod(file("passwords.json").c_str(), 0644);
  app_->access_list = list_of({"pw0000", "", "pw2222", "pw3333", "pw4444", "pw5555", "pw6666", "pw7777",
                               "pw8888", "pw9999", "pwzehn", "pwelf1"});
  throttle_changed(app_->access_write, clock_.now());
  settings_writes(*app_);
  EXPECT_EQ(test::read_file(file("passwords.json")), "[]") << "waits for a pause in typing";
  clock_.advance(1s);
  settings_writes(*app_);
  const auto stored = load_access_passwords();
  ASSERT_EQ(stored.size(), 9u);
  EXPECT_EQ(stored.front().pw, "pw0000");
  EXPECT_EQ(stored.back().pw, "pw9999");
  struct stat st {};
  ASSERT_EQ(::stat(file("passwords.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test::read_file(file("passwords.json"));
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"label\": \"#1\",\n    \"pw\": \"pw0000\"\n  },")) << text;
}

}  // namespace
}  // namespace ze
