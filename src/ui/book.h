#pragma once
// What the main window uses of the address book, in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze {

struct MainApp;

struct ListedPartner {
  std::string id;
  std::string name;  // trimmed; empty when the entry has none
};

// A connection to the device was made: counted and stamped. With remember
// set a non-empty password is stored; otherwise the stored one stays.
void book_record_connection(MainApp& app, std::string_view id, std::string_view password, bool remember);
// The stored password in clear, when there is one that opens.
std::optional<std::string> book_password(MainApp& app, std::string_view id);
void book_add_seconds(MainApp& app, std::string_view id, std::uint64_t seconds);
// Live entries, favourites first, then the latest connection.
std::vector<ListedPartner> book_listed(MainApp& app);
// The entry's name when it has one, else the formatted ID.
std::string book_shown_name(MainApp& app, std::string_view id);
// "123 456 789"; ten digits "1 234 567 890"; anything else unchanged.
std::string format_device_id(std::string_view id);

}  // namespace ze
