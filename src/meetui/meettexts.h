#pragma once
// The meeting window's texts: written in German where they are drawn, shown
// in English when the look's language is English. One table pairs them.

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze {

struct MeetText {
  std::string_view de;
  std::string_view en;
};

std::span<const MeetText> meeting_texts();

// The text in the current language (the German text when the table lacks
// it or the language is German).
std::string_view mt(std::string_view de);

// German texts that were asked for in English and are missing from the
// table, since the process started.
std::vector<std::string> untranslated_texts();

// mt with its "{}" filled in.
template <class... Args>
std::string mt_fmt(std::string_view de, Args&&... args) {
  return fmt::format(fmt::runtime(mt(de)), std::forward<Args>(args)...);
}

}  // namespace ze
