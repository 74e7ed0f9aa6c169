#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze {
namespace {

using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every test runs against its own configuration folder.
class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override { set_config_env(dir.str()); }
  fs::path file(const char* name) const { return dir.path() / name; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // No temporary file of an atomic write may stay behind.
  std::size_t entries() const {
    return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  }

  EnvGuard env;
  TempDir dir;
};

bool is_hex64_lower(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The secret load_identity gives, "" when it failed.
std::string identity_secret() {
  auto id = load_identity();
  EXPECT_TRUE(id) << id.error();
  return id ? id->secret : "";
}

bool log_has(const fs::path& log, std::string_view line) {
  return fs::exists(log) && read_file(log).find(line) != std::string::npos;
}

TEST(ConfigDir, RulesInOrder) {
  EnvGuard env;
  TempDir machine;  // holds identity.txt
  fs::create_directories(machine.path() / "Z-Elmora");
  write_file(machine.path() / "Z-Elmora" / "identity.txt", "x");
  TempDir empty_machine;
  const std::string bad_utf8 = "/tmp/\xff";
  struct Case {
    const char* name;
    std::optional<std::string> qx_config, program_data, appdata, home;
    std::string expected;
  };
  const Case cases[] = {
      {"QX_CONFIG wins", "/cfg", machine.str(), "/ad", "/home/u", "/cfg"},
      {"QX_CONFIG kept untrimmed", " /cfg ", std::nullopt, std::nullopt, "/home/u", " /cfg "},
      {"QX_CONFIG blank", "  \t", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quorlantix"},
      {"QX_CONFIG empty", "", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quorlantix"},
      {"QX_CONFIG not UTF-8", bad_utf8, std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quorlantix"},
      {"machine folder with identity", std::nullopt, machine.str(), "/ad", "/home/u",
       (machine.path() / "Z-Elmora").string()},
      {"machine folder without identity", std::nullopt, empty_machine.str(), std::nullopt, "/home/u",
       "/home/u/.config/quorlantix"},
      {"APPDATA before HOME", std::nullopt, std::nullopt, "/ad", "/home/u", "/ad/Z-Elmora"},
      {"HOME not UTF-8", std::nullopt, std::nullopt, std::nullopt, bad_utf8, ".quorlantix"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".quorlantix"},
  };
  for (const auto& c : cases) {
    EnvGuard::set("QX_CONFIG", c.qx_config);
    EnvGuard::set("ProgramData", c.program_data);
    EnvGuard::set("APPDATA", c.appdata);
    EnvGuard::set("HOME", c.home);
    EXPECT_EQ(config_dir().string(), c.expected) << c.name;
  }
  EnvGuard::set("APPDATA", std::nullopt);
  EnvGuard::set("HOME", "/home/u");
  EnvGuard::set("QX_CONFIG", "/elsewhere");
  EXPECT_EQ(user_config_dir().string(), "/home/u/.config/quorlantix");
}

TEST_F(ConfigFolder, FreshIdentityIsStoredOwnerOnlyAndKept) {
  std::string first = identity_secret();
  EXPECT_TRUE(is_hex64_lower(first)) << first;
  EXPECT_EQ(read_file(file("identity.txt")), first);
  EXPECT_EQ(mode_of(file("identity.txt")), 0600u);
  EXPECT_EQ(identity_secret(), first);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigFolder, SimultaneousFirstStartsAgreeOnOneIdentity) {
  for (int round = 0; round < 20; ++round) {
    fs::remove(file("identity.txt"));
    std::vector<std::string> seen(6);
    std::vector<std::thread> starts;
    for (auto& s : seen) starts.emplace_back([&s] { s = identity_secret(); });
    for (auto& t : starts) t.join();
    for (const auto& s : seen) ASSERT_EQ(s, read_file(file("identity.txt"))) << "round " << round;
  }
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigFolder, IdentityFileContents) {
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {"upper case with line end", upper + "\r\n", true},
      {"blanks around", "  \t" + std::string(64, 'f') + " \n", true},
      {"63 digits", std::string(63, 'a'), false},
      {"65 digits", std::string(65, 'a'), false},
      {"non-hex digit", std::string(63, 'a') + "g", false},
      {"empty", "", false},
      {"inner blank", std::string(32, 'a') + " " + std::string(32, 'a'), false},
      {"binary", std::string("\0\xff\x01", 3) + std::string(61, 'a'), false},
      {"too large", std::string(8000, 'a'), false},
  };
  for (const auto& c : cases) {
    fs::remove(file("identity.bak.txt"));
    fs::remove(file("capture.log"));
    write_file(file("identity.txt"), c.content);
    auto id = load_identity();
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->not_stored, std::nullopt) << c.name;
    if (c.kept) {
      EXPECT_EQ(id->secret, std::string(trim_white_space(c.content))) << c.name;
      EXPECT_EQ(read_file(file("identity.txt")), c.content) << c.name;
      EXPECT_FALSE(fs::exists(file("identity.bak.txt"))) << c.name;
      EXPECT_FALSE(fs::exists(file("capture.log"))) << c.name;
    } else {
      EXPECT_TRUE(is_hex64_lower(id->secret)) << c.name;
      EXPECT_EQ(read_file(file("identity.txt")), id->secret) << c.name;
      EXPECT_EQ(mode_of(file("identity.txt")), 0600u) << c.name;
      // The old content stays beside it, owner-only, and the log says so.
      EXPECT_EQ(read_file(file("identity.bak.txt")), c.content) << c.name;
      EXPECT_EQ(mode_of(file("identity.bak.txt")), 0600u) << c.name;
      EXPECT_TRUE(log_has(file("capture.log"), "identity.txt unbrauchbar (")) << c.name;
      EXPECT_TRUE(log_has(file("capture.log"), "als identity.bak.txt aufbewahrt; neue Kennung erzeugt"))
          << c.name;
      EXPECT_EQ(identity_secret(), id->secret) << c.name << ": the new secret is the stored one";
    }
  }
}

TEST_F(ConfigFolder, MalformedIdentityThatCannotBeKeptStaysAndIsReported) {
  // The backup cannot be made (a folder holds its name): the malformed file
  // stays as it is, the secret is for this run only and the caller and the
  // log learn why.
  const std::string malformed(63, 'a');
  write_file(file("identity.txt"), malformed);
  fs::create_directories(file("identity.bak.txt") / "x");
  auto id = load_identity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_hex64_lower(id->secret));
  ASSERT_TRUE(id->not_stored);
  EXPECT_NE(id->not_stored->find("identity.txt nicht gesichert"), std::string::npos) << *id->not_stored;
  EXPECT_NE(id->not_stored->find("gilt nur fuer diesen Lauf"), std::string::npos) << *id->not_stored;
  EXPECT_EQ(read_file(file("identity.txt")), malformed);
  EXPECT_TRUE(log_has(file("capture.log"), *id->not_stored));
}

TEST_F(ConfigFolder, WiderSecretFilesAreNarrowedToTheOwner) {
  write_file(file("identity.txt"), std::string(64, 'b'));
  write_file(file("password.txt"), "geheim12");
  write_file(file("passwords.json"), R"([{"label":"a","pw":"123456"}])");
  for (auto name : {"identity.txt", "password.txt", "passwords.json"}) ::chmod(file(name).c_str(), 0644);
  EXPECT_EQ(identity_secret(), std::string(64, 'b'));
  EXPECT_EQ(load_password(), "geheim12");
  EXPECT_EQ(load_access_passwords().size(), 1u);
  for (auto name : {"identity.txt", "password.txt", "passwords.json"})
    EXPECT_EQ(mode_of(file(name)), 0600u) << name;

  // A rewrite of a file that was wide also ends owner-only.
  ::chmod(file("password.txt").c_str(), 0666);
  ASSERT_TRUE(save_password("neu12345"));
  EXPECT_EQ(mode_of(file("password.txt")), 0600u);
}

TEST_F(ConfigFolder, IdentityThatCannotBeReadIsNeverReplaced) {
  // Tests run as root, where permission bits do not stop a read; these
  // entries exist but give no text: a link into a folder that is offline,
  // a pipe, a folder.
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent-mount/identity.txt", p); }},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    fs::path p = file("identity.txt");
    fs::remove_all(p);
    c.make(p);
    auto before = fs::symlink_status(p).type();
    std::string id = identity_secret();
    EXPECT_TRUE(is_hex64_lower(id)) << c.name;
    EXPECT_EQ(fs::symlink_status(p).type(), before) << c.name;
    EXPECT_NE(identity_secret(), id) << c.name << ": nothing was stored";
  }
  fs::remove_all(file("identity.txt"));
  EXPECT_NE(read_file(file("capture.log")).find("identity.txt nicht lesbar"), std::string::npos);
}

TEST_F(ConfigFolder, KeptPassword) {
  EXPECT_EQ(load_password(), std::nullopt);
  ASSERT_TRUE(save_password("  abc def \n"));
  EXPECT_EQ(read_file(file("password.txt")), "abc def");
  EXPECT_EQ(mode_of(file("password.txt")), 0600u);
  EXPECT_EQ(load_password(), "abc def");

  write_file(file("password.txt"), " \n\t");
  EXPECT_EQ(load_password(), std::nullopt);

  ASSERT_TRUE(save_password(" "));
  EXPECT_FALSE(fs::exists(file("password.txt")));
  EXPECT_TRUE(save_password(std::nullopt)) << "deleting a missing file succeeds";

  fs::create_directory(file("password.txt"));
  write_file(file("password.txt") / "x", "");
  EXPECT_FALSE(save_password(std::nullopt)) << "a failing delete is reported";
  EXPECT_FALSE(save_password("abcdefgh")) << "a failing write is reported";
  EXPECT_EQ(entries(), 1u);
}

// Entries that exist but give no text (tests run as root, where permission
// bits do not stop a read).
struct UnreadableEntry {
  const char* name;
  void (*make)(const fs::path&);
};
const UnreadableEntry kUnreadable[] = {
    {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent-mount/file", p); }},
    {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); }},
};

