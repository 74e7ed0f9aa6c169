/*
 * Converts the address book to sync records and merges received records back into it. For each ID
 * the newer stamp wins: merge_sync_devices adds unknown entries, lets take_newer update older ones
 * and leaves the rest alone. Passwords stay out of the exchange, as neither direction copies the
 * secret.
 */
#include "services/partner_sync.h"

#include <algorithm>

namespace ze {
namespace {

std::uint64_t stamp_of(const Partner& p) {
  // An entry without a change stamp is dated by its last use: at = 0 and last = 100 count as 100.
  return p.at != 0 ? p.at : p.last;
}

Partner new_entry(const SyncDevice& d) {
  return Partner{.id = d.id,
                 .name = d.name,
                 .last = d.last,
                 .count = d.count,
                 .seconds = d.seconds,
                 .favorite = d.favorite,
                 .secret = std::nullopt,
                 .group = d.group,
                 .note = d.note,
                 .at = d.at,
                 .deleted = d.deleted};
}

// The record is newer: the user's fields and the deletion come from it, the
// counters only grow.
void take_newer(Partner& p, const SyncDevice& d) {
  p.name = d.name;
  p.group = d.group;
  p.note = d.note;
  p.favorite = d.favorite;
  p.count = std::max(p.count, d.count);
  p.last = std::max(p.last, d.last);
  p.seconds = std::max(p.seconds, d.seconds);
  p.at = d.at;
  // Only the step from live to deleted drops the password; any other update keeps the one stored
  // here.
  if (d.deleted && !p.deleted) p.secret.reset();
  p.deleted = d.deleted;
}

}  // namespace

std::vector<SyncDevice> partners_to_sync_devices(const std::vector<Partner>& entries) {
  std::vector<SyncDevice> devices;
  devices.reserve(entries.size());
  for (const auto& p : entries) {
    devices.push_back(SyncDevice{.id = p.id,
                                 .name = p.name,
                                 .group = p.group,
                                 .note = p.note,
                                 .favorite = p.favorite,
                                 .last = p.last,
                                 .count = p.count,
                                 .seconds = p.seconds,
                                 .at = stamp_of(p),
                                 .deleted = p.deleted});
  }
  return devices;
}

bool merge_sync_devices(Book& book, const std::vector<SyncDevice>& devices, const WallClock& clock) {
  bool changed = false;
  for (const auto& d : devices) {
    if (d.id.empty()) continue;
    // Deleted entries are found too, so an older record cannot bring one back.
    auto it = std::find_if(book.entries.begin(), book.entries.end(),
                           [&](const Partner& p) { return p.id == d.id; });
    if (it == book.entries.end()) {
      book.entries.push_back(new_entry(d));
      changed = true;
    } else if (stamp_of(*it) < d.at) {
      // Equal stamps do not get here: against a local stamp of 100, a record with 150 is taken and
      // one with 100 is not.
      take_newer(*it, d);
      changed = true;
    }
  }
  if (changed) {
    // Pruning comes before saving so that the file holds the pruned book.
    prune_partners(book, clock);
    save_partners(book);
  }
  return changed;
}

}  // namespace ze
