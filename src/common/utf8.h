#pragma once
// UTF-8 checks shared by every place that takes text from outside: strict
// (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ze {

bool is_valid_utf8(std::string_view text);

// The text with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view text);

// The number of characters (code points) of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The ASCII digits of the text, in order (IDs typed with blanks or dashes).
std::string digits_only(std::string_view text);

// The first `chars` characters of UTF-8 text (a character is a lead byte
// with its continuation bytes), or all of it when it is shorter.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

}  // namespace ze
