#include "meetui/sharepicker.h"

#include <fmt/format.h>
#include <imgui.h>

#include "meetui/meettexts.h"
#include "ui/fonts.h"

namespace ze {

std::string monitor_button_text(const ViewMonitor& m) {
  return fmt::format("{}  ·  {}×{}", shorten_text(m.name, 26), m.width, m.height);
}

std::string window_button_text(const ViewWindow& w) {
  if (w.app.empty()) return shorten_text(w.title, 40);
  return fmt::format("{}  ·  {}", shorten_text(w.title, 32), shorten_text(w.app, 14));
}

void share_picker(const MeetPalette& pal, const MeetingView& view, MeetingActions& actions,
                  bool& share_open) {
  const Theme& t = pal.theme;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 8));
  meet_text(mt("GANZER BILDSCHIRM"), 10.5f, t.muted);
  for (std::size_t i = 0; i < view.monitors.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    if (meet_button(pal, monitor_button_text(view.monitors[i]), i == 0)) {
      actions.push_back(action::ShareMonitor{i});
      share_open = false;
    }
    ImGui::PopID();
  }
  if (!view.windows.empty()) {
    ImGui::Dummy(ImVec2(0, 0));
    meet_text(mt("NUR EIN PROGRAMM"), 10.5f, t.muted);
    meet_text(mt("Es geht wirklich nur dieses Fenster raus – alles andere bleibt privat."), 10.5f, t.muted);
    const float rows = static_cast<float>(view.windows.size()) * (ImGui::GetFrameHeight() + 8);
    ImGui::BeginChild("##share_windows", ImVec2(0, std::min(rows, 220.0f)), false);
    for (const ViewWindow& w : view.windows) {
      ImGui::PushID(static_cast<int>(w.index));
      if (meet_button(pal, window_button_text(w), false)) {
        actions.push_back(action::ShareWindow{static_cast<std::size_t>(w.index)});
        share_open = false;
      }
      ImGui::PopID();
    }
    ImGui::EndChild();
  }
  ImGui::Dummy(ImVec2(0, 0));
  bool red = view.red_frame;
  if (meet_check("##red_frame", mt("Rot umranden, was geteilt wird"), red))
    actions.push_back(action::RedFrame{red});
  ImGui::Dummy(ImVec2(0, 4 - 8));
  if (meet_button(pal, mt("Abbrechen"), false)) share_open = false;
  ImGui::PopStyleVar();
}

}  // namespace ze
