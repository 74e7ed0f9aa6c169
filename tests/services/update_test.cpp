// The release manifest, version order, package checks, the replacement of an
// executable, leftovers, and when the update flows check and install (on a
// stepped clock, with the network and the installation replaced).

#include "services/update.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "services/release.h"
#include "services/update_check.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

const std::string kHash(64, 'a');

// ---- manifest and versions -------------------------------------------------

TEST(ReleaseVersion, ComparedAsNumberRuns) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {{"0.29.5", true},
                        {"0.30", true},
                        {"1", true},
                        {"0.29.4.1", true},
                        {"0.29.4", false},
                        {"0.29.4.0", false},
                        {"0.29", false},
                        {"0.9.9", false},
                        {"v0.29.4", false},
                        {"0.29.4-beta1", true},
                        {"keine", false},
                        {"", false},
                        // A run beyond 64 bits is dropped, not wrapped.
                        {"0.29.4.99999999999999999999999", false},
                        {"0.29.18446744073709551615", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(version_newer(c.candidate, "0.29.4"), c.newer);
  }
  EXPECT_TRUE(version_newer("1.2-rc3", "1.2.2"));
  EXPECT_FALSE(version_newer("1.2-rc3", "1.2.3"));
}

TEST(ReleaseManifest, ReadsWhatPassesAndRefusesTheRest) {
  const std::string upper(64, 'A');
  struct Case {
    std::string body;
    std::optional<ReleaseInfo> read;  // none: a failure
    std::string error = "";           // start of the failure text
  };
  const std::string url = "\"mac_url\":\"https://u/p\"";
  const Case cases[] = {
      {"{\"version\":\"0.30\",\"notes\":\"n\"," + url + ",\"mac_sha256\":\"" + upper + "\",\"mac_size\":12}",
       ReleaseInfo{"0.30", "n", "https://u/p", kHash, 12}},
      // No package: offers nothing newer, whatever it says.
      {"{\"version\":\"9.9\",\"mac_sha256\":\"x\"}", ReleaseInfo{"0.29.4", "", "", "x", 0}},
      {"{\"version\":\"9.9\",\"mac_url\":\"\"}", ReleaseInfo{"0.29.4", "", "", "", 0}},
      {"[1,2]", ReleaseInfo{"0.29.4", "", "", "", 0}},
      {" {\"version\":1,\"mac_url\":null} ", ReleaseInfo{"0.29.4", "", "", "", 0}},
      // Sizes that are no unsigned 64-bit integer read as 0.
      {"{\"version\":\"0.30\"," + url + ",\"mac_sha256\":\"" + kHash + "\",\"mac_size\":\"12\"}",
       ReleaseInfo{"0.30", "", "https://u/p", kHash, 0}},
      {"{\"version\":\"0.30\"," + url + ",\"mac_sha256\":\"" + kHash + "\",\"mac_size\":-5}",
       ReleaseInfo{"0.30", "", "https://u/p", kHash, 0}},
      {"{\"version\":\"0.30\"," + url + ",\"mac_sha256\":\"" + kHash + "\",\"mac_size\":1.5}",
       ReleaseInfo{"0.30", "", "https://u/p", kHash, 0}},
      {"{\"version\":\"0.30\"," + url + ",\"mac_sha256\":\"" + kHash.substr(1) + "\"}", std::nullopt,
       "unvollstaendige Release-Info"},
      {"{" + url + ",\"mac_sha256\":\"" + kHash + "\"}", std::nullopt, "unvollstaendige Release-Info"},
      // The version names a file: no way out of its folder.
      {"{\"version\":\"../x\"," + url + ",\"mac_sha256\":\"" + kHash + "\"}", std::nullopt,
       "Versionsangabe im Manifest unzulaessig"},
      {"{\"version\":\"9.9/../../x\"," + url + ",\"mac_sha256\":\"" + kHash + "\"}", std::nullopt,
       "Versionsangabe im Manifest unzulaessig"},
      {"{\"version\":\".9\"," + url + ",\"mac_sha256\":\"" + kHash + "\"}", std::nullopt,
       "Versionsangabe im Manifest unzulaessig"},
      {"{\"version\":\"1\\\\2\"," + url + ",\"mac_sha256\":\"" + kHash + "\"}", std::nullopt,
       "Versionsangabe im Manifest unzulaessig"},
      {"{\"version\":", std::nullopt, ""},
      {"{} x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_release_info(c.body);
    if (c.read) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->version, c.read->version);
      EXPECT_EQ(got->notes, c.read->notes);
      EXPECT_EQ(got->mac_url, c.read->mac_url);
      EXPECT_EQ(got->mac_sha256, c.read->mac_sha256);
      EXPECT_EQ(got->mac_size, c.read->mac_size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().empty());
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
}

// ---- package checks --------------------------------------------------------

// The header of an executable for this machine, then `tail`.
std::string fake_elf(const std::string& tail = "", Elf64_Half type = ET_DYN) {
  std::string exe = read_file("/proc/self/exe").substr(0, sizeof(Elf64_Ehdr));
  Elf64_Ehdr h;
  std::memcpy(&h, exe.data(), sizeof h);
  h.e_type = type;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  return out + tail;
}

TEST(UpdatePackage, OnlyAnExecutableForThisMachinePasses) {
  auto patched = [](std::size_t offset, char value) {
    std::string s = fake_elf("x");
    s[offset] = value;
    return s;
  };
  std::string other_machine = fake_elf("x");
  Elf64_Half own = 0;
  std::memcpy(&own, other_machine.data() + offsetof(Elf64_Ehdr, e_machine), sizeof own);
  const Elf64_Half other = own == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + offsetof(Elf64_Ehdr, e_machine), &other, sizeof other);
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {{"position independent", fake_elf("x"), true},
                        {"plain executable", fake_elf("x", ET_EXEC), true},
                        {"object file", fake_elf("x", ET_REL), false},
                        {"core file", fake_elf("x", ET_CORE), false},
                        {"other machine", other_machine, false},
                        {"32-bit class", patched(EI_CLASS, ELFCLASS32), false},
                        {"big endian", patched(EI_DATA, ELFDATA2MSB), false},
                        {"header cut short", fake_elf().substr(0, 40), false},
                        {"script", "#!/bin/sh\necho hallo\n", false},
                        {"Windows", "MZ" + std::string(100, '\0'), false},
                        {"empty", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = check_elf_executable(c.bytes);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(), "Kein Programm fuer dieses System - Update abgebrochen");
    }
  }
}

