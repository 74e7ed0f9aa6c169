// The real program: one-line jobs and what every start does to the
// configuration folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::read_file;
using test::TempConfig;
using test::write_file;
namespace fs = std::filesystem;

struct ProgramRun {
  int code = -1;
  std::string output;
};

std::map<std::string, std::string> env_for(const TempConfig& cfg) {
  return {{"QX_CONFIG", cfg.str()}, {"HOME", cfg.str()}, {"QX_RELAY", "ws://127.0.0.1:9/qx/ws"}};
}

ProgramRun run_program(const TempConfig& cfg, std::vector<std::string> args) {
  args.insert(args.begin(), test::program_path().string());
  Child child(args, env_for(cfg));
  ProgramRun r;
  auto code = child.wait_exit(30s);
  EXPECT_TRUE(code.has_value()) << "still running: " << child.output();
  r.code = code.value_or(-1);
  r.output = child.output();
  return r;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

bool is_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

TEST(ProgramJobs, OneLineAnswers) {
  TempConfig cfg;
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"--version"}, "Z-Elmora 0.29.4\n"},
      {{"-V"}, "Z-Elmora 0.29.4\n"},
      {{"--headless", "--update", "--version"}, "Z-Elmora 0.29.4\n"},
      {{"--service"}, ""},
      {{"--install-service"}, "Administrator-Rechte anfordern...\nFAIL: nur unter Windows\n"},
      {{"--uninstall-service"}, "Administrator-Rechte anfordern...\nFAIL: nur unter Windows\n"},
      {{"--autostart", "on"},
       "FAIL: Autostart gibt es nur unter Windows\nAutostart jetzt: None (zeigt hierher: false)\n"},
      {{"--autostart", "off"},
       "FAIL: Autostart gibt es nur unter Windows\nAutostart jetzt: None (zeigt hierher: false)\n"},
      {{"--autostart", "ON"}, "Autostart jetzt: None (zeigt hierher: false)\n"},
      {{"--autostart"}, "Autostart jetzt: None (zeigt hierher: false)\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = run_program(cfg, c.args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.output, c.output) << ::testing::PrintToString(c.args);
  }
}

TEST(ProgramJobs, InstallerAnswersEndNormally) {
  TempConfig cfg;
  // Both wait five seconds before they end; run them side by side.
  auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), test::program_path().string());
    return std::make_unique<Child>(args, env_for(cfg));
  };
  auto install = start({"--install", "--with-service"});
  auto uninstall = start({"--uninstall", "--all"});
  EXPECT_EQ(install->wait_exit(30s), 0);
  EXPECT_EQ(uninstall->wait_exit(30s), 0);
  EXPECT_EQ(install->output(), "Installation fehlgeschlagen: nur unter Windows\n");
  EXPECT_EQ(uninstall->output(), "Deinstallation fehlgeschlagen: nur unter Windows\n");
}

// Help and mistyped switches answer at once, from both programs, and start
// no host: the relay address points nowhere, so a host would never end.
TEST(ProgramStart, HelpAndUnknownSwitchesEndAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string wanted;  // in the output
  };
  const Case cases[] = {
      {{"--help"}, 0, "QX_RELAY=URL"},
      {{"-h"}, 0, "--connect ID PASSWORT [N]"},
      {{"--headless", "--help"}, 0, "QX_STUN1"},
      {{"--hepl"}, 2, "unbekannter Schalter --hepl"},
      {{"-x"}, 2, "unbekannter Schalter -x"},
      {{"--headless", "--relay", "ws://127.0.0.1:9"}, 2, "unbekannter Schalter --relay"},
      {{"--connect", "123456789", "pw", "20", "--pol", "5"}, 2, "unbekannter Schalter --pol"},
  };
  for (const auto& program : {test::program_path(), test::build_dir() / "z-elmora-headless"}) {
    for (const auto& c : cases) {
      TempConfig cfg;
      const fs::path folder = cfg.path() / "never-made";
      auto env = env_for(cfg);
      env["QX_CONFIG"] = folder.string();
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), program.string());
      Child child(args, env);
      const auto code = child.wait_exit(30s);
      const std::string what = program.filename().string() + " " + ::testing::PrintToString(c.args);
      EXPECT_EQ(code, c.code) << what << ": " << child.output();
      EXPECT_NE(child.output().find(c.wanted), std::string::npos) << what << ": " << child.output();
      EXPECT_FALSE(fs::exists(folder)) << what << ": the configuration folder was made";
    }
  }
  // The window's own switches are named only where there is a window.
  TempConfig cfg;
  Child window({test::program_path().string(), "--help"}, env_for(cfg));
  Child headless({(test::build_dir() / "z-elmora-headless").string(), "--help"}, env_for(cfg));
  ASSERT_EQ(window.wait_exit(30s), 0);
  ASSERT_EQ(headless.wait_exit(30s), 0);
  EXPECT_NE(window.output().find("--shot DATEI.jpg"), std::string::npos);
  EXPECT_EQ(headless.output().find("--shot"), std::string::npos) << headless.output();
}

