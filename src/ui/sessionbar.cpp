#include "ui/sessionbar.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/sessions.h"
#include "ui/widgets.h"
#include "viewer/commands.h"

namespace ze {
namespace {

constexpr Resolution kDefaultResolutions[] = {{1280, 720},  {1600, 900},  {1920, 1080},
                                              {2560, 1440}, {3440, 1440}, {3840, 2160}};
constexpr Colour kNotGrabbed = rgb(0xE6BE5A);

void tooltip(std::string_view text, bool disabled_item = false) {
  if (!ImGui::IsItemHovered(disabled_item ? ImGuiHoveredFlags_AllowWhenDisabled : ImGuiHoveredFlags_None))
    return;
  const std::string tip(text);
  ImGui::SetTooltip("%s", tip.c_str());
}

void hand_when_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void separator() {
  ImGui::SameLine();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 3), ImVec2(p.x, p.y + h - 3),
                                      im(current_theme().border));
  ImGui::Dummy(ImVec2(1, h));
  ImGui::SameLine();
}

// An icon button with an accent background while active.
bool toolbar_button(std::string_view icon, float size, bool active, std::string_view tip,
                    bool enabled = true) {
  const Theme t = current_theme();
  ImGui::PushID(icon.data(), icon.data() + icon.size());
  ImGui::PushStyleColor(ImGuiCol_Button,
                        ImGui::ColorConvertU32ToFloat4(active ? im(at(t.accent, 0.16f)) : 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  if (!enabled) ImGui::BeginDisabled();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 box(size + 14, std::max(size + 11, ImGui::GetFrameHeight()));
  const bool clicked = ImGui::Button("##tb", box);
  draw_icon(ImGui::GetWindowDrawList(), icon_image(icon, active ? t.accent : t.muted, size),
            ImVec2(pos.x + (box.x - size) / 2, pos.y + (box.y - size) / 2));
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::PopID();
  if (enabled) hand_when_hovered();
  tooltip(tip, !enabled);
  return clicked;
}

void grip(SessionActions& actions) {
  const Theme t = current_theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##grip", ImVec2(16, 22));
  if (ImGui::IsItemActive()) actions.bar_drag += ImGui::GetIO().MouseDelta.x;
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
  tooltip(tr("sess.move_bar"));
  draw_icon(ImGui::GetWindowDrawList(), icon_image("grip", t.muted, 14), ImVec2(pos.x + 1, pos.y + 4));
  ImGui::SameLine(0, 2);
}

void mode_buttons(std::uint8_t mode, SessionActions& actions) {
  const std::string admin(tr("sess.mode_admin")), game(tr("sess.mode_game"));
  const ImVec2 admin_size(ImGui::CalcTextSize(admin.c_str()).x, 0);
  if (ImGui::Selectable(admin.c_str(), mode != 1, 0, admin_size) && mode == 1) {
    actions.mode_chosen = true;
    actions.mode = 0;
  }
  hand_when_hovered();
  tooltip(tr("sess.mode_admin_tip"));
  ImGui::SameLine();
  if (ImGui::Selectable(game.c_str(), mode == 1, 0, ImVec2(ImGui::CalcTextSize(game.c_str()).x, 0)) &&
      mode != 1) {
    actions.mode_chosen = true;
    actions.mode = 1;
  }
  hand_when_hovered();
  tooltip(tr("sess.mode_game_tip"));
}

void display_chooser(MainApp& app, SessionActions& actions, bool full_screen) {
  const auto displays = app.shared->remote_displays.get();
  if (displays.size() < 2) return;
  separator();
  const std::size_t current = app.shared->current_display.load();
  const std::string closed = display_chooser_text(displays, current, full_screen);
  ImGui::SetNextItemWidth(full_screen ? 130 : 210);
  if (!ImGui::BeginCombo("##display", closed.c_str())) return;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const std::string row = display_row_text(i, displays[i], full_screen);
    if (ImGui::Selectable((row + "##d" + std::to_string(i)).c_str(), i == current)) {
      actions.display_chosen = true;
      actions.display = static_cast<std::uint8_t>(i);
    }
  }
  ImGui::EndCombo();
}

void resolution_chooser(MainApp& app, SessionActions& actions) {
  const Resolution size = app.shared->remote_size.get();
  const auto list = offered_resolutions(app.shared->resolutions.get());
  const std::string closed = fmt::format("{}x{}", size.width, size.height);
  ImGui::SetNextItemWidth(110);
  // A host without a list of its own can't change its resolution: the list
  // is shown, but disabled, and its tip says why.
  const bool host_can = !app.shared->resolutions.get().empty();
  if (!host_can) ImGui::BeginDisabled();
  const bool open = ImGui::BeginCombo("##resolution", closed.c_str());
  if (!host_can) {
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      const std::string tip(tr("sess.res_only"));
      ImGui::SetTooltip("%s", tip.c_str());
    }
  }
  if (!open) return;
  for (const Resolution& r : list) {
    const std::string row = fmt::format("{}x{}", r.width, r.height);
    if (ImGui::Selectable(row.c_str(), r == size)) {
      actions.resolution_chosen = true;
      actions.resolution = r;
    }
  }
  ImGui::EndCombo();
}