TEST_F(ConfigFolder, KeptPasswordThatIsNoPasswordCountsAsAbsentAndStays) {
  const fs::path pw = file("password.txt");
  const fs::path log = file("capture.log");
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"binary", std::string("\x01\x02\xff\xfe\0x", 6)},
      {"control character inside",
       "ab\x07"
       "cd"},
      {"not UTF-8", "geheim\xc3"},
      {"C1 control", "ab\u0085cd"},
      {"longer than the cap", std::string(2000, 'a')},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    write_file(pw, c.content);
    EXPECT_EQ(load_password(), std::nullopt) << c.name;
    EXPECT_EQ(read_file(pw), c.content) << c.name;
    EXPECT_TRUE(log_has(log, "password.txt")) << c.name;
  }
  // A huge (sparse) file is refused by its size, never read.
  fs::remove(log);
  write_file(pw, "");
  fs::resize_file(pw, 200u << 20);
  EXPECT_EQ(load_password(), std::nullopt);
  EXPECT_EQ(fs::file_size(pw), 200u << 20);
  EXPECT_TRUE(log_has(log, "password.txt nicht lesbar (groesser als"));

  for (const auto& c : kUnreadable) {
    fs::remove_all(pw);
    fs::remove(log);
    c.make(pw);
    auto type = fs::symlink_status(pw).type();
    EXPECT_EQ(load_password(), std::nullopt) << c.name;
    EXPECT_EQ(fs::symlink_status(pw).type(), type) << c.name;
    EXPECT_TRUE(log_has(log, "password.txt nicht lesbar")) << c.name;
  }
  fs::remove_all(pw);

  // What the next start would refuse is never stored.
  EXPECT_FALSE(save_password("ab\tcd"));
  EXPECT_FALSE(fs::exists(pw));
  write_file(pw, " \n");
  fs::remove(log);
  EXPECT_EQ(load_password(), std::nullopt) << "blank: absent, as always";
}

