#include "core/texts.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

namespace ze {

std::atomic<std::uint8_t> ui_language_english{0};

namespace {

constexpr std::string_view kSecondName = "Quorlantix";
constexpr std::string_view kProductName = "Z-Elmora";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

// Built texts (product name replaced) and copies of unknown keys live here
// for the rest of the process; one copy per distinct text keeps it bounded.
class TextStore {
 public:
  std::string_view keep(std::string text) {
    std::lock_guard lock(mutex_);
    return *texts_.insert(std::move(text)).first;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> texts_;  // nodes never move
};

TextStore& store() {
  static TextStore s;
  return s;
}

}  // namespace

std::uint8_t language_byte_for(std::string_view stored_choice) {
  return stored_choice.starts_with("en") ? 1 : 0;
}

std::string_view tr(std::string_view key) {
  for (const auto& row : UI_TEXTS) {
    if (row.key.size() != key.size() || row.key != key) continue;
    std::string_view text = ui_language_english.load(std::memory_order_relaxed) == 1 ? row.en : row.de;
    if (text.find(kSecondName) == std::string_view::npos) return text;
    return store().keep(replace_all(text, kSecondName, kProductName));
  }
  return store().keep(std::string(key));
}

std::string_view in_current_language(std::string_view text) {
  for (const auto& row : UI_TEXTS) {
    if (row.de.find("{}") != std::string_view::npos) continue;
    const bool named = row.de.find(kSecondName) != std::string_view::npos ||
                       row.en.find(kSecondName) != std::string_view::npos;
    const bool same = named ? text == replace_all(row.de, kSecondName, kProductName) ||
                                  text == replace_all(row.en, kSecondName, kProductName)
                            : text == row.de || text == row.en;
    if (same) return tr(row.key);
  }
  return text;
}

std::string tr_fmt(std::string_view key, std::string_view argument) {
  std::string_view text = tr(key);
  std::size_t hole = text.find("{}");
  if (hole == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, hole));
  out.append(argument);
  out.append(text.substr(hole + 2));
  return out;
}

std::string relative_time_text_at(std::uint64_t unix_ms, std::uint64_t now_unix_ms) {
  if (unix_ms == 0) return std::string(tr("time.never"));
  std::uint64_t diff = now_unix_ms > unix_ms ? now_unix_ms - unix_ms : 0;
  constexpr std::uint64_t minute = 60'000, hour = 3'600'000, day = 86'400'000;
  if (diff < minute) return std::string(tr("time.now"));
  if (diff < hour) return tr_fmt("time.minutes", std::to_string(diff / minute));
  if (diff < day) return tr_fmt("time.hours", std::to_string(diff / hour));
  if (diff < 2 * day) return std::string(tr("time.yesterday"));
  return tr_fmt("time.days", std::to_string(diff / day));
}

std::string relative_time_text(std::uint64_t unix_ms) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch counts as "no time passed".
  std::uint64_t now_ms = now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0;
  return relative_time_text_at(unix_ms, now_ms);
}

}  // namespace ze