// A device problem of the session audio shows under both buttons' tips.
std::string audio_tip(std::string_view key, const std::string& error) {
  std::string tip(tr(key));
  if (!error.empty()) tip += "\n" + error;
  return tip;
}

}  // namespace

void audio_toggle_buttons(SharedState& shared, float size) {
  AudioLink& link = *shared.audio;
  const bool mic = link.mic_on.load(), sound = link.sound_on.load();
  const std::string error = link.error.get();
  if (toolbar_button(mic ? "mic" : "mic-off", size, mic,
                     audio_tip(mic ? "sess.mic_on" : "sess.mic_off", error)))
    link.mic_on.store(!mic);
  ImGui::SameLine();
  if (toolbar_button(sound ? "sound" : "sound-off", size, sound,
                     audio_tip(sound ? "sess.snd_on" : "sess.snd_off", error)))
    link.sound_on.store(!sound);
}

namespace {

// A menu button whose list opens right below it.
bool menu_button(std::string_view text, const char* popup) {
  const std::string label(text);
  if (ImGui::Button(label.c_str())) ImGui::OpenPopup(popup);
  hand_when_hovered();
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 4),
                          ImGuiCond_Appearing);
  return ImGui::BeginPopup(popup);
}

void files_menu(SessionActions& actions) {
  if (!menu_button(tr("sess.files"), "##files")) return;
  const std::string send(tr("sess.send_file"));
  if (ImGui::Button(send.c_str())) {
    actions.send_file = true;
    ImGui::CloseCurrentPopup();
  }
  const std::string open(tr("sess.open_dir"));
  if (ImGui::Button(open.c_str())) {
    actions.open_folder = true;
    ImGui::CloseCurrentPopup();
  }
  text_at(tr("sess.drop_tip"), 11, current_theme().muted);
  ImGui::EndPopup();
}

