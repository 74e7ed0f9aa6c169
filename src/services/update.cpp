#include "services/update.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "common/hex.h"
#include "core/process.h"
#include "services/account.h"
#include "services/release.h"

extern char** environ;

namespace ze {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrivateFolderPrefix = ".quorlantix-update-";

#if defined(__x86_64__)
constexpr Elf64_Half kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr Elf64_Half kOwnMachine = EM_386;
#elif defined(__arm__)
constexpr Elf64_Half kOwnMachine = EM_ARM;
#elif defined(__riscv)
constexpr Elf64_Half kOwnMachine = EM_RISCV;
#else
#error "unknown machine: name its ELF e_machine here"
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
using OwnEhdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;

std::string errno_text(int err) {
  return std::strerror(err);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a new file (never an existing one) with the given mode, whatever
// the umask, and makes it durable before it is renamed anywhere.
Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
  Status ok = write_all(out.fd, bytes);
  if (ok && ::fchmod(out.fd, mode) != 0) ok = fail(errno_text(errno));
  if (ok && ::fsync(out.fd) != 0) ok = fail(errno_text(errno));
  if (!ok) {
    ::unlink(path.c_str());
    return fail(fmt::format("{}: {}", path.string(), ok.error()));
  }
  return {};
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("{}: Lesefehler", path.string()));
  return bytes;
}

std::string read_head(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

mode_t executable_mode(const fs::path& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) == 0) return st.st_mode & 0777;
  return 0755;
}

// A folder only this process knows, from mkdtemp.
Result<fs::path> private_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail(fmt::format("{}: {}", pattern, errno_text(errno)));
  return fs::path(pattern);
}

bool is_loopback_host(std::string host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string url_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return std::string(authority.substr(0, authority.find(']') + 1));
  return std::string(authority.substr(0, authority.find(':')));
}

// Name part before the last dot and the extension after it; a name whose
// only dot is its first character has no extension.
std::pair<std::string, std::string> split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

HttpLimits manifest_limits() {
  return HttpLimits{.connect = 10s, .total = 30s, .max_body = kMaxDownload};
}

HttpLimits download_limits() {
  return HttpLimits{
      .connect = 10s, .total = std::chrono::minutes(30), .max_body = kMaxDownload, .stall = 60s};
}

Status check_update_url(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (url.starts_with("http://")) {
    const char* allow = std::getenv("QX_ALLOW_INSECURE_RELAY");
    bool allowed = allow && std::string_view(allow) == "1";
    if (allowed && is_loopback_host(url_host(url.substr(7)))) return {};
    return fail(
        fmt::format("{}: unverschluesselt (http://) nur an 127.0.0.1 und mit "
                    "QX_ALLOW_INSECURE_RELAY=1 - https:// verwenden",
                    url));
  }
  return fail(fmt::format("{}: nur https:// ist erlaubt", url));
}

Result<std::string> http_get_bytes(const std::string& url, HttpLimits limits) {
  if (auto ok = check_update_url(url); !ok) return fail(ok.error());
  limits.max_body = kMaxDownload;
  auto reply = http_request(url, std::nullopt, limits);
  if (!reply) {
    if (reply.error().starts_with(kHttpBodyTooLarge)) return fail("Download: " + reply.error());
    return fail(fmt::format("{}: {}", url, reply.error()));
  }
  return std::move(reply->body);
}

Status check_elf_executable(std::string_view bytes) {
  const std::string refused = "Kein Programm fuer dieses System - Update abgebrochen";
  if (bytes.size() < sizeof(OwnEhdr) || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
    return fail(refused);
  OwnEhdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.e_ident[EI_CLASS] != kOwnClass || h.e_ident[EI_DATA] != kOwnData ||
      h.e_ident[EI_VERSION] != EV_CURRENT)
    return fail(refused);
  if ((h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_machine != kOwnMachine) return fail(refused);
  return {};
}

Status check_release_bytes(std::string_view bytes, const ReleaseInfo& release) {
  if (bytes.size() >= 2 && bytes.starts_with("MZ"))
    return fail("Windows-Paket auf Linux - Update abgebrochen");
  if (release.mac_size != 0 && bytes.size() != release.mac_size)
    return fail(fmt::format("Groesse passt nicht ({} statt {})", bytes.size(), release.mac_size));
  if (sha256_hex(bytes) != release.mac_sha256) return fail("Pruefsumme falsch");
  return check_elf_executable(bytes);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

Result<std::string> sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", file.string(), errno_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 nicht verfuegbar");
  std::array<char, 1 << 16> buffer{};
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return fail(fmt::format("{}: Lesefehler", file.string()));
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return hex_lower(digest);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe;
}

fs::path backup_path(const fs::path& executable) {
  fs::path b = executable;
  return b.replace_extension("old");
}

