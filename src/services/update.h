#pragma once
// Installing a release: the package is downloaded into memory and checked
// (size, SHA-256, an ELF executable for this machine) before anything is
// written; the checked bytes go into a private folder made beside the
// executable and are renamed over it, so no one can change them between
// the check and the install and the executable is never missing. The old
// executable stays beside it (extension "old") until the next start.
//
// The manifest carries no signature: its hash only proves that the package
// is the one the manifest names. Real use needs a signed manifest.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/http.h"
#include "core/shared.h"

namespace ze {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxDownload = 268'435'456;

// Time limits of the two requests: the manifest is small; a package may take
// long but must keep moving.
HttpLimits manifest_limits();
HttpLimits download_limits();

// Plain http:// only with QX_ALLOW_INSECURE_RELAY=1 and only to loopback;
// everything else must be https://.
Status check_update_url(std::string_view url);

// The whole body (at most kMaxDownload bytes). Failures: "URL: error", or
// "Download: error" for a body over the limit.
Result<std::string> http_get_bytes(const std::string& url, HttpLimits limits);

// The ELF header of an executable for this machine (class, byte order,
// e_machine; executable or position-independent).
Status check_elf_executable(std::string_view bytes);
// What a downloaded package must pass, in this order: no Windows package,
// the manifest's size (when not 0), its SHA-256, an ELF executable.
Status check_release_bytes(std::string_view bytes, const ReleaseInfo& release);

std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const fs::path& file);

// The running program's executable.
Result<fs::path> current_executable();
// The executable's path with its extension replaced by "old".
fs::path backup_path(const fs::path& executable);

// Downloads, checks and writes the package into a private folder (mkdtemp)
// beside `executable`, else in the temporary folder; the file carries the
// executable's permission bits. Result: the written file.
Result<fs::path> download_update(const ReleaseInfo& release, const fs::path& executable,
                                 HttpLimits limits = download_limits());
Result<fs::path> download_update(const ReleaseInfo& release);
// Removes a file written by download_update together with its folder.
void discard_download(const fs::path& file);

// Puts the file `new_file` in the place of `target`: the old target stays as
// backup_path(target), the new one arrives by one rename with the target's
// permission bits. A failure leaves the target as it was.
Status swap_executable(const fs::path& new_file, const fs::path& target);
// swap_executable onto the running program's executable; its path on success.
Result<fs::path> replace_current_executable(const fs::path& new_file);

// This process's arguments without the program name (/proc/self/cmdline).
std::vector<std::string> own_arguments();
// Starts `executable` with `args`, waits 200 ms and ends this process with
// exit code 0. Returns only when the program could not be started.
Status restart_program(const fs::path& executable, const std::vector<std::string>& args);

// Downloads, installs and restarts. Returns only on failure, with its text;
// a restart that fails puts the old executable back. A release that is not
// newer than this build, or whose package is already the running
// executable, is refused.
std::string install_update(const ReleaseInfo& release);

// Removes what earlier updates left beside the executable: its "old" and
// "new" files, files named like it with an extension "new" or "old*" (any
// case), and private download folders. Failures are ignored.
void cleanup_update_files();
void cleanup_update_files_beside(const fs::path& executable);

}  // namespace ze
