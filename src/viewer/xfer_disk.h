#pragma once
// The disk side of receiving files: names from the peer made safe for the
// download folder, files created there without ever replacing or following
// anything, and the rename of a partial file that never replaces one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

// Longest cleaned name in bytes: room is left for " (9999)", the process-ID
// fallback and ".unvollstaendig" under the usual 255-byte limit of a name.
inline constexpr std::size_t kMaxCleanName = 200;

// The peer's name as a plain name inside one folder: only the part after the
// last '/' or '\', control and reserved characters as '_', blanks and dots
// trimmed at both ends (so never hidden, never ".."), cut to kMaxCleanName
// bytes with its extension kept, and "datei" when nothing is left.
std::string clean_file_name(std::string_view name);

// "stem (n).ext", split at the last '.'; a name without a dot gets no
// extension.
std::string numbered_name(std::string_view name, unsigned n);

// An open directory, and a file created inside it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

Result<Fd> open_folder(const std::string& path);

struct CreatedFile {
  Fd file;
  std::string name;  // the name it got inside the folder
};

// Creates the cleaned name inside the folder exclusively (never follows or
// replaces an existing entry, a planted link included): the name itself,
// then "stem (2).ext" .. "stem (9999).ext", then "name.PID". When every one
// exists the file is refused with a text.
Result<CreatedFile> create_unique_file(const Fd& folder, const std::string& clean_name);

// Moves `name` to "name.unvollstaendig" (or "name.unvollstaendig (n)" when
// that exists) without replacing anything; the new name, or a text.
Result<std::string> rename_incomplete(const Fd& folder, const std::string& name);

// The system's text for errno `e`.
std::string system_error_text(int e);

}  // namespace ze
