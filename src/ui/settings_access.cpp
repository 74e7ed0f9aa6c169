// The access section of the settings page: how other people reach this
// computer (options card) and the permanent access passwords.
#include <string>

#include "common/utf8.h"
#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/settings.h"

namespace ze {

std::optional<std::string_view> access_password_refusal(const std::vector<AccessPassword>& list,
                                                        std::string_view pw,
                                                        std::optional<std::size_t> except) {
  const std::string_view trimmed = trim_white_space(pw);
  if (utf8_length(trimmed) < kMinAccessPasswordChars) return "set.pw_min";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != except && list[i].pw == trimmed) return "set.pw_dup";
  }
  return std::nullopt;
}

std::optional<std::string_view> add_access_password(std::vector<AccessPassword>& list, std::string_view label,
                                                    std::string_view pw) {
  const std::string_view trimmed = trim_white_space(pw);
  if (utf8_length(trimmed) < kMinAccessPasswordChars) return "set.pw_min";
  if (list.size() >= kMaxAccessPasswords) return "set.pw_max";
  if (auto refused = access_password_refusal(list, trimmed)) return refused;
  std::string name(trim_white_space(label));
  if (name.empty()) name = "#" + std::to_string(list.size() + 1);
  list.push_back(AccessPassword{std::move(name), std::string(trimmed)});
  return std::nullopt;
}

std::optional<std::string_view> edit_access_password(std::vector<AccessPassword>& list, std::size_t row,
                                                     std::string_view pw) {
  if (row >= list.size()) return std::nullopt;
  if (auto refused = access_password_refusal(list, pw, row)) return refused;
  list[row].pw = std::string(trim_white_space(pw));
  return std::nullopt;
}

void settings_access_section(MainApp&, const Theme& t, float width) {
  settings_placeholder_card(t, width, "set.access");
}

}  // namespace ze
