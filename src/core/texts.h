#pragma once
// UI texts by key in German or English. Texts outside the table (status
// lines, dialog titles, errors, command-line output) are German in both
// languages.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace ze {

struct UiText {
  std::string_view key;
  std::string_view de;
  std::string_view en;
};

inline constexpr std::size_t kUiTextCount = 387;
extern const std::array<UiText, kUiTextCount> UI_TEXTS;

// 1 selects the English column; every other value the German one. Written by
// the window start and the language setting; 0 at process start.
extern std::atomic<std::uint8_t> ui_language_english;

// The language byte for a stored language choice: 1 when it begins with
// "en", else 0.
std::uint8_t language_byte_for(std::string_view stored_choice);

// The text of the key in the current language, with the product's second
// name shown as "Z-Elmora"; the key itself when the table lacks it. The
// result stays valid for the rest of the process.
std::string_view tr(std::string_view key);

// A text of the table as it reads in the current language, whichever
// language it was stored in (a status written before the language
// changed); any other text unchanged.
std::string_view in_current_language(std::string_view text);

// tr(key) with its first "{}" replaced by the argument; a text without a
// placeholder is returned unchanged.
std::string tr_fmt(std::string_view key, std::string_view argument);

// How long ago a time (Unix milliseconds, 0 = never) was, in the current
// language.
std::string relative_time_text(std::uint64_t unix_ms);
// The same against a given "now".
std::string relative_time_text_at(std::uint64_t unix_ms, std::uint64_t now_unix_ms);

}  // namespace ze