void keys_menu(SessionActions& actions) {
  if (!menu_button(tr("sess.keys"), "##keys")) return;
  for (const auto& k : kKeyCombinations) {
    const std::string text(k.label);
    if (ImGui::Button(text.c_str())) {
      actions.special_chosen = true;
      actions.special = k.value;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::EndPopup();
}

}  // namespace

std::vector<Resolution> offered_resolutions(std::vector<Resolution> from_host) {
  if (!from_host.empty()) return from_host;
  return {std::begin(kDefaultResolutions), std::end(kDefaultResolutions)};
}

std::string display_row_text(std::size_t index, const RemoteDisplay& display, bool full_screen) {
  if (full_screen) return fmt::format("{}. {}", index + 1, display.name);
  return fmt::format("{}. {} ({}x{})", index + 1, display.name, display.width, display.height);
}

std::string display_chooser_text(const std::vector<RemoteDisplay>& displays, std::size_t current,
                                 bool full_screen) {
  if (current >= displays.size()) return std::string(tr("sess.screen"));
  return display_row_text(current, displays[current], full_screen);
}

std::string figures_text(const SessionStats& stats, Resolution size, bool direct, bool full_screen) {
  if (full_screen) return fmt::format("{:.0f} fps  {:.0f} ms", stats.fps, stats.rtt_ms);
  return fmt::format("{}x{}   {:.0f} fps   {:.0f} kbit/s   {:.0f} ms   {}", size.width, size.height,
                     stats.fps, stats.kbit_per_s, stats.rtt_ms,
                     tr(direct ? "sess.direct" : "sess.via_relay"));
}

std::string figures_tooltip(const SessionStats& stats, Resolution size, bool direct) {
  return fmt::format("{}x{}, {:.0f} kbit/s, {}", size.width, size.height, stats.kbit_per_s,
                     tr(direct ? "sess.direct" : "sess.via_relay"));
}

void session_toolbar(MainApp& app, SessionActions& actions, bool full_screen) {
  SharedState& st = *app.shared;
  const SessionStats stats = st.stats.get();
  const std::uint8_t mode = st.session_mode.load();
  const Theme t = current_theme();
  if (full_screen) grip(actions);
  if (ImGui::Button(std::string(tr("sess.disconnect")).c_str())) actions.disconnect = true;
  hand_when_hovered();
  separator();
  if (!full_screen) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(std::string(tr("sess.mode")).c_str());
    ImGui::SameLine();
  }
  mode_buttons(mode, actions);
  display_chooser(app, actions, full_screen);
  separator();
  resolution_chooser(app, actions);
  separator();
  audio_toggle_buttons(st, 16);
  separator();
  files_menu(actions);
  separator();
  keys_menu(actions);
  separator();
  if (icon_button(app.full_screen ? "shrink" : "expand",
                  tr(app.full_screen ? "sess.full_off" : "sess.full_on"))
          .clicked)
    actions.toggle_full_screen = true;
  if (full_screen) {
    ImGui::SameLine();
    if (toolbar_button("pin", 15, app.bar_pinned, tr("sess.pin"))) actions.toggle_pin = true;
  }
  separator();
  const Resolution size = st.remote_size.get();
  const bool direct = st.direct_path.load();
  const bool grabbed = input_grabbed.load();
  const std::string_view status = tr(grabbed ? "sess.grabbed" : "sess.not_grabbed");
  const std::string_view escape = tr("sess.escape");
  // The row ends at the window's edge: game mode's status keeps its room,
  // the figures and the hint before it are cut to what is left (whole in
  // their tooltips). The full-screen bar is as wide as its content.
  const float gap = 2 * ImGui::GetStyle().ItemSpacing.x + 1;
  const float right = full_screen ? FLT_MAX : ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  float status_w = 0, escape_w = 0;
  if (mode == 1) {
    FontScope font(FontFamily::Proportional, current_text_sizes().body);
    status_w = gap + ImGui::CalcTextSize(status.data(), status.data() + status.size()).x;
  }
  if (!full_screen) {
    FontScope font(FontFamily::Proportional, 11);
    escape_w = gap + ImGui::CalcTextSize(escape.data(), escape.data() + escape.size()).x;
  }
  const std::string figures = figures_text(stats, size, direct, full_screen);
  const float room = right - ImGui::GetCursorScreenPos().x - status_w;
  const float figures_w = ImGui::CalcTextSize(figures.c_str()).x;
  const std::string figures_shown =
      elided(figures, std::max(std::min(figures_w, room * 0.6f), room - escape_w));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(figures_shown.c_str());
  tooltip(figures_shown == figures ? figures_tooltip(stats, size, direct)
                                   : figures + "\n" + figures_tooltip(stats, size, direct));
  if (!full_screen) {
    separator();
    // Centred on the row's text line, which is set for a larger font.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetStyle().FramePadding.y + 2);
    std::string escape_shown;
    {
      FontScope font(FontFamily::Proportional, 11);
      escape_shown = elided(escape, std::max(0.0f, right - ImGui::GetCursorScreenPos().x - status_w));
    }
    text_at(escape_shown, 11, t.muted);
    tooltip(escape_shown == escape ? std::string(tr("sess.escape_tip"))
                                   : std::string(escape) + "\n" + std::string(tr("sess.escape_tip")));
  }
  if (mode == 1) {
    separator();
    ImGui::AlignTextToFramePadding();
    text_at(status, current_text_sizes().body, grabbed ? t.green : yellow_on(t, kNotGrabbed));
  }
}

void set_session_mode(MainApp& app, std::uint8_t mode) {
  SharedState& st = *app.shared;
  st.session_mode.store(mode);
  send_session_command(st, msg::SetMode{mode});
  if (mode == 1) {
    input_grabbed.exchange(true);
    app.notice = std::string(tr("sess.game_notice"));
    return;
  }
  if (input_grabbed.exchange(false)) {
    if (auto global = shared_state_global()) send_session_command(*global, msg::SpecialKey{kSpecialRelease});
  }
  app.notice = std::string(tr("sess.support_notice"));
}

}  // namespace ze
