#include "services/partners.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "services/partner_secret.h"
#include "services/partners_json.h"

namespace ze {
namespace {

const char* const kBookFile = "partners.json";
const char* const kBackupFile = "partners.bak.json";

struct BookFile {
  FileRead read;
  std::optional<Book> book;  // when the file could be read and parsed
};

// Notes make a book of 200 entries larger than the usual cap of a
// configuration file.
constexpr std::size_t kBookReadCap = std::size_t{64} << 20;

BookFile read_book_file(const fs::path& path) {
  BookFile file{read_config_file(path, kBookReadCap), std::nullopt};
  if (file.read.state == ReadState::ok) {
    if (auto book = parse_book(file.read.content)) file.book = std::move(*book);
  }
  return file;
}

bool cannot_read(const FileRead& read) {
  return read.state == ReadState::unreadable || read.state == ReadState::too_large;
}

std::string unreadable_text(const FileRead& read) {
  return fmt::format("{} nicht lesbar ({})", kBookFile, read.error);
}

bool holds_entries(const BookFile& file) {
  return file.book && !file.book->entries.empty();
}

// The first entry of the ID, tombstones included; every lookup that may
// revive or count takes this one.
Partner* first_entry(Book& book, std::string_view id) {
  auto it =
      std::find_if(book.entries.begin(), book.entries.end(), [&](const Partner& p) { return p.id == id; });
  return it == book.entries.end() ? nullptr : &*it;
}

Partner* first_live_entry(std::vector<Partner>& entries, std::string_view id) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Partner& p) { return p.id == id && !p.deleted; });
  return it == entries.end() ? nullptr : &*it;
}

// touch_partner without the copy; the pointer lives until the book changes
// again, so it never leaves this file.
Partner& touch(Book& book, std::string_view id, const WallClock& clock) {
  Partner* p = first_entry(book, id);
  if (p == nullptr) {
    book.entries.push_back(Partner{.id = std::string(id)});
    p = &book.entries.back();
  }
  p->deleted = false;
  p->at = clock.unix_seconds();
  return *p;
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

}  // namespace

std::optional<Book> read_partners_file() {
  return std::move(read_book_file(config_dir() / kBookFile).book);
}

Book load_partners() {
  fs::path dir = config_dir();
  BookFile main = read_book_file(dir / kBookFile);
  if (holds_entries(main)) return std::move(*main.book);
  BookFile backup = read_book_file(dir / kBackupFile);
  if (holds_entries(backup)) return std::move(*backup.book);
  if (main.book) return std::move(*main.book);
  return Book{};
}

void save_partners(const Book& book) {
  fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the write below
  fs::path path = dir / kBookFile;
  fs::path backup_path = dir / kBackupFile;
  BookFile current = read_book_file(path);
  if (cannot_read(current.read)) {
    capture_log(unreadable_text(current.read) + ", wird nicht ueberschrieben");
    return;
  }
  if (book.entries.empty() && holds_entries(current)) return;
  // The backup holds the last good content: the current file goes there when
  // it holds entries, or when the backup holds none worth keeping (a broken
  // file is then kept for recovery rather than thrown away).
  if (current.read.state == ReadState::ok &&
      (holds_entries(current) || !holds_entries(read_book_file(backup_path))))
    (void)write_file_whole(backup_path, current.read.content, true);
  (void)write_file_whole(path, book_json(book), true);
}

std::optional<std::string> unreadable_partners_file() {
  FileRead read = read_config_file(config_dir() / kBookFile, kBookReadCap);
  if (!cannot_read(read)) return std::nullopt;
  return unreadable_text(read);
}

Result<std::string> set_unreadable_partners_aside(const Book& book) {
  const fs::path dir = config_dir();
  const fs::path path = dir / kBookFile;
  // A free name, taken without replacing anything: a file kept aside by an
  // earlier start-over stays too.
  for (unsigned n = 0; n < 1000; ++n) {
    const std::string name =
        n == 0 ? std::string("partners.unlesbar.json") : fmt::format("partners.unlesbar-{}.json", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_NOREPLACE) == 0) {
      capture_log(fmt::format("{} als {} aufbewahrt", kBookFile, name));
      save_partners(book);
      return name;
    }
    if (errno != EEXIST) return fail(fmt::format("{} nicht verschoben: {}", kBookFile, std::strerror(errno)));
  }
  return fail(fmt::format("{} nicht verschoben: kein freier Name", kBookFile));
}

