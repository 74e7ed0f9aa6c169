#pragma once
// Hexadecimal text of bytes, for secrets and sealed values kept in files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze {

// Two lower-case digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Digits of either case, two per byte; nothing for an odd length or any
// other character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace ze
