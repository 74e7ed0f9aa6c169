#include "ui/request.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

#include "channel/handshake.h"
#include "core/config.h"
#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/widgets.h"

namespace ze {

namespace {

// Marks that turn the reading direction of what follows: a name could
// otherwise make the line around it read differently.
bool is_direction_mark(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 1 < s.size() && b(0) == 0xD8 && b(1) == 0x9C) {  // U+061C
    length = 2;
    return true;
  }
  if (i + 2 >= s.size() || b(0) != 0xE2) return false;
  length = 3;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);
  if (b(1) == 0x81) return b(2) >= 0xA6 && b(2) <= 0xA9;
  return false;
}

void code_row(const std::string& code, const Theme& t) {
  caption_label(tr("req.code"));
  ImGui::SameLine(0, 10);
  text_at(code, 22, t.accent, true);
}

}  // namespace

int request_seconds_left(SteadyTime asked_at, SteadyTime now, std::chrono::seconds limit) {
  if (asked_at > now) return static_cast<int>(limit.count());
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - asked_at);
  return elapsed >= limit ? 0 : static_cast<int>((limit - elapsed).count());
}

bool request_answerable(SteadyTime shown_at, SteadyTime now) {
  return now >= shown_at && now - shown_at >= kRequestAnswerDelay;
}

std::string shown_viewer_name(std::string_view name) {
  const std::string clean =
      clean_viewer_name(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  std::string out;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t length = 1;
    if (is_direction_mark(clean, i, length)) {
      i += length;
      continue;
    }
    out.push_back(clean[i++]);
  }
  return out.empty() ? std::string("Unbekanntes Geraet") : out;
}

void raise_for_request(MainApp& app, platform::Window& window) {
  const auto pending = app.shared->pending_request.get();
  if (!pending) {
    if (std::exchange(app.above_for_request, false)) window.set_always_on_top(false);
    return;
  }
  if (pending->serial == app.raised_request) return;
  app.raised_request = pending->serial;
  // Whatever else is in front, the person at this computer must see the
  // request within its 30 s: the window comes up, stays above the others
  // while the request waits, and is marked urgent.
  window.show();
  window.set_always_on_top(true);
  app.above_for_request = true;
  window.focus();
  window.request_attention();
  app.repaint_now = true;
}

void connection_request_dialog(MainApp& app) {
  const auto pending = app.shared->pending_request.get();
  if (!pending) return;
  const std::string name = shown_viewer_name(pending->viewer_name);
  if (pending->serial != app.shown_request) {
    app.shown_request = pending->serial;
    app.request_shown_at = app.clock->now();
    capture_log(fmt::format("Verbindungsanfrage angezeigt: {} mit Code {}", name, pending->code));
  }
  const int left = request_seconds_left(pending->arrived, app.clock->now(), request_wait_limit());
  const Theme t = current_theme();

  begin_centred_dialog(std::string(tr("req.title")).c_str(), nullptr);

  // The content is 340 points wide.
  const float width = 340;
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_at(tr_fmt("req.wants", name), 16, t.text);
  ImGui::Dummy(ImVec2(0, 6));
  code_row(pending->code, t);
  text_at(tr("req.code_hint"), 11.5f, t.muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 6));
  // An answer names the request it was given for: one that arrived since
  // this frame was drawn is not answered by this click.
  const float row_y = ImGui::GetCursorPosY();
  const bool answerable = request_answerable(app.request_shown_at, app.clock->now());
  if (primary_button(tr("req.allow"), answerable).clicked)
    answer_connection_request(*app.shared, pending->serial, 1);
  ImGui::SameLine(0, 8);
  if (padded_button(tr("req.refuse"), 110, 34).clicked)
    answer_connection_request(*app.shared, pending->serial, 2);
  const float row_h = ImGui::GetItemRectSize().y;
  ImGui::SameLine(0, 0);
  const std::string countdown = tr_fmt("req.left", std::to_string(left));
  {
    FontScope font(FontFamily::Proportional, 11.5f);
    const ImVec2 text = ImGui::CalcTextSize(countdown.c_str());
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPos(
        ImVec2(std::max(ImGui::GetCursorPosX() + 8, right - text.x), row_y + (row_h - text.y) / 2));
  }
  text_at(countdown, 11.5f, t.muted);
  ImGui::End();
}

}  // namespace ze
