#include "viewer/xfer_disk.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace ze {
namespace {

constexpr unsigned kMaxNumbered = 9999;
constexpr std::size_t kMaxKeptExtension = 24;
constexpr const char* kIncomplete = ".unvollstaendig";

// One code point of valid UTF-8 at text[i]: its value and length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, n};
}

// Marks that reorder the text around them: "a\u202Egpj.exe" would show as
// "aexe.jpg" and pass for a picture.
bool is_direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_direction_control(c)) return true;
  return c < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<int>(c)) != nullptr;
}

bool is_blank(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Length of the blank or dot at the start (or end) of text, 0 for none.
std::size_t trim_unit_front(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() == '.') return 1;
  auto [c, n] = decode_at(text, 0);
  return is_blank(c) ? n : 0;
}

std::size_t trim_unit_back(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '.') return 1;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto [c, n] = decode_at(text, start);
  return is_blank(c) ? n : 0;
}

std::string_view trim_blanks_and_dots(std::string_view text) {
  while (std::size_t n = trim_unit_front(text)) text.remove_prefix(n);
  while (std::size_t n = trim_unit_back(text)) text.remove_suffix(n);
  return text;
}

// The longest prefix of at most `limit` bytes that ends on a character.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string bounded(std::string_view name) {
  if (name.size() <= kMaxCleanName) return std::string(name);
  const std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext.size() > kMaxKeptExtension) ext = {};
  std::string out(cut_utf8(name.substr(0, name.size() - ext.size()), kMaxCleanName - ext.size()));
  return out + std::string(ext);
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string_view last(text);
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size();) {
    auto [c, n] = decode_at(last, i);
    if (replaced(c)) {
      out += '_';
    } else {
      out.append(last.substr(i, n));
    }
    i += n;
  }
  // Cutting can leave a blank or dot at the new end: trim after it too.
  std::string result(trim_blanks_and_dots(bounded(trim_blanks_and_dots(out))));
  return result.empty() ? "datei" : result;
}

std::string numbered_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string system_error_text(int e) {
  return std::strerror(e);
}

Result<Fd> open_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  return Fd(fd);
}

Result<CreatedFile> create_unique_file(const Fd& folder, const std::string& clean_name) {
  auto try_name = [&](const std::string& name) -> std::optional<Result<CreatedFile>> {
    int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Result<CreatedFile>(CreatedFile{Fd(fd), name});
    if (errno == EEXIST) return std::nullopt;
    return Result<CreatedFile>(fail(system_error_text(errno)));
  };
  if (auto r = try_name(clean_name)) return std::move(*r);
  for (unsigned n = 2; n <= kMaxNumbered; ++n)
    if (auto r = try_name(numbered_name(clean_name, n))) return std::move(*r);
  if (auto r = try_name(fmt::format("{}.{}", clean_name, ::getpid()))) return std::move(*r);
  return fail(fmt::format("kein freier Dateiname fuer {}", clean_name));
}

Result<std::string> rename_incomplete(const Fd& folder, const std::string& name) {
  const std::string base = name + kIncomplete;
  for (unsigned n = 1; n <= 99; ++n) {
    const std::string target = n == 1 ? base : numbered_name(base, n);
    if (::renameat2(folder.get(), name.c_str(), folder.get(), target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    // A file system without the flag: a hard link never replaces a name
    // either; the old name goes after.
    if (errno == EINVAL && ::linkat(folder.get(), name.c_str(), folder.get(), target.c_str(), 0) == 0) {
      ::unlinkat(folder.get(), name.c_str(), 0);
      return target;
    }
    if (errno != EEXIST) return fail(system_error_text(errno));
  }
  return fail(fmt::format("kein freier Name fuer {}", base));
}

}  // namespace ze