TEST_F(ConfigFolder, WritersCreateTheFolder) {
  fs::path nested = dir.path() / "a" / "b";
  set_config_env(nested.string());
  ASSERT_TRUE(save_password("pw123456"));
  EXPECT_EQ(read_file(nested / "password.txt"), "pw123456");
  ASSERT_TRUE(save_device_name("Laptop"));
  EXPECT_EQ(read_file(nested / "name.txt"), "Laptop");
  EXPECT_EQ(mode_of(nested / "name.txt") & 0600, 0600u);
}

TEST(RandomPassword, UsesOnlyTheAlphabetAndAllOfIt) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string pw = random_password().value();
    ASSERT_EQ(pw.size(), 8u);
    for (char c : pw) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << pw;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 32u);
  for (char c : {'l', 'o', '0', '1'}) EXPECT_EQ(seen.count(c), 0u);
  EXPECT_NE(random_password().value(), random_password().value());
}

TEST(DeviceName, Sanitize) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Jörg-PC 2 #1!  ", "Jörg-PC 2 1"},
      {"büro_rechner.local", "büro_rechner.local"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + "ää", std::string(39, 'x') + "ä"},  // counts characters, not bytes
      {"#!?*", ""},
      {"a\tb\nc", "abc"},
      {"   ", ""},
      {"\xff\xfe"
       "abc",
       "abc"},
      {"日本語 ٣", "日本語 ٣"},               // letters and a digit of another script
      {"Ⅻ½", "Ⅻ½"},                           // letter number and other number
      {std::string(38, '#') + "  ab", "ab"},  // trimmed after the cut
      {"ab" + std::string(38, ' ') + "cd", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_device_name(c.in), c.out) << c.in;
}

