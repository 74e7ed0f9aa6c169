#pragma once
// Helpers of the relay host's services that the window shares.

#include <string>
#include <string_view>

namespace ze {

// The text as the device search compares it: blanks, '-', '.' and '_'
// dropped, every other character lower-cased on its own (one may become
// several), so "123 456-789" finds "123456789" and "Büro" finds "BÜRO".
// Bytes that are not UTF-8 stay as they are.
std::string search_key(std::string_view text);
// Every character lower-cased on its own, nothing dropped.
std::string lower_case(std::string_view text);

}  // namespace ze