Result<fs::path> download_update(const ReleaseInfo& release, const fs::path& executable, HttpLimits limits) {
  if (auto ok = check_version_name(release.version); !ok) return fail(ok.error());
  auto bytes = http_get_bytes(release.mac_url, limits);
  if (!bytes) return fail(bytes.error());
  if (auto ok = check_release_bytes(*bytes, release); !ok) return fail(ok.error());
  // Beside the executable, so the install is one rename; elsewhere only
  // when that folder takes no new entries (the install then fails there).
  auto folder = private_folder(executable.parent_path(), kPrivateFolderPrefix);
  if (!folder) folder = private_folder(fs::temp_directory_path(), "quorlantix-update-");
  if (!folder) return fail(folder.error());
  fs::path file = *folder / fmt::format("quorlantix-{}.exe", release.version);
  if (auto ok = write_new_file(file, *bytes, executable_mode(executable)); !ok) {
    discard_download(file);
    return fail(ok.error());
  }
  return file;
}

Result<fs::path> download_update(const ReleaseInfo& release) {
  auto exe = current_executable();
  if (!exe) return download_update(release, fs::temp_directory_path() / "z-elmora");
  return download_update(release, *exe);
}

void discard_download(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  const std::string folder = file.parent_path().filename().string();
  if (folder.starts_with(kPrivateFolderPrefix) || folder.starts_with("quorlantix-update-"))
    fs::remove(file.parent_path(), ec);
}

Status swap_executable(const fs::path& new_file, const fs::path& target) {
  if (auto ok = check_elf_executable(read_head(new_file, sizeof(OwnEhdr))); !ok)
    return fail("Ersetzen fehlgeschlagen: " + ok.error());
  const mode_t mode = executable_mode(target);
  const fs::path backup = backup_path(target);
  std::error_code ec;
  fs::remove(backup, ec);
  // The backup is a second name of the old file: the target never goes
  // missing, and a failure below only has to drop that name again.
  if (::link(target.c_str(), backup.c_str()) != 0)
    return fail("Umbenennen fehlgeschlagen: " + errno_text(errno));
  auto undo = [&](const std::string& why) -> Status {
    fs::remove(backup, ec);
    return fail("Ersetzen fehlgeschlagen: " + why);
  };
  if (::chmod(new_file.c_str(), mode) == 0 && ::rename(new_file.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV && errno != EPERM && errno != EACCES) return undo(errno_text(errno));
  // Another file system (or a file we may not change): a copy beside the
  // target takes the new file's place.
  auto bytes = read_whole(new_file);
  if (!bytes) return undo(bytes.error());
  if (auto ok = check_elf_executable(*bytes); !ok) return undo(ok.error());
  fs::path temp = target.parent_path() / fmt::format(".{}.new-{}", target.filename().string(), ::getpid());
  fs::remove(temp, ec);
  if (auto ok = write_new_file(temp, *bytes, mode); !ok) return undo(ok.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string why = errno_text(errno);
    fs::remove(temp, ec);
    return undo(why);
  }
  fs::remove(new_file, ec);
  return {};
}

Result<fs::path> replace_current_executable(const fs::path& new_file) {
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  if (auto ok = swap_executable(new_file, *exe); !ok) return fail(ok.error());
  return *exe;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Status restart_program(const fs::path& executable, const std::vector<std::string>& args) {
  std::string program = executable.string();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The new program opens its own sockets and display connections.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(errno_text(rc));
  std::this_thread::sleep_for(200ms);
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string install_update(const ReleaseInfo& release) {
  if (!version_newer(release.version, kProgramVersion))
    return fmt::format("Version {} ist nicht neuer als {}", release.version, kProgramVersion);
  auto exe = current_executable();
  if (!exe) return exe.error();
  // A manifest that names a package claiming a newer version than it holds
  // would otherwise reinstall it at every check.
  if (auto own = sha256_file(*exe); own && *own == release.mac_sha256)
    return fmt::format("Version {} ist schon installiert", release.version);
  auto file = download_update(release, *exe);
  if (!file) return file.error();
  auto swapped = swap_executable(*file, *exe);
  discard_download(*file);
  if (!swapped) {
    const std::string& why = swapped.error();
    if (why.find("os error 5") != std::string::npos || why.find("Zugriff verweigert") != std::string::npos ||
        why.find("Access is denied") != std::string::npos)
      return std::string(kWindowsOnly);
    return why;
  }
  auto restarted = restart_program(*exe, own_arguments());
  // Not started: the old program goes back in place and keeps running.
  std::string text = "Neustart fehlgeschlagen: " + restarted.error();
  if (::rename(backup_path(*exe).c_str(), exe->c_str()) != 0)
    text += fmt::format(" (alte Version liegt als {})", backup_path(*exe).string());
  return text;
}

void cleanup_update_files() {
  if (auto exe = current_executable()) cleanup_update_files_beside(*exe);
}

void cleanup_update_files_beside(const fs::path& executable) {
  std::error_code ec;
  for (const char* ext : {"old", "new"}) {
    fs::path p = executable;
    fs::remove(p.replace_extension(ext), ec);
  }
  const std::string own = lower_case(split_name(executable.filename().string()).first);
  fs::directory_iterator it(executable.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == executable) continue;
    const std::string name = p.filename().string();
    std::error_code ignored;
    if (name.starts_with(kPrivateFolderPrefix) && it->is_directory(ignored)) {
      fs::remove_all(p, ignored);
      continue;
    }
    auto [part, ext] = split_name(name);
    std::string lower_ext = lower_case(ext);
    if (lower_case(part) == own && (lower_ext == "new" || lower_ext.starts_with("old")))
      fs::remove(p, ignored);
  }
}

}  // namespace ze
