#pragma once
// The configuration folder and the small files in it: identity secret, kept
// and permanent access passwords, device name, link hand-over, diagnostic
// log and marker files. Readers treat a missing, unreadable or malformed file
// as absent; writers replace whole files through a temporary file and a
// rename. Files holding a secret are readable by the owner only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ze {

namespace fs = std::filesystem;

// ---- text helpers shared by start-up ------------------------------------

// Removes Unicode white space at both ends (the text must be valid UTF-8;
// invalid bytes count as not white space).
std::string_view trim_white_space(std::string_view text);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_string(const char* name);

// The environment variable as a positive whole number of seconds ("+"
// allowed), the default when unset, malformed, 0 or out of range.
std::uint64_t env_seconds(const char* name, std::uint64_t fallback);

// Runs a program found through the search path (an argument vector, no
// shell) and waits for it: its exit code and the first `limit` bytes of its
// standard output. None when it could not be started.
struct ProgramRun {
  int exit_code = 0;
  std::string output;
};
std::optional<ProgramRun> run_program(const std::vector<std::string>& argv, std::size_t limit = 4096);
// Starts a program (looked up in PATH, no shell) that lives on by itself:
// nobody waits for it and it outlives this one. False when it could not be
// started.
bool launch_program(const std::vector<std::string>& argv);

// ---- the folder ---------------------------------------------------------

// QX_CONFIG when set, valid UTF-8 and not blank; else the machine-wide folder
// when it already holds identity.txt; else the per-user folder. Decided anew
// on every call; creates nothing.
fs::path config_dir();
// $APPDATA/Z-Elmora, else $HOME/.config/quorlantix, else ".quorlantix".
fs::path user_config_dir();
// Points later config_dir() calls at another folder. A NUL in the value is a
// programming error and ends the program.
void set_config_env(std::string_view value);

// A demo shows made-up devices and friends and must leave the user's own
// data alone: it runs on a fresh temporary folder as configuration folder
// and home (only the look is carried over), so it never reads the sign-in
// nor writes anything of the user's. Entered once; later calls give the
// same folder. None when no folder could be made.
std::optional<fs::path> enter_demo_folder();
// The folder entered above, none outside a demo.
std::optional<fs::path> current_demo_folder();

// Appends "message\n" to capture.log; failures lose the line silently.
void capture_log(std::string_view message);

// ---- marker files ("noupdate", "noclip") ----------------------------------

// Any file-system entry of that name counts; one that cannot be examined
// counts as absent.
bool marker_present(std::string_view name);
// present: writes the marker with the content "1"; else deletes it (a marker
// already gone is no failure).
Status set_marker(std::string_view name, bool present);

// ---- identity, passwords, device name -----------------------------------

struct Identity {
  std::string secret;  // 64 hexadecimal digits
  // Set when a new secret could not be stored: it lives for this run only,
  // and the device gets another ID at its next start.
  std::optional<std::string> not_stored;
};
// The identity secret. A missing identity.txt is created; a malformed one
// is kept as identity.bak.txt beside the fresh lower-case secret that
// replaces it (logged); one that exists but cannot be read is left alone,
// so a stored device identity is never lost. Fails only without random
// bytes.
Result<Identity> load_identity();
inline constexpr std::string_view kIdentityBackup = "identity.bak.txt";

// The kept password; content that is no usable password (too long, not
// UTF-8, control characters) counts as absent, is logged and stays on disk.
std::optional<std::string> load_password();
bool is_usable_password(std::string_view text);
// A non-blank text is saved trimmed; none or a blank text deletes the file.
Status save_password(const std::optional<std::string>& password);
// Eight characters of "abcdefghijkmnpqrstuvwxyz23456789"; fails only
// without random bytes.
Result<std::string> random_password();
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";

std::string load_device_name();
std::string sanitize_device_name(std::string_view text);
std::string default_device_name();
bool looks_like_ip_address(std::string_view text);
Status save_device_name(std::string_view text);

// Writes the trimmed link into inbox.txt for the running window.
Status append_inbox_link(std::string_view link);

struct AccessPassword {
  std::string label;
  std::string pw;
  bool operator==(const AccessPassword&) const = default;
};
// An unreadable or malformed file gives the empty list and a log line.
std::vector<AccessPassword> load_access_passwords();
// Refuses to replace a passwords.json that exists but cannot be read (its
// passwords may come back); a malformed one is kept as passwords.bak.json.
Status save_access_passwords(const std::vector<AccessPassword>& list);
inline constexpr std::string_view kAccessPasswordsBackup = "passwords.bak.json";

// The installation folder on this platform and whether the running
// executable is the copy inside it.
fs::path install_location();
bool is_installed_copy();
// The test behind is_installed_copy, for any executable path.
bool is_installed_path(const fs::path& executable);

// ---- low-level file access used by the readers and writers above ---------

enum class ReadState { ok, missing, unreadable, too_large };
struct FileRead {
  ReadState state = ReadState::missing;
  std::string content;
  std::string error;  // for unreadable
};
// Every file of the folder is small; a reader never takes more than this
// unless it says so.
inline constexpr std::size_t kConfigReadCap = 1 << 20;
// Reads a regular file whole; other file types count as unreadable, one
// longer than max_bytes as too_large (its content is not read).
FileRead read_config_file(const fs::path& path, std::size_t max_bytes = kConfigReadCap);

// Writes the whole file through a temporary file in the same folder and a
// rename. secret: owner-only (0600) whatever the umask or an earlier mode;
// else 0666 before the umask.
Status write_file_whole(const fs::path& path, std::string_view content, bool secret);
// The same, but only when no entry of that name exists yet: false when one
// does (two first uses then agree on the file that won), a text on failure.
Result<bool> write_file_if_absent(const fs::path& path, std::string_view content, bool secret);

// A secret file that exists with wider rights is narrowed to the owner.
void restrict_to_owner(const fs::path& path);

}  // namespace ze