void prune_partners(Book& book, const WallClock& clock) {
  const std::uint64_t now = clock.unix_seconds();
  const std::uint64_t cutoff = now >= kTombstoneSeconds ? now - kTombstoneSeconds : 0;
  std::erase_if(book.entries, [&](const Partner& p) { return p.deleted && p.at <= cutoff; });
  if (book.entries.size() <= kMaxPartners) return;
  std::stable_sort(book.entries.begin(), book.entries.end(), [](const Partner& a, const Partner& b) {
    if (a.deleted != b.deleted) return !a.deleted;
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  book.entries.resize(kMaxPartners);
}

std::optional<Partner> find_partner(const std::vector<Partner>& entries, std::string_view id) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Partner& p) { return p.id == id && !p.deleted; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

Partner touch_partner(Book& book, std::string_view id, const WallClock& clock) {
  return touch(book, id, clock);
}

void record_partner_connect(Book& book, std::string_view id, std::string_view password, bool remember,
                            const WallClock& clock) {
  std::optional<std::string> sealed;
  if (remember && !password.empty()) sealed = encrypt_partner_secret(password);
  Partner& p = touch(book, id, clock);
  p.last = clock.unix_seconds();
  p.count += 1;  // wraps at 32 bits
  // Without remember the stored password stays: a connection made with it
  // (a double click on the device) must not throw it away.
  if (sealed) p.secret = std::move(sealed);
  prune_partners(book, clock);
  save_partners(book);
}

void set_partner_name(Book& book, std::string_view id, std::string_view name, const WallClock& clock) {
  touch(book, id, clock).name = trimmed(name);
  save_partners(book);
}

void set_partner_group(Book& book, std::string_view id, std::string_view group, const WallClock& clock) {
  touch(book, id, clock).group = trimmed(group);
  save_partners(book);
}

void set_partner_note(Book& book, std::string_view id, std::string_view note, const WallClock& clock) {
  touch(book, id, clock).note = std::string(note);
  save_partners(book);
}

void set_partner_favorite(Book& book, std::string_view id, bool favorite, const WallClock& clock) {
  touch(book, id, clock).favorite = favorite;
  save_partners(book);
}

void set_partner_secret(Book& book, std::string_view id, const std::optional<std::string>& password,
                        const WallClock& clock) {
  std::optional<std::string> sealed;
  if (password) sealed = encrypt_partner_secret(*password);
  touch(book, id, clock).secret = std::move(sealed);
  save_partners(book);
}

bool delete_partner(Book& book, std::string_view id, const WallClock& clock) {
  Partner* p = first_live_entry(book.entries, id);
  if (p == nullptr) return false;
  p->deleted = true;
  p->at = clock.unix_seconds();
  p->secret.reset();
  p->favorite = false;
  save_partners(book);
  return true;
}

bool add_session_time(Book& book, std::string_view id, std::uint64_t seconds) {
  Partner* p = first_entry(book, id);
  if (p == nullptr) return false;
  p->seconds = p->seconds > UINT64_MAX - seconds ? UINT64_MAX : p->seconds + seconds;
  save_partners(book);
  return true;
}

std::vector<std::string> partner_folders(const std::vector<Partner>& entries) {
  std::vector<std::string> folders;
  for (const auto& p : entries) {
    if (p.deleted) continue;
    std::string folder = trimmed(p.group);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

std::vector<Partner> listed_partners(const std::vector<Partner>& entries) {
  std::vector<Partner> listed;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(listed),
               [](const Partner& p) { return !p.deleted; });
  std::stable_sort(listed.begin(), listed.end(), [](const Partner& a, const Partner& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  return listed;
}

std::string format_id(std::string_view id) {
  // Only ASCII is cut into groups, so no cut lands inside a character.
  if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::string(id);
  auto groups = [](std::string_view digits) {
    return fmt::format("{} {} {}", digits.substr(0, 3), digits.substr(3, 3), digits.substr(6, 3));
  };
  if (id.size() == 9) return groups(id);
  if (id.size() == 10) return fmt::format("{} {}", id.substr(0, 1), groups(id.substr(1)));
  return std::string(id);
}

}  // namespace ze
