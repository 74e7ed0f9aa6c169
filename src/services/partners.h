#pragma once
// The address book: one entry per remote device this installation connected
// to or the user named, kept in partners.json of the configuration folder.
// Deleted entries stay as tombstones (so the account's device sync can carry
// the deletion) until pruning drops them after 60 days.
//
// Operations hand out copies, never references into the book: an append or
// a prune moves the entries, and a kept reference would dangle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace ze {

// Field order is the order of the file.
struct Partner {
  std::string id{};  // compared byte for byte, never normalised
  std::string name{};
  std::uint64_t last = 0;  // Unix seconds of the last connection started; 0 = never
  std::uint32_t count = 0;
  std::uint64_t seconds = 0;  // total length of ended sessions
  bool favorite = false;
  std::optional<std::string> secret{};  // sealed password (partner_secret.h)
  std::string group{};                  // folder, stored trimmed
  std::string note{};
  std::uint64_t at = 0;  // change stamp, Unix seconds; 0 = unknown
  bool deleted = false;  // tombstone
  bool operator==(const Partner&) const = default;
};

struct Book {
  std::uint32_t version = 0;  // carried unchanged from the file read
  std::vector<Partner> entries{};
  bool operator==(const Book&) const = default;
};

// Tombstones older than this are pruned; the book keeps at most kMaxPartners.
inline constexpr std::uint64_t kTombstoneSeconds = 60ull * 24 * 3600;
inline constexpr std::size_t kMaxPartners = 200;

// ---- the files ------------------------------------------------------------

// partners.json, else the backup, else an empty book; never fails and never
// rewrites anything.
Book load_partners();
// partners.json alone: nothing when it is missing or unreadable.
std::optional<Book> read_partners_file();
// Writes the whole book through a temporary file and a rename, the previous
// file copied to the backup first. An empty book never replaces a readable
// non-empty file, and a file that cannot be read is never copied over a
// backup that can. Failures are silent: the book in memory keeps its state
// and the next save tries again.
// A partners.json that exists but cannot be read (no access, not a regular
// file, over the read cap) is never replaced: its entries may come back
// once it reads again.
void save_partners(const Book& book);

// Why partners.json cannot be read ("partners.json nicht lesbar (...)"), or
// nothing when it reads or is missing.
std::optional<std::string> unreadable_partners_file();

// Starting over: the unreadable partners.json is moved aside as
// "partners.unlesbar.json" (a numbered name when that is taken) and the book
// written anew. The moved file's name, or why it could not be moved.
Result<std::string> set_unreadable_partners_aside(const Book& book);

// ---- changes ----------------------------------------------------------------

// Drops tombstones older than 60 days, then, above 200 entries, the ones that
// sort last (tombstones, then non-favourites, then the oldest connection).
// Does not save.
void prune_partners(Book& book, const WallClock& clock = system_wall_clock());

// The first live entry of that ID, as a copy.
std::optional<Partner> find_partner(const std::vector<Partner>& entries, std::string_view id);

// Finds the first entry of the ID (tombstones included) or appends a new one,
// revives it and stamps it now; returns a copy. Does not save.
Partner touch_partner(Book& book, std::string_view id, const WallClock& clock = system_wall_clock());

// A connection to the device was made: counted and stamped; with remember
// set a non-empty password is sealed and kept. Otherwise the stored password
// stays as it is: only an explicit edit removes it. Prunes, then saves.
void record_partner_connect(Book& book, std::string_view id, std::string_view password, bool remember,
                            const WallClock& clock = system_wall_clock());

// Edits of one entry: each touches it (reviving a tombstone), changes the
// field and saves. Name and folder are trimmed; empty clears them.
void set_partner_name(Book& book, std::string_view id, std::string_view name,
                      const WallClock& clock = system_wall_clock());
void set_partner_group(Book& book, std::string_view id, std::string_view group,
                       const WallClock& clock = system_wall_clock());
void set_partner_note(Book& book, std::string_view id, std::string_view note,
                      const WallClock& clock = system_wall_clock());
void set_partner_favorite(Book& book, std::string_view id, bool favorite,
                          const WallClock& clock = system_wall_clock());
// Seals the password (an empty one too) and stores it; nothing, or a failed
// sealing, stores no password.
void set_partner_secret(Book& book, std::string_view id, const std::optional<std::string>& password,
                        const WallClock& clock = system_wall_clock());

// Turns the live entry into a tombstone stamped now: stored password and
// favourite flag cleared, name, folder, note and statistics kept. Saves.
// False when there is no live entry of that ID.
bool delete_partner(Book& book, std::string_view id, const WallClock& clock = system_wall_clock());

// An ended session's length, added to the first entry of that ID (tombstones
// included) without stamping it: statistics are no edit, so they do not make
// this side win the next sync. Saves; false when there is no such entry.
bool add_session_time(Book& book, std::string_view id, std::uint64_t seconds);

// ---- views --------------------------------------------------------------------

// Folder names of live entries, trimmed, non-empty, sorted by bytes, once each.
std::vector<std::string> partner_folders(const std::vector<Partner>& entries);
// Copies of the live entries: favourites first, then the latest connection.
std::vector<Partner> listed_partners(const std::vector<Partner>& entries);

// A device ID in groups: "123 456 789" for nine digits, "1 234 567 890" for
// ten; any other text unchanged.
std::string format_id(std::string_view id);

}  // namespace ze