TEST(UpdatePackage, ChecksRunInOrderWithTheirTexts) {
  const std::string good = fake_elf(std::string(1000, 'p'));
  const std::string script = "#!/bin/sh\n";
  auto release = [](const std::string& bytes, std::uint64_t size) {
    return ReleaseInfo{"0.30", "", "https://u/p", sha256_hex(bytes), size};
  };
  struct Case {
    const char* what;
    std::string bytes;
    ReleaseInfo release;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"exact size and hash", good, release(good, good.size()), ""},
      {"size 0 means no size test", good, release(good, 0), ""},
      {"one byte short", good.substr(1), release(good, good.size()),
       fmt::format("Groesse passt nicht ({} statt {})", good.size() - 1, good.size())},
      {"other bytes", good + "x", release(good, 0), "Pruefsumme falsch"},
      {"one byte passes the MZ test", "M", release("M", 2), "Groesse passt nicht (1 statt 2)"},
      {"Windows package", "MZ" + good, release("MZ" + good, 0),
       "Windows-Paket auf Linux - Update abgebrochen"},
      {"matching script", script, release(script, script.size()),
       "Kein Programm fuer dieses System - Update abgebrochen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = check_release_bytes(c.bytes, c.release);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateUrl, PlainHttpOnlyToLoopbackWithTheSetting) {
  test::EnvGuard env{{"QX_ALLOW_INSECURE_RELAY"}};
  struct Case {
    const char* url;
    bool without_setting;
    bool with_setting;
  };
  const Case cases[] = {{"https://update.example/qx", true, true},
                        {"http://127.0.0.1:8080/qx", false, true},
                        {"http://127.8.9.1/qx", false, true},
                        {"http://[::1]:8080/qx", false, true},
                        {"http://localhost/qx", false, true},
                        {"http://update.example/qx", false, false},
                        {"http://127.0.0.1.update.example/qx", false, false},
                        {"http://10.0.0.1/qx", false, false},
                        {"ftp://127.0.0.1/qx", false, false},
                        {"file:///etc/passwd", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ::unsetenv("QX_ALLOW_INSECURE_RELAY");
    EXPECT_EQ(check_update_url(c.url).has_value(), c.without_setting);
    ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    EXPECT_EQ(check_update_url(c.url).has_value(), c.with_setting);
  }
  ::unsetenv("QX_ALLOW_INSECURE_RELAY");
  auto refused = http_get_bytes("http://127.0.0.1:1/qx", manifest_limits());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("QX_ALLOW_INSECURE_RELAY=1"), std::string::npos);
}

// ---- replacing an executable -----------------------------------------------

struct ExecutableFolder : ::testing::Test {
  test::TempDir dir;
  fs::path put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    fs::path p = dir.path() / name;
    write_file(p, bytes);
    ::chmod(p.c_str(), mode);
    return p;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ExecutableFolder, SwapKeepsTheOldOneBesideAndTheModeOfTheTarget) {
  struct Case {
    const char* target;
    const char* backup;
  };
  for (const Case& c : {Case{"z-elmora", "z-elmora.old"}, Case{"a.b", "a.old"}}) {
    SCOPED_TRACE(c.target);
    fs::path target = put(c.target, "alt", 0750);
    fs::path fresh = put("neu.bin", fake_elf("neu"), 0600);
    ASSERT_TRUE(swap_executable(fresh, target));
    EXPECT_EQ(read_file(target), fake_elf("neu"));
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(read_file(dir.path() / c.backup), "alt");
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST_F(ExecutableFolder, FailedSwapLeavesTheTargetAsItWas) {
  fs::path target = put("z-elmora", "alt", 0755);
  fs::path script = put("neu.sh", "#!/bin/sh\n", 0755);
  auto refused = swap_executable(script, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Ersetzen fehlgeschlagen: Kein Programm fuer dieses System - Update abgebrochen");
  EXPECT_EQ(read_file(target), "alt");
  EXPECT_TRUE(fs::exists(script));
  EXPECT_FALSE(fs::exists(dir.path() / "z-elmora.old"));

  auto missing = swap_executable(put("neu.bin", fake_elf()), dir.path() / "fehlt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Umbenennen fehlgeschlagen: ")) << missing.error();

  // The new file is a folder: it cannot take the target's place.
  fs::create_directory(dir.path() / "ordner");
  write_file(dir.path() / "ordner" / "x", "");
  auto folder = swap_executable(dir.path() / "ordner", target);
  ASSERT_FALSE(folder);
  EXPECT_EQ(read_file(target), "alt");
  EXPECT_FALSE(fs::exists(dir.path() / "z-elmora.old"));
}

TEST_F(ExecutableFolder, CleanupRemovesLeftoversOnly) {
  fs::path exe = put("Quorlantix.app", "exe", 0755);
  const char* removed[] = {"Quorlantix.new", "Quorlantix.old", "quorlantix.OLD", "Quorlantix.old2",
                           "Quorlantix.old-1"};
  const char* kept[] = {"Quorlantix.exe", "Quorlantix", "Anders.old", ".old", "Quorlantix.app.old.txt"};
  for (auto name : removed) put(name, "x");
  for (auto name : kept) put(name, "x");
  fs::create_directory(dir.path() / ".quorlantix-update-abc123");
  write_file(dir.path() / ".quorlantix-update-abc123" / "quorlantix-0.30.exe", "x");
  cleanup_update_files_beside(exe);
  for (auto name : removed) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (auto name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_FALSE(fs::exists(dir.path() / ".quorlantix-update-abc123"));
  EXPECT_EQ(read_file(exe), "exe");
}

// ---- the check and install flows --------------------------------------------

// Sleeps take no time; each slept minute runs the test's script.
class StepClock final : public Clock {
 public:
  SteadyTime now() const override { return SteadyTime(elapsed_); }
  void sleep_for(std::chrono::nanoseconds d) override {
    elapsed_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    if (on_minute) on_minute(minute());
  }
  int minute() const { return static_cast<int>(elapsed_ / 1min); }
  std::function<void(int)> on_minute;

 private:
  SteadyTime::duration elapsed_{};
};

const ReleaseInfo kNewer{"0.30", "", "https://u/p", kHash, 1};
const ReleaseInfo kSame{"0.29.4", "", "", "", 0};

struct UpdateFlow : ::testing::Test {
  SharedStateRef state = make_shared_state({});
  StepClock clock;
  std::stop_source stop;
  Result<ReleaseInfo> manifest = kNewer;
  std::vector<int> checks, installs;
  std::vector<std::string> status_at_install;
  std::map<int, std::function<void()>> script;

  UpdateHooks hooks() {
    UpdateHooks h;
    h.clock = &clock;
    h.fetch = [this]() -> Result<ReleaseInfo> {
      checks.push_back(clock.minute());
      return manifest;
    };
    h.install = [this](const ReleaseInfo& r) {
      installs.push_back(clock.minute());
      status_at_install.push_back(state->update_status.get());
      EXPECT_EQ(r.version, "0.30");
      return std::string("kaputt");
    };
    return h;
  }
  void run_until(int last_minute) {
    clock.on_minute = [this, last_minute](int m) {
      if (auto it = script.find(m); it != script.end()) it->second();
      if (m >= last_minute) stop.request_stop();
    };
    auto_update_loop(state, hooks(), stop.get_token());
  }
};

TEST_F(UpdateFlow, ChecksAtOnceThenEveryHalfHour) {
  manifest = kSame;
  state->release.set(kNewer);
  run_until(61);
  EXPECT_EQ(checks, (std::vector<int>{0, 30, 60}));
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(state->update_status.get(), "Aktuell (v0.29.4)");
  EXPECT_FALSE(state->release.get());
}

TEST_F(UpdateFlow, AtMostOneInstallationPerHalfHour) {
  run_until(65);
  EXPECT_EQ(checks, (std::vector<int>{0, 30, 60}));
  EXPECT_EQ(installs, (std::vector<int>{0, 30, 60}));
  EXPECT_EQ(status_at_install.front(), "Installiere Update 0.30 ...");
  EXPECT_EQ(state->update_status.get(), "Update fehlgeschlagen: kaputt");
}

TEST_F(UpdateFlow, SwitchedOffItOnlyReportsUntilSwitchedOn) {
  state->auto_update.store(false);
  script[5] = [this] {
    EXPECT_EQ(state->update_status.get(), "Update 0.30 verfuegbar (dieser Stand: 0.29.4)");
    state->auto_update.store(true);
  };
  run_until(20);
  EXPECT_EQ(installs, (std::vector<int>{5}));
  ASSERT_TRUE(state->release.get());
  EXPECT_EQ(state->release.get()->version, "0.30");
}

TEST_F(UpdateFlow, WaitsForEveryRunningSessionToEnd) {
  auto owner = std::make_shared<int>(0);
  const std::shared_ptr<Transfers> transfers(owner, reinterpret_cast<Transfers*>(owner.get()));
  struct Blocker {
    const char* what;
    std::function<void(SharedState&, bool)> set;
  };
  const Blocker blockers[] = {
      {"viewer transfers", [&](SharedState& s, bool on) { s.transfers.set(on ? transfers : nullptr); }},
      {"viewer connected", [](SharedState& s, bool on) { s.connected.store(on); }},
      {"viewer running", [](SharedState& s, bool on) { s.session_active.store(on); }},
      {"hosting a session", [](SharedState& s, bool on) { s.host_session.store(on); }},
  };
  for (const auto& b : blockers) {
    SCOPED_TRACE(b.what);
    state = make_shared_state({});
    clock = StepClock{};
    stop = std::stop_source{};
    installs.clear();
    b.set(*state, true);
    EXPECT_TRUE(update_blocked(*state));
    script[7] = [&] { b.set(*state, false); };
    run_until(20);
    EXPECT_EQ(installs, (std::vector<int>{7}));
    EXPECT_FALSE(update_blocked(*state));
  }
}

TEST_F(UpdateFlow, FailedCheckKeepsAReleaseFoundByHand) {
  manifest = fail("keine Verbindung");
  state->release.set(kNewer);
  script[1] = [this] { EXPECT_EQ(state->update_status.get(), "Update-Pruefung: keine Verbindung"); };
  run_until(10);
  EXPECT_EQ(installs, (std::vector<int>{1}));
}

TEST_F(UpdateFlow, ManualCheckTextsAndFoundRelease) {
  struct Case {
    Result<ReleaseInfo> manifest;
    std::string status;
    std::string release_after;
  };
  const Case cases[] = {{fail("boom"), "Suche fehlgeschlagen: boom", "0.29.9"},
                        {kNewer, "Neue Version: 0.30", "0.30"},
                        {kSame, "Aktuell (v0.29.4)", "0.29.9"}};
  for (const auto& c : cases) {
    state->release.set(ReleaseInfo{"0.29.9"});
    manifest = c.manifest;
    check_update_now(*state, hooks());
    EXPECT_EQ(state->update_status.get(), c.status);
    EXPECT_EQ(state->release.get()->version, c.release_after);
  }
}

TEST_F(UpdateFlow, OneInstallationAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release_it = false;
  UpdateHooks h = hooks();
  h.install = [&](const ReleaseInfo&) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release_it; });
    return std::string("erster");
  };
  std::thread first([&] { install_update_thread(kNewer, state, h); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_EQ(install_once(*state, kNewer, h), "Es laeuft bereits eine Installation");
  {
    std::lock_guard lock(m);
    release_it = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(state->update_status.get(), "Update fehlgeschlagen: erster");
  EXPECT_FALSE(state->update_installing.load());
}

TEST(UpdateInstall, RefusesWhatIsNotNewer) {
  EXPECT_EQ(install_update(ReleaseInfo{"0.29.4", "", "https://u/p", kHash, 0}),
            "Version 0.29.4 ist nicht neuer als 0.29.4");
  EXPECT_EQ(install_update(ReleaseInfo{"0.9", "", "https://u/p", kHash, 0}),
            "Version 0.9 ist nicht neuer als 0.29.4");
}

}  // namespace
}  // namespace ze
