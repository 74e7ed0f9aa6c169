#include "ui/book.h"

#include "services/partner_secret.h"
#include "ui/mainapp.h"

namespace ze {

void book_record_connection(MainApp& app, std::string_view id, std::string_view password, bool remember) {
  record_partner_connect(app.partners, id, password, remember);
}

std::optional<std::string> book_password(MainApp& app, std::string_view id) {
  return partner_password(app.partners, id);
}

void book_add_seconds(MainApp& app, std::string_view id, std::uint64_t seconds) {
  // The entry was recorded when the session connected; one removed since
  // is a tombstone and still takes the time.
  if (!add_session_time(app.partners, id, seconds)) {
    touch_partner(app.partners, id);
    add_session_time(app.partners, id, seconds);
  }
}

std::vector<ListedPartner> book_listed(MainApp& app) {
  std::vector<ListedPartner> out;
  for (Partner& p : listed_partners(app.partners.entries)) {
    out.push_back(ListedPartner{std::move(p.id), std::string(trim_white_space(p.name))});
  }
  return out;
}

std::string book_shown_name(MainApp& app, std::string_view id) {
  if (auto p = find_partner(app.partners.entries, id)) {
    const std::string_view name = trim_white_space(p->name);
    if (!name.empty()) return std::string(name);
  }
  return format_id(id);
}

std::string format_device_id(std::string_view id) {
  return format_id(id);
}

}  // namespace ze
