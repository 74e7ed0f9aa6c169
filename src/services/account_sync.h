#pragma once
// The window's side of the device-list sync: the stored session, one worker
// that runs a sync at a time, the merge of its outcome into the book and
// the timer that starts the next sync 120 s after the previous start.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "services/account.h"
#include "services/partners.h"

namespace ze {

inline constexpr std::chrono::seconds kDeviceSyncEvery{120};
// How often an unreadable partners.json is tried again.
inline constexpr std::chrono::seconds kBookRecheckEvery{5};

struct DeviceSync {
  std::optional<Session> session;  // signed in while set
  std::shared_ptr<ResultSlot<SyncOutcome>> slot = std::make_shared<ResultSlot<SyncOutcome>>();
  BusyFlag busy = std::make_shared<std::atomic<bool>>(false);
  std::optional<SteadyTime> last_start{};
  HttpLimits limits = service_limits();
  // Set while partners.json exists but cannot be read: no sync starts then,
  // since its outcome would be saved over the file.
  std::optional<std::string> book_unreadable{};
  std::optional<SteadyTime> book_checked{};
  std::jthread worker{};  // declared last: joined before the slot goes
};

// Starts one sync of the book as it is now, unless one runs, nobody is
// signed in or partners.json cannot be read (noted in book_unreadable);
// false when none started.
bool start_device_sync(DeviceSync& sync, const std::string& relay_url, const Book& book, SteadyTime now);

// Takes a finished sync. Done: merges the list into the book (which saves
// it when anything changed), keeps the time in account.json and says
// "acc.updated" or "acc.uptodate". Expired: deletes account.json, forgets
// the session and says "acc.expired". Failed: the failure text; nothing
// stored changes. Nothing when no sync has finished.
std::optional<std::string> take_device_sync(DeviceSync& sync, Book& book,
                                            const WallClock& clock = system_wall_clock());

// Once per frame: takes a finished sync, then starts the next one when
// 120 s have passed since the last start (at once when there was none).
// While partners.json cannot be read it tries the file every 5 s and starts
// nothing; once it reads again the book is loaded from it before the sync.
// Says the reason once when a sync has to wait for the file.
std::optional<std::string> device_sync_tick(DeviceSync& sync, const std::string& relay_url, Book& book,
                                            SteadyTime now, const WallClock& clock = system_wall_clock());

}  // namespace ze