TEST(ProgramStart, IdentityIsMadeOnceAndKept) {
  TempConfig cfg;
  fs::path id = cfg.path() / "identity.txt";
  ASSERT_EQ(run_program(cfg, {"--version"}).code, 0);
  std::string first = read_file(id);
  EXPECT_TRUE(is_hex64(first)) << first;
  EXPECT_EQ(mode_of(id), 0600u);
  ASSERT_EQ(run_program(cfg, {"--version"}).code, 0);
  EXPECT_EQ(read_file(id), first);

  // Readable but wider than owner-only: narrowed, content kept.
  ::chmod(id.c_str(), 0644);
  ASSERT_EQ(run_program(cfg, {"--version"}).code, 0);
  EXPECT_EQ(mode_of(id), 0600u);
  EXPECT_EQ(read_file(id), first);

  // Malformed: replaced by a fresh one, the old one kept beside it and the
  // replacement logged.
  write_file(id, first.substr(1));
  ProgramRun r = run_program(cfg, {"--version"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "Z-Elmora 0.29.4\n");
  std::string replaced = read_file(id);
  EXPECT_TRUE(is_hex64(replaced));
  EXPECT_NE(replaced, first.substr(1));
  EXPECT_EQ(mode_of(id), 0600u);
  EXPECT_EQ(read_file(cfg.path() / "identity.bak.txt"), first.substr(1));
  EXPECT_NE(read_file(cfg.path() / "capture.log").find("als identity.bak.txt aufbewahrt"), std::string::npos);
}

TEST(ProgramStart, IdentityThatCannotBeReplacedIsReported) {
  // The malformed file cannot be moved aside (a folder holds the backup's
  // name): it stays, and every start says that its ID lives for this run.
  TempConfig cfg;
  fs::path id = cfg.path() / "identity.txt";
  write_file(id, "kaputt");
  fs::create_directories(cfg.path() / "identity.bak.txt" / "x");
  for (int run = 0; run < 2; ++run) {
    ProgramRun r = run_program(cfg, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.output.find("Warnung: identity.txt unbrauchbar, bleibt unveraendert: identity.txt nicht "
                            "gesichert"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("die Kennung gilt nur fuer diesen Lauf\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Z-Elmora 0.29.4\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(id), "kaputt");
  }
}

TEST(ProgramStart, UnreadableIdentityIsNeverOverwritten) {
  // Root reads through any permission bits, so "unreadable" here is an entry
  // that exists but yields no text: a link into storage that is offline.
  TempConfig cfg;
  fs::path id = cfg.path() / "identity.txt";
  fs::path offline = cfg.path() / "offline" / "identity.txt";
  fs::create_symlink(offline, id);
  ProgramRun r = run_program(cfg, {"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.output,
      "Warnung: identity.txt nicht lesbar (No such file or directory), bleibt unveraendert; die Kennung "
      "gilt nur fuer diesen Lauf\nZ-Elmora 0.29.4\n");
  EXPECT_TRUE(fs::is_symlink(id));
  EXPECT_EQ(fs::read_symlink(id), offline);

  // Once the storage is back, the stored identity is the one in use again.
  fs::create_directories(offline.parent_path());
  const std::string stored(64, 'C');
  write_file(offline, stored);
  ASSERT_EQ(run_program(cfg, {"--version"}).code, 0);
  EXPECT_EQ(read_file(offline), stored);
  EXPECT_TRUE(fs::is_symlink(id));
}

TEST(ProgramStart, StartLeavesNoSecretsBehind) {
  TempConfig cfg;
  ASSERT_EQ(run_program(cfg, {"--version"}).code, 0);
  // Without password.txt the random access password is never saved.
  EXPECT_FALSE(fs::exists(cfg.path() / "password.txt"));
  EXPECT_TRUE(fs::is_directory(cfg.path() / "Downloads" / "Z-Elmora"));
  for (const auto& e : fs::directory_iterator(cfg.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace ze
