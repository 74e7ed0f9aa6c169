#pragma once
// The address book in the form of the account's device-list sync: one
// record per entry, tombstones included, never the stored password; and the
// merge of the account's reply, in which the newer change stamp wins.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/strict_json.h"
#include "services/partners.h"

namespace ze {

// Field order is the order the writer uses.
struct SyncDevice {
  std::string id{};
  std::string name{};
  std::string group{};
  std::string note{};
  bool favorite = false;
  std::uint64_t last = 0;
  std::uint32_t count = 0;
  std::uint64_t seconds = 0;
  std::uint64_t at = 0;  // change stamp
  bool deleted = false;
  bool operator==(const SyncDevice&) const = default;
};

// One record per entry in stored order; `at` falls back to `last` when 0.
std::vector<SyncDevice> partners_to_sync_devices(const std::vector<Partner>& entries);

// The JSON form (account_json.cpp, with the account's other text forms):
// compact object, the ten keys in field order.
std::string sync_device_json(const SyncDevice& device);
JsonValue sync_device_value(const SyncDevice& device);
// Keys in any order, unknown ones skipped, missing ones default; `id` is
// required, and a wrong type or a null is an error.
Result<SyncDevice> read_sync_device(const JsonValue& value);

// Merges the account's list into the book, in reply order: records with an
// empty ID are passed over; an unknown ID is appended; a record whose stamp
// is newer than the entry's (its `at`, else its `last`) brings name, folder,
// note, favourite flag and deletion, the counters keep the larger value and a
// record that deletes clears the stored password; an older or equal record
// changes nothing. When anything changed the book is pruned and saved.
// Returns whether anything changed.
bool merge_sync_devices(Book& book, const std::vector<SyncDevice>& devices,
                        const WallClock& clock = system_wall_clock());

}  // namespace ze
