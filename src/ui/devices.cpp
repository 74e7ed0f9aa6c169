#include "ui/devices.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/config.h"
#include "core/texts.h"
#include "services/account.h"
#include "ui/mainapp.h"
#include "ui/sessions.h"

namespace ze {
namespace {

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool online(const PresenceLookup& presence, std::string_view id) {
  const auto p = presence(id);
  return p && p->online;
}

}  // namespace

std::optional<DevicePresence> presence_of(const MainApp& app, std::string_view id) {
  if (!app.presence) return std::nullopt;
  auto p = presence_lookup(*app.presence, id);
  if (!p) return std::nullopt;
  return DevicePresence{p->online, std::move(p->name)};
}

void watch_listed(const MainApp& app, const std::vector<Partner>& listed) {
  if (!app.presence) return;
  std::vector<std::string> ids;
  ids.reserve(listed.size());
  for (const Partner& p : listed) ids.push_back(p.id);
  presence_watch(*app.presence, std::move(ids));
}

DeviceFilter device_filter(std::string_view search_text, std::string_view folder) {
  return DeviceFilter{search_key(search_text), std::string(folder)};
}

bool device_matches_filter(const DeviceFilter& filter, const Partner& entry) {
  if (!filter.key.empty()) {
    const std::string shown = is_blank(entry.name) ? format_id(entry.id) : entry.name;
    if (!contains(search_key(shown), filter.key) && !contains(search_key(entry.id), filter.key)) return false;
  }
  return filter.folder.empty() || entry.group == filter.folder;
}

std::vector<DeviceGroup> build_device_groups(const std::vector<Partner>& listed, const DeviceFilter& filter,
                                             const PresenceLookup& presence) {
  DeviceGroup recent{"dev.group_recent", {}}, favourites{"dev.group_fav", {}};
  DeviceGroup on{"dev.group_online", {}}, off{"dev.group_offline", {}};
  if (listed.size() >= 4 && filter.key.empty() && filter.folder.empty())
    recent.entries.assign(listed.begin(), listed.begin() + 3);
  for (const Partner& p : listed) {
    if (!device_matches_filter(filter, p)) continue;
    if (p.favorite) favourites.entries.push_back(p);
    (online(presence, p.id) ? on : off).entries.push_back(p);
  }
  std::vector<DeviceGroup> groups;
  for (DeviceGroup* g : {&recent, &favourites, &on, &off})
    if (!g->entries.empty()) groups.push_back(std::move(*g));
  return groups;
}

std::vector<FolderRow> folder_rows(const Book& book, const std::vector<Partner>& listed,
                                   std::string_view all_name) {
  std::vector<FolderRow> rows{FolderRow{std::string(all_name), {}, listed.size()}};
  for (std::string& folder : partner_folders(book.entries)) {
    // Counted untrimmed, as the filter compares.
    const auto count = static_cast<std::size_t>(
        std::count_if(listed.begin(), listed.end(), [&](const Partner& p) { return p.group == folder; }));
    rows.push_back(FolderRow{folder, folder, count});
  }
  return rows;
}

std::string device_display_name(const Partner& entry, const PresenceLookup& presence) {
  if (!is_blank(entry.name)) return entry.name;
  if (const auto p = presence(entry.id); p && !is_blank(p->name))
    return std::string(trim_white_space(p->name));
  return format_id(entry.id);
}

std::string_view device_kind_icon(std::string_view name) {
  const std::string lower = lower_case(name);
  for (std::string_view word : {"laptop", "book", "note"})
    if (contains(lower, word)) return "laptop";
  return "monitor";
}

std::string last_connection_text(std::uint64_t last, std::uint64_t now) {
  return relative_time_text_at(last * 1000, now * 1000);
}

// ---- dialogs and clicks --------------------------------------------------------

void carry_out_device_requests(MainApp& app, const DeviceRequests& r) {
  if (r.edit) {
    const Partner p = find_partner(app.partners.entries, *r.edit).value_or(Partner{});
    app.selected_device = *r.edit;
    app.edit_device = EditDeviceState{*r.edit, p.name, {}, p.group, p.note};
  }
  if (r.connect) connect_to_listed_device(app, *r.connect);
  if (r.ask) {
    app.connect_id = *r.ask;
    app.connect_password.clear();
    app.selected_device = *r.ask;
    start_session_ask(app);
  }
  if (r.favorite) {
    const bool was = touch_partner(app.partners, *r.favorite).favorite;
    set_partner_favorite(app.partners, *r.favorite, !was);
  }
  if (r.remove) {
    delete_partner(app.partners, *r.remove);
    if (app.selected_device == *r.remove) {
      app.selected_device.reset();
      app.edit_device.reset();
    }
  }
}

void confirm_add_device(MainApp& app) {
  if (!app.add_device) return;
  AddDeviceState& s = *app.add_device;
  const std::string id = digits_only(s.id);
  if (id.size() < 9 || id.size() > 10) {
    s.error = std::string(tr("dev.add_bad_id"));
    return;
  }
  if (is_own_id(*app.shared, id)) {
    s.error = std::string(tr("dev.add_self"));
    return;
  }
  if (find_partner(app.partners.entries, id)) {
    s.error = std::string(tr("dev.add_known"));
    return;
  }
  Book& book = app.partners;
  record_partner_connect(book, id, "", false);
  if (!is_blank(s.name)) set_partner_name(book, id, s.name);
  if (!is_blank(s.folder)) set_partner_group(book, id, s.folder);
  if (!s.password.empty()) set_partner_secret(book, id, s.password);
  // Presence would be told to watch the new ID here, once it exists.
  app.search_text.clear();
  app.selected_device = id;
  app.add_device.reset();
}

void save_device_edit(MainApp& app) {
  if (!app.edit_device) return;
  const EditDeviceState s = std::move(*app.edit_device);
  app.edit_device.reset();
  Book& book = app.partners;
  set_partner_name(book, s.id, s.name);
  set_partner_group(book, s.id, s.folder);
  set_partner_note(book, s.id, trim_white_space(s.note));
  // An empty field keeps the stored password.
  if (!s.password.empty()) set_partner_secret(book, s.id, s.password);
}

void forget_device_password(MainApp& app, std::string_view id) {
  set_partner_secret(app.partners, id, std::nullopt);
}

}  // namespace ze