TEST(DeviceName, LooksLikeIpAddress) {
  struct Case {
    const char* in;
    bool ip;
  };
  const Case cases[] = {
      {"192.168.1.10", true},  {" 10.0.0.1 ", true},  {"::1", true},           {"fe80::1", true},
      {"10.0.0.1:8080", true}, {"10.0.0.1/24", true}, {"10.0.0.1 Büro", true}, {"256.1.1.1", false},
      {"01.2.3.4", false},     {"1.2.3", false},      {"1.2.3.4.5", false},    {"", false},
      {"Laptop", false},       {"cafe", false},       {"1.2.3.4x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_ip_address(c.in), c.ip) << c.in;
}

TEST_F(ConfigFolder, DeviceNameSources) {
  EnvGuard::set("QX_NAME", "192.168.0.5");
  EnvGuard::set("COMPUTERNAME", "  Werk#statt 7! ");
  EXPECT_EQ(default_device_name(), "Werkstatt 7");
  EnvGuard::set("QX_NAME", "Küche");
  EXPECT_EQ(default_device_name(), "Küche");
  EnvGuard::set("QX_NAME", "###");
  EnvGuard::set("COMPUTERNAME", std::nullopt);
  EnvGuard::set("HOSTNAME", "h-1");
  EXPECT_EQ(default_device_name(), "h-1");

  // name.txt first; a file holding nothing usable falls back to the default.
  write_file(file("name.txt"), "\n");
  EXPECT_EQ(load_device_name(), "h-1");
  write_file(file("name.txt"), "Mein Mac!");
  EXPECT_EQ(load_device_name(), "Mein Mac");

  ASSERT_TRUE(save_device_name("  Neu?  "));
  EXPECT_EQ(read_file(file("name.txt")), "Neu");
  ASSERT_TRUE(save_device_name("?!#"));
  EXPECT_FALSE(fs::exists(file("name.txt")));
  EXPECT_EQ(load_device_name(), "h-1");
}

TEST_F(ConfigFolder, DeviceNameFromHostnameCommand) {
  // Without any variable the name comes from the "hostname" command.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string expected = sanitize_device_name(host);
  if (expected.empty() || looks_like_ip_address(expected)) GTEST_SKIP() << "host name unusable here";
  EXPECT_EQ(default_device_name(), expected);
}

TEST_F(ConfigFolder, PermanentPasswords) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<AccessPassword> expected;
  };
  const std::string bom = "\xEF\xBB\xBF";
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i)
    eleven += std::string(i ? "," : "") + R"({"pw":"pw)" + std::to_string(i) + "xxxx\"}";
  eleven += "]";
  std::vector<AccessPassword> first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back({"", "pw" + std::to_string(i) + "xxxx"});
  const Case cases[] = {
      {"plain", R"([{"label":"Büro","pw":"geheim1"}])", {{"Büro", "geheim1"}}},
      {"byte-order marks", bom + bom + R"([{"pw":"abcdef"}])", {{"", "abcdef"}}},
      {"skips unusable elements",
       R"([{"pw":""},{"label":"x"},3,{"pw":7},{"label":5,"pw":"ok1234","extra":[]}])",
       {{"", "ok1234"}}},
      {"label cleaned", "[{\"label\":\"a\\tb\\u0085c\\u007fd\",\"pw\":\"123456\"}]", {{"abcd", "123456"}}},
      {"label cut at 40",
       R"([{"label":")" + std::string(50, 'L') + R"(","pw":"123456"}])",
       {{std::string(40, 'L'), "123456"}}},
      {"pw unchanged", R"([{"pw":"  spaced  "}])", {{"", "  spaced  "}}},
      {"only the first ten", eleven, first_ten},
      {"not an array", R"({"pw":"abcdef"})", {}},
      {"broken", R"([{"pw":"abcdef"})", {}},
  };
  for (const auto& c : cases) {
    write_file(file("passwords.json"), c.content);
    EXPECT_EQ(load_access_passwords(), c.expected) << c.name;
  }
  fs::remove(file("passwords.json"));
  EXPECT_TRUE(load_access_passwords().empty());
}

