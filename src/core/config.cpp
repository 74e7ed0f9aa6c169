#include "core/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/hex.h"
#include "common/random.h"
#include "common/utf8.h"

extern char** environ;

namespace ze {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at text[i]; advances i. kInvalid for a broken
// sequence (i then moves by one byte).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > text.size()) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t cp) {
  return cp != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t cp) {
  if (cp == kInvalid) return false;
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string error_text(int err) {
  return std::strerror(err);
}

const char* const kIdentityFile = "identity.txt";
const char* const kPasswordFile = "password.txt";
const char* const kPasswordsFile = "passwords.json";
const char* const kNameFile = "name.txt";
const char* const kInboxFile = "inbox.txt";
const char* const kCaptureLog = "capture.log";

// Caps for reading: each file holds a few dozen bytes when intact.
constexpr std::size_t kIdentityCap = 4096;
constexpr std::size_t kPasswordCap = 1024;
constexpr std::size_t kAccessPasswordsCap = 64 * 1024;

void create_config_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask; a failure shows in the write that follows
}

bool is_hex_identity(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(fmt::format("{} nicht geloescht: {}", path.filename().string(), error_text(errno)));
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;
    int value = 0;
    for (std::size_t k = start; k < i; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool is_ipv6(std::string_view s) {
  if (s.size() > 64) return false;
  std::string text(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// A usable device name from one source, or none.
std::optional<std::string> name_candidate(std::string_view raw) {
  std::string name = sanitize_device_name(raw);
  if (name.empty() || looks_like_ip_address(name)) return std::nullopt;
  return name;
}

// Keeps the characters the predicate accepts, at most `limit` of them.
template <class Keep>
std::string keep_characters(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < limit) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    if (cp == kInvalid || !keep(cp)) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

std::string clean_label(std::string_view text) {
  return keep_characters(text, 40, [](char32_t cp) { return cp >= 32 && !(cp >= 127 && cp <= 159); });
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    char32_t cp = next_code_point(text, probe);
    if (probe != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> env_string(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::uint64_t env_seconds(const char* name, std::uint64_t fallback) {
  auto value = env_string(name);
  if (!value) return fallback;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 20 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return fallback;
    n = n * 10 + digit;
  }
  return n == 0 ? fallback : n;
}

fs::path user_config_dir() {
  if (auto appdata = env_string("APPDATA")) return fs::path(*appdata) / "Z-Elmora";
  if (auto home = env_string("HOME")) return fs::path(*home) / ".config" / "quorlantix";
  return fs::path(".quorlantix");
}

fs::path config_dir() {
  if (auto value = env_string("QX_CONFIG"); value && !trim_white_space(*value).empty())
    return fs::path(*value);
  if (auto machine = env_string("ProgramData")) {
    fs::path dir = fs::path(*machine) / "Z-Elmora";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / kIdentityFile, ec))) return dir;
  }
  return user_config_dir();
}

void set_config_env(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    std::fputs("set_config_env: NUL im Pfad\n", stderr);
    std::abort();
  }
  ::setenv("QX_CONFIG", std::string(value).c_str(), 1);
}

namespace {
std::mutex demo_mutex;
std::optional<fs::path> demo_folder;
}  // namespace

std::optional<fs::path> enter_demo_folder() {
  std::lock_guard lock(demo_mutex);
  if (demo_folder) return demo_folder;
  const fs::path real = config_dir();
  std::string pattern = (fs::temp_directory_path() / "z-elmora-demo-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  const fs::path demo = pattern;
  std::error_code ec;
  fs::copy_file(real / "appearance.json", demo / "appearance.json", ec);
  (void)write_file_whole(demo / "noupdate", "1", false);
  set_config_env(demo.string());
  // The sign-in (account.json) and the download folder live under HOME.
  ::setenv("HOME", demo.c_str(), 1);
  ::unsetenv("APPDATA");
  demo_folder = demo;
  return demo_folder;
}

std::optional<fs::path> current_demo_folder() {
  std::lock_guard lock(demo_mutex);
  return demo_folder;
}

void capture_log(std::string_view message) {
  fs::path path = config_dir() / kCaptureLog;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line(message);
  line += '\n';
  // One write per line so lines of concurrent callers do not interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

bool marker_present(std::string_view name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(config_dir() / fs::path(name), ec));
}

Status set_marker(std::string_view name, bool present) {
  fs::path dir = config_dir();
  if (present) {
    create_config_dir(dir);
    return write_file_whole(dir / fs::path(name), "1", false);
  }
  // fs::remove: a marker may be an (empty) folder too.
  std::error_code ec;
  fs::remove(dir / fs::path(name), ec);
  if (ec) return fail(fmt::format("{} nicht geloescht: {}", name, ec.message()));
  return {};
}

FileRead read_config_file(const fs::path& path, std::size_t max_bytes) {
  FileRead result;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return result;  // missing
    result.state = ReadState::unreadable;
    result.error = error_text(errno);
    return result;
  }
  // The entry exists: from here on every failure means "unreadable", never
  // "missing" (a link into a folder that is offline right now, a file type
  // that holds no text).
  result.state = ReadState::unreadable;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    result.error = error_text(errno);
    return result;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = "keine regulaere Datei";
    ::close(fd);
    return result;
  }
  auto too_large = [&] {
    ::close(fd);
    result.state = ReadState::too_large;
    result.error = fmt::format("groesser als {} Bytes", max_bytes);
    return result;
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = error_text(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  result.state = ReadState::ok;
  result.content = std::move(content);
  return result;
}

namespace {

enum class Place { replace, only_if_absent };

// Writes the content to a fresh temporary file beside the target, then puts
// it in place whole: renamed over the target, or linked in only when no
// entry of that name exists (errno EEXIST then tells the caller).
Status place_file(const fs::path& path, std::string_view content, bool secret, Place place, int* err_out) {
  std::uint8_t nonce[8];
  if (auto random = random_bytes(nonce); !random)
    return fail(fmt::format("{} nicht geschrieben: {}", path.filename().string(), random.error()));
  fs::path temp = path;
  temp += ".tmp." + hex_lower(nonce);
  int fd = -1;
  auto failed = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    if (err_out) *err_out = err;
    return fail(fmt::format("{} nicht geschrieben: {}", path.filename().string(), error_text(err)));
  };
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
  if (fd < 0) {
    if (err_out) *err_out = errno;
    return fail(fmt::format("{} nicht geschrieben: {}", path.filename().string(), error_text(errno)));
  }
  // Owner-only whatever the umask says.
  if (secret && ::fchmod(fd, 0600) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (secret && ::fsync(fd) != 0) return failed(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return failed(errno);
  if (place == Place::replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  } else {
    if (::link(temp.c_str(), path.c_str()) != 0) return failed(errno);
    ::unlink(temp.c_str());
  }
  return {};
}

}  // namespace

Status write_file_whole(const fs::path& path, std::string_view content, bool secret) {
  return place_file(path, content, secret, Place::replace, nullptr);
}

Result<bool> write_file_if_absent(const fs::path& path, std::string_view content, bool secret) {
  int err = 0;
  if (auto placed = place_file(path, content, secret, Place::only_if_absent, &err); !placed) {
    if (err == EEXIST) return false;
    return fail(placed.error());
  }
  return true;
}

void restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(path.c_str(), st.st_mode & 0700);
}

namespace {

Result<std::string> new_identity_secret() {
  std::uint8_t secret[32];
  if (auto random = random_bytes(secret); !random) return fail(random.error());
  return hex_lower(secret);
}

// Moves a file that is about to be replaced to its backup name (replacing
// an older backup), so what it held is never lost.
Status move_to_backup(const fs::path& path, const fs::path& backup) {
  if (::rename(path.c_str(), backup.c_str()) != 0)
    return fail(fmt::format("{} nicht gesichert: {}", path.filename().string(), error_text(errno)));
  restrict_to_owner(backup);
  return {};
}

// Puts a backup back after its replacement could not be written.
void restore_backup(const fs::path& backup, const fs::path& path) {
  if (::rename(backup.c_str(), path.c_str()) != 0)
    capture_log(fmt::format("{} nicht zurueckgeholt, liegt als {}: {}", path.filename().string(),
                            backup.filename().string(), error_text(errno)));
}

}  // namespace

Result<Identity> load_identity() {
  fs::path dir = config_dir();
  fs::path path = dir / kIdentityFile;
  fs::path backup = dir / kIdentityBackup;
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileRead read = read_config_file(path, kIdentityCap);
    if (read.state == ReadState::ok) {
      std::string_view trimmed = trim_white_space(read.content);
      if (is_hex_identity(trimmed)) {
        restrict_to_owner(path);
        return Identity{std::string(trimmed), std::nullopt};
      }
    }
    auto secret = new_identity_secret();
    if (!secret) return fail(secret.error());
    Identity identity{std::move(*secret), std::nullopt};
    auto run_only = [&](std::string why) {
      why += "; die Kennung gilt nur fuer diesen Lauf";
      capture_log(why);
      identity.not_stored = std::move(why);
      return identity;
    };
    if (read.state == ReadState::unreadable) {
      // The device's identity may be sitting there, unreachable for the
      // moment; replacing it would lose the device ID for good.
      return run_only(fmt::format("identity.txt nicht lesbar ({}), bleibt unveraendert", read.error));
    }
    create_config_dir(dir);
    bool replacing = read.state != ReadState::missing;
    if (replacing) {
      // Malformed or oversized: kept beside the new one, never dropped.
      if (auto kept = move_to_backup(path, backup); !kept)
        return run_only(fmt::format("identity.txt unbrauchbar, bleibt unveraendert: {}", kept.error()));
    }
    // Placed only if no other process placed one meanwhile, so two starts
    // agree on one identity.
    int err = 0;
    auto placed = place_file(path, identity.secret, true, Place::only_if_absent, &err);
    if (placed) {
      if (replacing)
        capture_log(fmt::format("identity.txt unbrauchbar ({}), als {} aufbewahrt; neue Kennung erzeugt",
                                read.state == ReadState::too_large ? read.error : "kein gueltiger Schluessel",
                                kIdentityBackup));
      return identity;
    }
    if (err != EEXIST) {
      if (replacing) restore_backup(backup, path);
      return run_only(placed.error());
    }
  }
  auto secret = new_identity_secret();
  if (!secret) return fail(secret.error());
  Identity identity{std::move(*secret),
                    "identity.txt wechselt staendig; die Kennung gilt nur fuer diesen Lauf"};
  capture_log(*identity.not_stored);
  return identity;
}

bool is_usable_password(std::string_view text) {
  if (text.size() > kPasswordCap || !is_valid_utf8(text)) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
  }
  return true;
}

std::optional<std::string> load_password() {
  fs::path path = config_dir() / kPasswordFile;
  FileRead read = read_config_file(path, kPasswordCap);
  if (read.state == ReadState::missing) return std::nullopt;
  if (read.state != ReadState::ok) {
    capture_log(fmt::format(
        "password.txt nicht lesbar ({}), bleibt unveraendert; kein gespeichertes Passwort", read.error));
    return std::nullopt;
  }
  restrict_to_owner(path);
  std::string_view trimmed = trim_white_space(read.content);
  if (trimmed.empty()) return std::nullopt;
  if (!is_usable_password(trimmed)) {
    capture_log(
        "password.txt enthaelt kein gueltiges Passwort, bleibt unveraendert; kein gespeichertes Passwort");
    return std::nullopt;
  }
  return std::string(trimmed);
}

Status save_password(const std::optional<std::string>& password) {
  fs::path dir = config_dir();
  if (password) {
    std::string_view trimmed = trim_white_space(*password);
    if (!trimmed.empty()) {
      // Never store what the next start would refuse to read.
      if (!is_usable_password(trimmed)) return fail("Passwort nicht speicherbar: Steuerzeichen oder zu lang");
      create_config_dir(dir);
      return write_file_whole(dir / kPasswordFile, trimmed, true);
    }
  }
  return remove_file(dir / kPasswordFile);
}

Result<std::string> random_password() {
  std::uint8_t bytes[8];
  if (auto random = random_bytes(bytes); !random) return fail(random.error());
  std::string out;
  for (auto b : bytes) out.push_back(kPasswordAlphabet[b & 31]);
  return out;
}

std::string sanitize_device_name(std::string_view text) {
  std::string kept = keep_characters(text, 40, [](char32_t cp) {
    return cp == ' ' || cp == '-' || cp == '.' || cp == '_' || is_alphanumeric(cp);
  });
  return std::string(trim_white_space(kept));
}

bool looks_like_ip_address(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  if (is_ipv4(t) || is_ipv6(t)) return true;
  std::string_view head = t.substr(0, t.find_first_of(" /:"));
  return head.size() <= 15 && is_ipv4(head);
}

std::string default_device_name() {
  for (const char* var : {"QX_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = env_string(var)) {
      if (auto name = name_candidate(*value)) return *name;
    }
  }
  if (auto out = run_program({"hostname"})) {
    std::string text = utf8_lossy(out->output);
    if (auto name = name_candidate(trim_white_space(text))) return *name;
  }
  return {};
}

std::string load_device_name() {
  FileRead read = read_config_file(config_dir() / kNameFile);
  if (read.state == ReadState::ok && is_valid_utf8(read.content)) {
    std::string name = sanitize_device_name(read.content);
    if (!name.empty()) return name;
  }
  return default_device_name();
}

Status save_device_name(std::string_view text) {
  std::string name = sanitize_device_name(text);
  fs::path dir = config_dir();
  if (name.empty()) return remove_file(dir / kNameFile);
  create_config_dir(dir);
  return write_file_whole(dir / kNameFile, name, false);
}

Status append_inbox_link(std::string_view link) {
  fs::path dir = config_dir();
  create_config_dir(dir);
  return write_file_whole(dir / kInboxFile, trim_white_space(link), false);
}

namespace {

// The list in passwords.json, or none when the text is no JSON array.
std::optional<std::vector<AccessPassword>> parse_access_passwords(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<AccessPassword> list;
  std::size_t seen = 0;
  for (const auto& element : doc) {
    if (seen++ == 10) break;
    if (!element.is_object()) continue;
    auto pw = element.find("pw");
    if (pw == element.end() || !pw->is_string() || pw->get_ref<const std::string&>().empty()) continue;
    AccessPassword entry;
    entry.pw = pw->get<std::string>();
    auto label = element.find("label");
    if (label != element.end() && label->is_string())
      entry.label = clean_label(label->get_ref<const std::string&>());
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

std::vector<AccessPassword> load_access_passwords() {
  fs::path path = config_dir() / kPasswordsFile;
  FileRead read = read_config_file(path, kAccessPasswordsCap);
  if (read.state == ReadState::missing) return {};
  if (read.state != ReadState::ok) {
    capture_log(fmt::format(
        "passwords.json nicht lesbar ({}): gespeicherte Passwoerter gelten nicht, Datei bleibt unveraendert",
        read.error));
    return {};
  }
  restrict_to_owner(path);
  auto list = parse_access_passwords(read.content);
  if (!list) {
    capture_log(
        "passwords.json fehlerhaft: gespeicherte Passwoerter gelten nicht, Datei bleibt unveraendert");
    return {};
  }
  return std::move(*list);
}

Status save_access_passwords(const std::vector<AccessPassword>& list) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    nlohmann::ordered_json element;
    element["label"] = entry.label;
    element["pw"] = entry.pw;
    doc.push_back(std::move(element));
  }
  fs::path dir = config_dir();
  fs::path path = dir / kPasswordsFile;
  fs::path backup = dir / kAccessPasswordsBackup;
  // A file that could not be read may hold passwords that come back once it
  // can: it is never replaced.
  FileRead current = read_config_file(path, kAccessPasswordsCap);
  if (current.state == ReadState::unreadable || current.state == ReadState::too_large) {
    std::string text =
        fmt::format("passwords.json nicht lesbar ({}), wird nicht ueberschrieben", current.error);
    capture_log(text);
    return fail(std::move(text));
  }
  bool keep_old = current.state == ReadState::ok && !parse_access_passwords(current.content);
  if (keep_old) {
    if (auto kept = move_to_backup(path, backup); !kept) return kept;
    capture_log(fmt::format("passwords.json fehlerhaft, als {} aufbewahrt", kAccessPasswordsBackup));
  }
  create_config_dir(dir);
  auto written =
      write_file_whole(path, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true);
  if (!written && keep_old) restore_backup(backup, path);
  return written;
}

fs::path install_location() {
  return fs::path("/opt/z-elmora");
}

bool is_installed_path(const fs::path& executable) {
  return executable == install_location() / "z-elmora";
}

bool is_installed_copy() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return is_installed_path(exe);
}

std::optional<ProgramRun> run_program(const std::vector<std::string>& argv, std::size_t limit) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  ProgramRun run;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on past the limit, so the program never blocks on a full pipe.
    if (run.output.size() < limit)
      run.output.append(buf, std::min(static_cast<std::size_t>(n), limit - run.output.size()));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool launch_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  // The program's start is reported through a close-on-exec pipe: it stays
  // silent when exec worked and carries one byte when it failed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on. The middle process ends at
    // once, so the program is the init process's child, not ours to reap.
    ::close(fds[0]);
    const pid_t program = ::fork();
    if (program == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execvp(ptrs[0], ptrs.data());
      const char failed = 1;
      [[maybe_unused]] ssize_t n = ::write(fds[1], &failed, 1);
      ::_exit(127);
    }
    if (program < 0) {
      const char failed = 1;
      [[maybe_unused]] ssize_t n = ::write(fds[1], &failed, 1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  char failed = 0;
  ssize_t n = 0;
  while ((n = ::read(fds[0], &failed, 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  return n == 0;
}

}  // namespace ze
