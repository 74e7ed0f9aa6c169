// Updates against the stand-in update server as a real process: a copy of
// the program in a temporary folder replaces itself with a tiny test program
// standing in for the newer release, refuses every broken package without
// touching itself, and the automatic update restarts it with its arguments.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "core/http.h"
#include "services/update.h"
#include "services/update_check.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::read_file;

fs::path fake_program() {
  return test::build_dir() / "tests" / "update-fake-program";
}

struct UpdateServer : ::testing::Test {
  test::TempDir dir;
  test::TempConfig config;
  const fs::path copy = dir.path() / "z-elmora";
  const std::string package = read_file(fake_program());
  test::Child server{{test::server_path("update").string(), "--listen", "127.0.0.1:0", "--file",
                      fake_program().string(), "--version", "0.29.5", "--test-hooks"}};
  std::string base;
  std::string original;

  void SetUp() override {
    auto url = test::wait_for_listening_url(server, 10s);
    ASSERT_TRUE(url);
    base = *url;
    fs::copy_file(test::build_dir() / "z-elmora-headless", copy);
    original = read_file(copy);
  }
  std::map<std::string, std::string> env(const fs::path& config_folder) const {
    return {{"QX_UPDATE", base + "/qx/dist/version-ombri.json"},
            {"QX_ALLOW_INSECURE_RELAY", "1"},
            {"QX_CONFIG", config_folder.string()},
            {"HOME", config_folder.string()},
            {"QX_RELAY", "ws://127.0.0.1:1/qx/ws"}};
  }
  void mode(const std::string& m) { ASSERT_TRUE(http_request(base + "/test/mode", m)); }
  // Runs the copy with a job switch; its exit code and output.
  std::pair<int, std::string> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Child child(argv, env(config.path()));
    auto code = child.wait_exit(60s);
    return {code.value_or(-1), child.output()};
  }
  // Only the executable is left in its folder: no download, no backup.
  void expect_untouched() {
    EXPECT_TRUE(read_file(copy) == original) << "the copy changed";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"z-elmora"});
  }
};

TEST_F(UpdateServer, CopyReplacesItselfWithTheNewerBuild) {
  auto [dry_code, dry] = run({"--update", "--dry"});
  EXPECT_EQ(dry_code, 0);
  EXPECT_NE(dry.find("DRY: nicht ersetzt"), std::string::npos) << dry;
  expect_untouched();

  auto [code, out] = run({"--update"});
  EXPECT_EQ(code, 0) << out;
  const std::string expected_head =
      fmt::format("lokal: 0.29.4\nrelay: 0.29.5 ({} Bytes, {}...)\ninstalliere...\n", package.size(),
                  sha256_hex(package).substr(0, 12));
  EXPECT_TRUE(out.starts_with(expected_head)) << out;
  EXPECT_NE(out.find("geladen + Pruefsumme ok: " + (dir.path() / ".quorlantix-update-").string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("UPDATE OK -> " + copy.string() + "\n"), std::string::npos) << out;

  EXPECT_TRUE(read_file(copy) == package);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(read_file(dir.path() / "z-elmora.old") == original);
  test::Child version({copy.string(), "--version"});
  EXPECT_EQ(version.wait_exit(10s), 0);
  EXPECT_EQ(version.output(), "Z-Elmora 0.29.5\n");
}

TEST_F(UpdateServer, BrokenOrOlderReleasesLeaveTheCopyUntouched) {
  struct Case {
    const char* mode;
    int code;
    std::string last_line;
  };
  const Case cases[] = {
      {"size", 1, fmt::format("FAIL: Groesse passt nicht ({} statt {})", package.size(), package.size() + 1)},
      {"hash", 1, "FAIL: Pruefsumme falsch"},
      {"nonelf", 1, "FAIL: Kein Programm fuer dieses System - Update abgebrochen"},
      {"mz", 1, "FAIL: Windows-Paket auf Linux - Update abgebrochen"},
      {"dotdot", 1, "FAIL: Versionsangabe im Manifest unzulaessig - Update abgebrochen"},
      {"older", 0, "schon aktuell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode(c.mode);
    auto [code, out] = run({"--update"});
    EXPECT_EQ(code, c.code) << out;
    EXPECT_TRUE(out.ends_with(c.last_line + "\n")) << out;
    expect_untouched();
  }
}

TEST_F(UpdateServer, StalledDownloadFailsWithinItsLimit) {
  test::EnvGuard guard{{"QX_UPDATE", "QX_ALLOW_INSECURE_RELAY"}};
  for (const auto& [name, value] : env(config.path()))
    if (name.starts_with("QX_UPDATE") || name.starts_with("QX_ALLOW"))
      ::setenv(name.c_str(), value.c_str(), 1);
  mode("stall");
  auto release = fetch_release_info();
  ASSERT_TRUE(release) << release.error();
  const auto start = std::chrono::steady_clock::now();
  auto got = download_update(*release, copy, HttpLimits{.connect = 2s, .total = 30s, .stall = 1s});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(base + "/files/package: ")) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << got.error();
  expect_untouched();
}

TEST_F(UpdateServer, AutomaticUpdateRestartsWithTheSameArguments) {
  test::TempDir own_config;  // no "noupdate" marker: installing is on
  const fs::path args_file = dir.path() / "argumente.txt";
  auto environment = env(own_config.path());
  environment["ZE_FAKE_ARGS_FILE"] = args_file.string();
  test::Child old({copy.string(), "--background", "eins zwei", "--tray"}, environment);
  EXPECT_EQ(old.wait_exit(60s), 0) << old.output();
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(args_file); }, 10s)) << old.output();
  EXPECT_EQ(read_file(args_file), "--background\neins zwei\n--tray\n");
  EXPECT_TRUE(read_file(copy) == package);
}

TEST_F(UpdateServer, ApplyUpdateSwapsTheGivenFileIn) {
  const fs::path target = dir.path() / "ziel";
  test::write_file(target, "alt");
  ::chmod(target.c_str(), 0755);
  const fs::path fresh = dir.path() / "neu";
  fs::copy_file(fake_program(), fresh);
  test::Child ok({test::build_dir() / "z-elmora-headless", "--apply-update", fresh.string(), target.string()},
                 env(config.path()));
  EXPECT_EQ(ok.wait_exit(30s), 0);
  EXPECT_EQ(ok.output(), "Update eingespielt: " + target.string() + "\n");
  EXPECT_TRUE(read_file(target) == package);
  EXPECT_EQ(read_file(dir.path() / "ziel.old"), "alt");
  EXPECT_FALSE(fs::exists(fresh));

  // A script is no program for this machine: ten tries, then the failure.
  test::write_file(fresh, "#!/bin/sh\n");
  test::Child refused(
      {test::build_dir() / "z-elmora-headless", "--apply-update", fresh.string(), target.string()},
      env(config.path()));
  EXPECT_EQ(refused.wait_exit(30s), 1);
  EXPECT_EQ(refused.output(),
            "Update fehlgeschlagen: Ersetzen fehlgeschlagen: Kein Programm fuer dieses System - Update "
            "abgebrochen\n");
  EXPECT_TRUE(read_file(target) == package);
}

}  // namespace
}  // namespace ze
