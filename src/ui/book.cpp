#include "ui/book.h"

#include "ui/mainapp.h"

namespace ze {

// The address book is not part of this build yet: nothing is kept.

void book_record_connection(MainApp&, std::string_view, std::string_view, bool) {}

std::optional<std::string> book_password(MainApp&, std::string_view) {
  return std::nullopt;
}

void book_add_seconds(MainApp&, std::string_view, std::uint64_t) {}

std::vector<ListedPartner> book_listed(MainApp&) {
  return {};
}

std::string book_shown_name(MainApp&, std::string_view id) {
  return format_device_id(id);
}

std::string format_device_id(std::string_view id) {
  if (id.size() != 9 && id.size() != 10) return std::string(id);
  std::string out;
  const std::size_t first = id.size() % 3 == 0 ? 3 : id.size() % 3;
  out.append(id.substr(0, first));
  for (std::size_t i = first; i < id.size(); i += 3) {
    out.push_back(' ');
    out.append(id.substr(i, 3));
  }
  return out;
}

}  // namespace ze
