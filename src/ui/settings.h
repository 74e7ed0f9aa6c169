#pragma once
// The settings page: the list of sections at the left, the chosen section
// at the right, each drawn as captions and cards. Every section has one
// hook below, defined in its own file, so a section is added or rebuilt
// without touching the frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "ui/theme.h"

namespace ze {

struct MainApp;

// The value of MainApp::section; anything above About shows About.
enum class SettingsSection : std::uint8_t {
  General = 0,
  Access = 1,
  Account = 2,
  Deploy = 3,
  Audio = 4,
  Look = 5,
  Feedback = 6,
  About = 7,
};

// The section list and, 14 points to its right, the chosen section.
void settings_page(MainApp& app, const Theme& t, float width);

// ---- the sections: captions and cards, `width` wide ------------------------

// settings_general.cpp: the device name and the language.
void settings_general_section(MainApp& app, const Theme& t, float width);
// settings_access.cpp: the options card and the permanent passwords.
void settings_access_section(MainApp& app, const Theme& t, float width);
// settings_look.cpp: preset tiles, accent colour, text size and corners.
void settings_look_section(MainApp& app, const Theme& t, float width);
// settings_account.cpp: signing in and the device sync.
void settings_account_section(MainApp& app, const Theme& t, float width);
// settings_deploy.cpp: setup links and the setups they brought.
void settings_deploy_section(MainApp& app, const Theme& t, float width);
// settings_feedback.cpp: a bug report or an idea for the maker.
void settings_feedback_section(MainApp& app, const Theme& t, float width);
// settings_system.cpp, by app.section: the installation caption and card
// drawn below the general card (General), the audio section (Audio) and
// the about section with the update (About).
void settings_system_section(MainApp& app, const Theme& t, float width);

// A card of the settings page (fill `panel`, outline `border`, radius 13,
// margin 10) with a section heading and nothing else, for sections that
// are not built yet.
void settings_placeholder_card(const Theme& t, float width, std::string_view heading_key);

// ---- shared by the sections --------------------------------------------------

// The entries of the language drop-down; a click sets `lang`.
void language_choice_list(std::string& lang);
// The entries of an audio device drop-down: the system default (with its
// device's name) first, then every name; a click sets or clears `choice`.
void device_choice_list(std::optional<std::string>& choice, std::string_view default_name,
                        const std::vector<std::string>& names);

// Writes the settings files whose pace allows it (appearance.json, the
// device name, passwords.json); `flush` writes every pending change now.
// Called once per frame and when the window closes.
void settings_writes(MainApp& app, bool flush = false);

// ---- permanent access passwords ------------------------------------------------

inline constexpr std::size_t kMaxAccessPasswords = 10;
inline constexpr std::size_t kMinAccessPasswordChars = 6;

// Why a password may not join the list (the key of its UI text), or none.
// `except` is the row being edited, which is not its own duplicate.
std::optional<std::string_view> access_password_refusal(const std::vector<AccessPassword>& list,
                                                        std::string_view pw,
                                                        std::optional<std::size_t> except = std::nullopt);
// Adds {label, pw} after the checks (both trimmed; an empty label becomes
// "#n", n the new length): none on success, else the refusal's key and the
// list unchanged.
std::optional<std::string_view> add_access_password(std::vector<AccessPassword>& list, std::string_view label,
                                                    std::string_view pw);
// Gives row `row` a new password after the same checks.
std::optional<std::string_view> edit_access_password(std::vector<AccessPassword>& list, std::size_t row,
                                                     std::string_view pw);

}  // namespace ze