TEST_F(ConfigFolder, PermanentPasswordsAreWrittenPrettyAndOwnerOnly) {
  std::vector<AccessPassword> list = {{"Büro", "geheim1"}, {"", "zweites"}};
  ASSERT_TRUE(save_access_passwords(list));
  EXPECT_EQ(read_file(file("passwords.json")),
            "[\n  {\n    \"label\": \"Büro\",\n    \"pw\": \"geheim1\"\n  },\n"
            "  {\n    \"label\": \"\",\n    \"pw\": \"zweites\"\n  }\n]");
  EXPECT_EQ(mode_of(file("passwords.json")), 0600u);
  EXPECT_EQ(load_access_passwords(), list);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ConfigFolder, PermanentPasswordsThatCannotBeReadAreNeverReplaced) {
  const fs::path pw = file("passwords.json");
  const fs::path log = file("capture.log");
  const std::vector<AccessPassword> list = {{"neu", "neues1"}};
  for (const auto& c : kUnreadable) {
    fs::remove_all(pw);
    fs::remove(log);
    c.make(pw);
    auto type = fs::symlink_status(pw).type();
    EXPECT_TRUE(load_access_passwords().empty()) << c.name;
    EXPECT_TRUE(log_has(log, "passwords.json nicht lesbar")) << c.name;
    auto saved = save_access_passwords(list);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_NE(saved.error().find("wird nicht ueberschrieben"), std::string::npos) << saved.error();
    EXPECT_EQ(fs::symlink_status(pw).type(), type) << c.name;
    EXPECT_FALSE(fs::exists(file("passwords.bak.json"))) << c.name;
  }
  // Larger than any list of ten could be: not read, not replaced.
  fs::remove_all(pw);
  const std::string huge = R"([{"pw":"behalten1"})" + std::string(70000, ' ') + "]";
  write_file(pw, huge);
  EXPECT_TRUE(load_access_passwords().empty());
  EXPECT_FALSE(save_access_passwords(list));
  EXPECT_EQ(read_file(pw), huge);
}

TEST_F(ConfigFolder, MalformedPermanentPasswordsAreKeptAsBackupWhenReplaced) {
  const fs::path pw = file("passwords.json");
  const fs::path log = file("capture.log");
  const std::string broken = R"([{"label":"alt","pw":"geheim1"})";
  write_file(pw, broken);
  EXPECT_TRUE(load_access_passwords().empty());
  EXPECT_TRUE(log_has(log, "passwords.json fehlerhaft"));
  EXPECT_EQ(read_file(pw), broken);

  const std::vector<AccessPassword> list = {{"neu", "neues1"}};
  ASSERT_TRUE(save_access_passwords(list));
  EXPECT_EQ(load_access_passwords(), list);
  EXPECT_EQ(read_file(file("passwords.bak.json")), broken);
  EXPECT_EQ(mode_of(file("passwords.bak.json")), 0600u);
  EXPECT_TRUE(log_has(log, "passwords.json fehlerhaft, als passwords.bak.json aufbewahrt"));

  // A good file is replaced without a backup.
  fs::remove(file("passwords.bak.json"));
  ASSERT_TRUE(save_access_passwords({{"", "drittes"}}));
  EXPECT_FALSE(fs::exists(file("passwords.bak.json")));
}

