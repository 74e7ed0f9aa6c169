#pragma once
// The devices page without drawing: how the address book is filtered,
// grouped and named, the checks of the add and edit dialogs, and what the
// page's clicks do once the frame has been drawn.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/partners.h"

namespace ze {

struct MainApp;

// What the presence service says about one device.
struct DevicePresence {
  bool online = false;
  std::string name;  // the name the device reports; may be empty
};
using PresenceLookup = std::function<std::optional<DevicePresence>(std::string_view id)>;
// A device the presence service has not reported is unknown, which the
// lists show as offline.
std::optional<DevicePresence> presence_of(const MainApp& app, std::string_view id);
// Hands the IDs of the listed entries, in list order, to the presence thread.
void watch_listed(const MainApp& app, const std::vector<Partner>& listed);

struct DeviceFilter {
  std::string key;     // search_key of the typed search text
  std::string folder;  // exact folder; empty = all
};
DeviceFilter device_filter(std::string_view search_text, std::string_view folder);
// Name (or formatted ID when the name is blank) or raw ID contains the key,
// and the folder is the chosen one.
bool device_matches_filter(const DeviceFilter& filter, const Partner& entry);

struct DeviceGroup {
  std::string_view title_key;  // UI text key
  std::vector<Partner> entries;
};
// Recent (first three, only with four or more devices and no filter),
// favourites, online, offline; a device can be in several. Empty groups are
// left out.
std::vector<DeviceGroup> build_device_groups(const std::vector<Partner>& listed, const DeviceFilter& filter,
                                             const PresenceLookup& presence);

struct FolderRow {
  std::string name;   // shown
  std::string value;  // the filter it sets; empty = all devices
  std::size_t count = 0;
};
// "All devices" first, then one row per folder of the live entries.
std::vector<FolderRow> folder_rows(const Book& book, const std::vector<Partner>& listed,
                                   std::string_view all_name);

// The entry's own name, else the name the device reports, else its ID.
std::string device_display_name(const Partner& entry, const PresenceLookup& presence);
// "laptop" for names that say laptop, book or note (any case), else "monitor".
std::string_view device_kind_icon(std::string_view name);
// How long ago the last connection was (Unix seconds), in the current
// language.
std::string last_connection_text(std::uint64_t last, std::uint64_t now);

// ---- dialogs and clicks --------------------------------------------------------

struct AddDeviceState {
  std::string id, name, folder, password, error;
};
struct EditDeviceState {
  std::string id, name, password, folder, note;
};

// Set by clicks while the page is drawn, carried out after it.
struct DeviceRequests {
  std::optional<std::string> edit{}, connect{}, ask{}, favorite{}, remove{};
};
void carry_out_device_requests(MainApp& app, const DeviceRequests& requests);

// The add dialog's confirmation: checks the ID, then records the device and
// closes the dialog; a failed check writes its text into the error line.
void confirm_add_device(MainApp& app);
// The edit card's save: name, folder, note, and the password when one was
// typed; closes the card.
void save_device_edit(MainApp& app);
// Removes the stored password at once and saves.
void forget_device_password(MainApp& app, std::string_view id);

}  // namespace ze
