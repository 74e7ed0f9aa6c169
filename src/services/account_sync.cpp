#include "services/account_sync.h"

#include <fmt/format.h>

#include <variant>

#include "core/texts.h"

namespace ze {

namespace {

// True while the file cannot be read; tries it at most every 5 s.
bool book_still_unreadable(DeviceSync& sync, Book& book, SteadyTime now) {
  if (!sync.book_unreadable) return false;
  if (sync.book_checked && now - *sync.book_checked < kBookRecheckEvery) return true;
  sync.book_checked = now;
  if (auto why = unreadable_partners_file()) {
    sync.book_unreadable = std::move(why);
    return true;
  }
  sync.book_unreadable.reset();
  // The book in memory came from the backup or nothing; the file is what
  // counts now.
  book = load_partners();
  return false;
}

}  // namespace

bool start_device_sync(DeviceSync& sync, const std::string& relay_url, const Book& book, SteadyTime now) {
  if (!sync.session) return false;
  if (auto why = unreadable_partners_file()) {
    sync.book_unreadable = std::move(why);
    sync.book_checked = now;
    return false;
  }
  if (sync.busy->exchange(true)) return false;
  // The previous worker cleared the flag as its last step.
  if (sync.worker.joinable()) sync.worker.join();
  sync.last_start = now;
  sync.worker = std::jthread(device_sync_thread, relay_url, sync.session->token,
                             partners_to_sync_devices(book.entries), sync.slot, sync.busy, sync.limits);
  return true;
}

std::optional<std::string> take_device_sync(DeviceSync& sync, Book& book, const WallClock& clock) {
  auto outcome = sync.slot->take();
  if (!outcome) return std::nullopt;
  if (auto* failed = std::get_if<SyncFailed>(&*outcome)) return failed->text;
  if (std::holds_alternative<SyncExpired>(*outcome)) {
    delete_session();
    sync.session.reset();
    return std::string(tr("acc.expired"));
  }
  auto& done = std::get<SyncDone>(*outcome);
  bool changed = merge_sync_devices(book, done.devices, clock);
  if (sync.session) {
    sync.session->synced = done.at;
    // A time that could not be kept only makes the next start sync again.
    (void)save_session(*sync.session);
  }
  return std::string(tr(changed ? "acc.updated" : "acc.uptodate"));
}

std::optional<std::string> device_sync_tick(DeviceSync& sync, const std::string& relay_url, Book& book,
                                            SteadyTime now, const WallClock& clock) {
  auto said = take_device_sync(sync, book, clock);
  if (book_still_unreadable(sync, book, now)) return said;
  if (!sync.last_start || now - *sync.last_start >= kDeviceSyncEvery) {
    if (!start_device_sync(sync, relay_url, book, now) && sync.book_unreadable && !said)
      said = fmt::format("{} - {}", *sync.book_unreadable, tr("acc.book_waits"));
  }
  return said;
}

}  // namespace ze