TEST_F(ConfigFolder, ReadsStopAtTheirCap) {
  const fs::path f = file("some.txt");
  write_file(f, std::string(100, 'x'));
  EXPECT_EQ(read_config_file(f, 100).state, ReadState::ok);
  auto over = read_config_file(f, 99);
  EXPECT_EQ(over.state, ReadState::too_large);
  EXPECT_TRUE(over.content.empty());
  fs::resize_file(f, 200u << 20);  // sparse: only the size says no
  EXPECT_EQ(read_config_file(f).state, ReadState::too_large);
}

TEST_F(ConfigFolder, MarkersInboxAndLog) {
  EXPECT_FALSE(marker_present("noupdate"));
  fs::create_directory(file("noupdate"));
  EXPECT_TRUE(marker_present("noupdate")) << "a folder counts";
  fs::create_symlink("/nonexistent", file("noclip"));
  EXPECT_TRUE(marker_present("noclip")) << "a dangling link counts";
  fs::remove(file("noclip"));
  EXPECT_TRUE(set_marker("noclip", true));
  EXPECT_EQ(read_file(file("noclip")), "1");
  EXPECT_TRUE(set_marker("noclip", false));
  EXPECT_FALSE(marker_present("noclip"));
  EXPECT_TRUE(set_marker("noclip", false)) << "already gone: nothing to do";

  EXPECT_TRUE(append_inbox_link("  zelmora://connect/123456789 \n"));
  EXPECT_TRUE(append_inbox_link(" zelmora://connect/987654321"));
  EXPECT_EQ(read_file(file("inbox.txt")), "zelmora://connect/987654321");

  // Failed writes and removals are reported, not passed off as done.
  fs::remove(file("inbox.txt"));
  fs::create_directories(file("inbox.txt") / "x");
  auto handed = append_inbox_link("zelmora://connect/123456789");
  ASSERT_FALSE(handed);
  EXPECT_NE(handed.error().find("inbox.txt nicht geschrieben"), std::string::npos) << handed.error();
  fs::create_directories(file("noclip") / "x");
  EXPECT_FALSE(set_marker("noclip", true));
  EXPECT_FALSE(set_marker("noclip", false));
  EXPECT_TRUE(marker_present("noclip"));

  capture_log("erste Zeile");
  capture_log("zweite Zeile");
  EXPECT_EQ(read_file(file("capture.log")), "erste Zeile\nzweite Zeile\n");

  // capture.log does not create the folder; the line is lost quietly.
  set_config_env((dir.path() / "gone").string());
  capture_log("weg");
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(InstalledCopy, OnlyTheExecutableInTheInstallationFolder) {
  EXPECT_TRUE(is_installed_path(install_location() / "z-elmora"));
  EXPECT_FALSE(is_installed_path(install_location() / "Z-Elmora"));
  EXPECT_FALSE(is_installed_path(install_location() / "bin" / "z-elmora"));
  EXPECT_FALSE(is_installed_path("/usr/local/bin/z-elmora"));
  EXPECT_FALSE(is_installed_copy()) << "the test binary is not the installed copy";
}

TEST(TextHelpers, TrimAndUtf8) {
  EXPECT_EQ(trim_white_space("\u3000\u00a0 ab c\t\n\u2028"), "ab c");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x\xff "), "x\xff");
  EXPECT_TRUE(is_valid_utf8("äöü€𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut off
}

}  // namespace
}  // namespace ze

namespace ze {
namespace {

// The desktop's opener is started and left to itself: the call returns while
// the program still runs, and a program that isn't there is a failure.
TEST(LaunchProgram, StartsAProgramThatOutlivesTheCallAndReportsAMissingOne) {
  test::TempConfig dir;
  const auto gate = dir.path() / "gate";
  const auto done = dir.path() / "done";
  // Waits until the test opens the gate, then leaves its mark.
  const std::string script = "while [ ! -e \"$1\" ]; do sleep 0.05; done; echo da > \"$2\"";
  ASSERT_TRUE(launch_program({"/bin/sh", "-c", script, "sh", gate.string(), done.string()}));
  EXPECT_FALSE(std::filesystem::exists(done));
  test::write_file(gate, "");
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(done); }, std::chrono::seconds(60)));
  EXPECT_FALSE(launch_program({(dir.path() / "fehlt").string()}));
  EXPECT_FALSE(launch_program({}));
}

}  // namespace
}  // namespace ze
