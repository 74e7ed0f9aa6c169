// The access section of the settings page: how other people reach this
// computer (options card) and the permanent access passwords.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "common/utf8.h"
#include "core/process.h"
#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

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

namespace {

float scaled(float points) {
  return points * current_text_sizes().scale;
}

void tooltip_when_hovered(std::string_view key) {
  if (!ImGui::IsItemHovered()) return;
  const std::string tip(tr(key));
  ImGui::SetTooltip("%s", tip.c_str());
}

// Clipboard sharing: the flag the clipboard loops of running sessions read,
// and the "noclip" marker that a host started later reads.
void set_clipboard_sharing(MainApp& app, bool on) {
  app.shared->clipboard_sync.store(on);
  (void)set_marker("noclip", !on);
}

// A setting that exists only on another platform: shown, but disabled, its
// tip saying so.
void windows_only_box(bool& value, std::string_view label, std::string_view tip, std::string_view only) {
  ImGui::BeginDisabled();
  check_box(value, tr(label));
  ImGui::EndDisabled();
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  const std::string text = std::string(tr(tip)) + "\n" + std::string(tr(only));
  ImGui::SetTooltip("%s", text.c_str());
}

void autostart_setting(MainApp& app) {
  windows_only_box(app.autostart, "set.autostart", "set.autostart_tip", "set.autostart_only");
  ImGui::Dummy(ImVec2(0, 4));
  windows_only_box(app.service, "set.service", "set.service_tip", "set.windows_only");
  ImGui::Dummy(ImVec2(0, 4));
  bool clip = app.shared->clipboard_sync.load();
  if (check_box(clip, tr("set.clip")).changed) set_clipboard_sharing(app, clip);
  tooltip_when_hovered("set.clip_tip");
  ImGui::Dummy(ImVec2(0, 4));
  if (check_box(app.keep_password, tr("start.keep_pw")).changed) {
    std::optional<std::string> kept;
    if (app.keep_password) kept = app.shared->password.get();
    (void)save_password(kept);
  }
  tooltip_when_hovered("start.keep_pw_tip");
}

bool is_refusal_notice(const std::string& notice) {
  for (std::string_view key : {"set.pw_min", "set.pw_max", "set.pw_dup"}) {
    if (notice == tr(key)) return true;
  }
  return false;
}

// The revealed row's typed password joins the list when it passes the
// rules; else the row keeps its password and the notice says why.
void commit_revealed(MainApp& app) {
  if (!app.revealed_row || *app.revealed_row >= app.access_list.size()) return;
  const std::size_t row = *app.revealed_row;
  if (trim_white_space(app.revealed_text) == app.access_list[row].pw) return;
  if (auto refused = edit_access_password(app.access_list, row, app.revealed_text)) {
    app.notice = std::string(tr(*refused));
    app.revealed_text = app.access_list[row].pw;
    return;
  }
  throttle_changed(app.access_write, app.clock->now());
  settings_writes(app, true);
}

void reveal(MainApp& app, std::optional<std::size_t> row) {
  commit_revealed(app);
  app.revealed_row = row;
  if (row) app.revealed_text = app.access_list[*row].pw;
}

std::string bullets(std::string_view pw) {
  const std::size_t n = std::clamp<std::size_t>(utf8_length(pw), 1, 16);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}

// One row: label, password (bullets or the field), and at its right end
// copy, show/hide and delete. True when the row is to be deleted.
bool password_row(MainApp& app, const Theme& t, std::size_t row, float inner) {
  AccessPassword& entry = app.access_list[row];
  const bool revealed = app.revealed_row == row;
  ImGui::PushID(static_cast<int>(row));
  const float row_x = ImGui::GetCursorPosX();
  const float row_y = ImGui::GetCursorPosY();
  if (text_field("##label", entry.label, tr("set.pw_label_hint"), 118))
    throttle_changed(app.access_write, app.clock->now());
  if (ImGui::IsItemDeactivated()) settings_writes(app, true);
  ImGui::SameLine(0, 8);
  if (revealed) {
    text_field("##pw", app.revealed_text, "", 160, false, scaled(14));
    if (ImGui::IsItemDeactivated()) commit_revealed(app);
  } else {
    ImGui::SetCursorPosY(row_y + 2);
    text_at(bullets(entry.pw), scaled(16), t.muted);
  }
  // Three buttons of 28 with the item spacing between them, from the right.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPos(ImVec2(row_x + inner - 3 * 28 - 2 * spacing, row_y));
  if (icon_button("copy", tr("start.copy")).clicked) ImGui::SetClipboardText(entry.pw.c_str());
  ImGui::SameLine(0, spacing);
  if (icon_button("eye", tr(revealed ? "set.pw_hide" : "set.pw_show")).clicked)
    reveal(app, revealed ? std::nullopt : std::optional<std::size_t>(row));
  ImGui::SameLine(0, spacing);
  const bool remove = icon_button("trash", tr("set.pw_del")).clicked;
  ImGui::PopID();
  return remove;
}

void add_password(MainApp& app) {
  if (auto refused = add_access_password(app.access_list, app.new_label, app.new_password)) {
    app.notice = std::string(tr(*refused));
    return;
  }
  app.new_label.clear();
  app.new_password.clear();
  // A refusal from before no longer applies.
  if (is_refusal_notice(app.notice)) app.notice.clear();
  throttle_changed(app.access_write, app.clock->now());
  settings_writes(app, true);
}

void add_form(MainApp& app) {
  text_field("##new_label", app.new_label, tr("set.pw_label_hint"), 118);
  ImGui::SameLine(0, 8);
  text_field("##new_pw", app.new_password, tr("set.pw_value"), 160, true);
  const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  ImGui::SameLine(0, 8);
  if (icon_button("plus", tr("set.pw_add")).clicked || entered) add_password(app);
}

void access_passwords(MainApp& app, const Theme& t, float inner) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  text_at(tr("set.pw_perm_tip"), scaled(11.5f), t.muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  std::optional<std::size_t> removed;
  for (std::size_t row = 0; row < app.access_list.size(); ++row) {
    if (row > 0) ImGui::Dummy(ImVec2(0, 4));
    if (password_row(app, t, row, inner)) removed = row;
  }
  if (app.access_list.empty()) text_at(tr("set.pw_empty"), scaled(12), t.muted);
  if (removed) {
    // A typed edit of another row is kept before the rows move.
    if (app.revealed_row != removed) commit_revealed(app);
    app.access_list.erase(app.access_list.begin() + static_cast<std::ptrdiff_t>(*removed));
    app.revealed_row.reset();
    throttle_changed(app.access_write, app.clock->now());
    settings_writes(app, true);
  }
  ImGui::Dummy(ImVec2(0, 8));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + inner, p.y), im(t.border), 1.0f);
  ImGui::Dummy(ImVec2(0, 1));
  ImGui::Dummy(ImVec2(0, 8));
  add_form(app);
}

}  // namespace

void settings_access_section(MainApp& app, const Theme& t, float width) {
  {
    Card card(t, width);
    autostart_setting(app);
  }
  ImGui::Dummy(ImVec2(0, 10));
  caption_label(tr("set.pw_perm"));
  Card card(t, width);
  access_passwords(app, t, card.inner());
}

}  // namespace ze
