// The main window's frame: the rail on the left, the bar along the top and
// the page in the middle.
#include <imgui.h>

#include <algorithm>

#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/logo.h"
#include "ui/mainapp.h"
#include "ui/screenshot.h"
#include "ui/widgets.h"
#include "ui/winstart.h"

namespace ze {
namespace {

constexpr float kRailWidth = 56;
constexpr float kBarHeight = 48;

struct RailEntry {
  std::string_view icon;
  std::string_view key;
  Page page;
};
constexpr RailEntry kRail[] = {
    {"home", "nav.start", Page::Start},
    {"devices", "nav.devices", Page::Devices},
    {"meet", "nav.meet", Page::Meet},
    {"friends", "nav.friends", Page::Friends},
    {"settings", "nav.settings", Page::Settings},
};

ImVec4 v4(Colour c) {
  return ImGui::ColorConvertU32ToFloat4(im(c));
}

// Nine or ten digits in groups of three from the left ("497 628 420").
std::string grouped_id(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0 && i % 3 == 0) out.push_back(' ');
    out.push_back(id[i]);
  }
  return out;
}

std::string_view page_title_key(Page page) {
  switch (page) {
    case Page::Meet:
      return "nav.meet";
    case Page::Start:
      return "nav.start";
    case Page::Devices:
      return "nav.devices";
    case Page::Friends:
      return "nav.friends";
    default:
      return "nav.settings";
  }
}

void centred_x(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
}

void nav_bar(MainApp& app, const Theme& t) {
  if (!app.logo) {
    if (auto tex = platform::Texture::upload(logo_image(68), true)) app.logo = std::move(*tex);
  }
  ImGui::Dummy(ImVec2(0, 4));
  centred_x(34);
  if (app.logo) ImGui::Image(app.logo->id(), ImVec2(34, 34));
  ImGui::Dummy(ImVec2(0, 10));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const auto& e : kRail) {
    centred_x(38);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(e.key.data());
    const bool clicked = ImGui::InvisibleButton("##nav", ImVec2(38, 34));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool current = app.page == e.page;
    const ImVec2 q(p.x + 38, p.y + 34);
    if (current) {
      dl->AddRectFilled(p, q, im(at(t.accent, t.dark ? 0.2f : 0.14f)), 9);
      const float cy = p.y + 17;
      dl->AddRectFilled(ImVec2(p.x - 7, cy - 9), ImVec2(p.x - 4, cy + 9), im(t.accent), 2);
    } else if (hovered) {
      dl->AddRectFilled(p, q, im(t.card), 9);
    }
    const Colour tint = current ? t.accent : hovered ? t.text : t.muted;
    draw_icon(dl, icon_image(e.icon, tint, 19), ImVec2(p.x + (38 - 19) / 2.0f, p.y + (34 - 19) / 2.0f));
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      const std::string tip(tr(e.key));
      ImGui::SetTooltip("%s", tip.c_str());
    }
    if (clicked) app.page = e.page;
    ImGui::Dummy(ImVec2(0, 4));
  }
}

void status_pill(bool online, std::string_view text, const Theme& t) {
  FontScope font(FontFamily::Proportional, 12 * current_text_sizes().scale);
  const std::string label(text);
  const ImVec2 ts = ImGui::CalcTextSize(label.c_str());
  const ImVec2 size(ts.x + 34, 24);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Colour tone = online ? t.green : t.muted;
  dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), im(at(tone, 0.16f)), 12);
  dl->AddCircleFilled(ImVec2(p.x + 12, p.y + 12), 4, im(tone), 16);
  dl->AddText(ImVec2(p.x + 22, p.y + (24 - ts.y) / 2), im(online ? t.text : t.muted), label.c_str());
}

void top_bar(MainApp& app, const Theme& t) {
  const float row_y = (kBarHeight - 24) / 2;
  ImGui::SetCursorPos(ImVec2(16, row_y + 2));
  text_at(tr(page_title_key(app.page)), 16 * current_text_sizes().scale, t.text, true);
  ImGui::SameLine(0, 12);
  ImGui::SetCursorPosY(row_y + 5);
  show_icon(icon_image("search", t.muted, 14));
  ImGui::SameLine(0, 6);
  ImGui::SetCursorPosY(row_y);
  ImGui::SetNextItemWidth(230);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  char buffer[256];
  const size_t n = std::min(app.search_text.size(), sizeof buffer - 1);
  std::copy_n(app.search_text.data(), n, buffer);
  buffer[n] = 0;
  const std::string hint(tr("hdr.search"));
  if (ImGui::InputTextWithHint("##search", hint.c_str(), buffer, sizeof buffer)) {
    app.search_text = buffer;
    if (!app.search_text.empty()) app.page = Page::Devices;
  }
  ImGui::PopStyleVar();

  // Right end: the relay state and the own ID.
  const std::string id = app.shared->device_id.get();
  const bool online = !id.empty() && app.shared->relay_state.load() == 1;
  const std::string status(tr(online ? "st.ready" : "st.connecting"));
  FontScope font(FontFamily::Proportional, 12 * current_text_sizes().scale);
  const float pill_w = ImGui::CalcTextSize(status.c_str()).x + 34;
  const std::string shown_id = grouped_id(id);
  const float id_w = id.empty() ? 0 : ImGui::CalcTextSize(shown_id.c_str()).x + 8;
  const float right = ImGui::GetWindowWidth() - 16;
  if (!id.empty()) {
    ImGui::SetCursorPos(ImVec2(right - pill_w - id_w, row_y + 4));
    ImGui::TextColored(v4(t.muted), "%s", shown_id.c_str());
  }
  ImGui::SetCursorPos(ImVec2(right - pill_w, row_y));
  status_pill(online, status, t);
}

void card_begin(const char* id, const Theme& t, float height) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(t.card));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 14));
  ImGui::BeginChild(id, ImVec2(0, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
}

void card_end() {
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

void start_page(MainApp& app, const Theme& t) {
  const std::string id = app.shared->device_id.get();
  card_begin("share", t, 150);
  section_heading(tr("start.share"));
  caption_label(tr("start.your_id"));
  text_at(id.empty() ? std::string("…") : grouped_id(id), 26 * current_text_sizes().scale, t.text, true);
  info_row(tr("start.password"), app.shared->password.get());
  card_end();
  ImGui::Dummy(ImVec2(0, 8));
  card_begin("control", t, 196);
  section_heading(tr("start.control"));
  caption_label(tr("start.partner"));
  char buffer[32];
  const size_t n = std::min(app.connect_id.size(), sizeof buffer - 1);
  std::copy_n(app.connect_id.data(), n, buffer);
  buffer[n] = 0;
  ImGui::SetNextItemWidth(260);
  if (ImGui::InputText("##partner", buffer, sizeof buffer)) app.connect_id = buffer;
  ImGui::Dummy(ImVec2(0, 4));
  check_box(app.remember_password, tr("start.remember"));
  ImGui::Dummy(ImVec2(0, 4));
  primary_button(tr("start.connect"), !app.connect_id.empty());
  card_end();
}

void simple_page(std::string_view heading, std::string_view caption, const Theme& t) {
  card_begin("page", t, 0);
  section_heading(heading);
  caption_label(caption);
  card_end();
}

void page_body(MainApp& app, const Theme& t) {
  switch (app.page) {
    case Page::Start:
      start_page(app, t);
      break;
    case Page::Devices:
      simple_page(tr("nav.devices"), tr(app.search_text.empty() ? "dev.empty" : "dev.nohit"), t);
      break;
    case Page::Meet:
      simple_page(tr("meet.join_head"), tr("meet.id"), t);
      break;
    case Page::Friends:
      simple_page(tr("nav.friends"), tr("friends.none"), t);
      break;
    case Page::Settings: {
      static constexpr std::string_view kSections[] = {"set.general", "set.access", "set.account",
                                                       "set.look"};
      card_begin("page", t, 0);
      section_heading(tr("nav.settings"));
      for (size_t i = 0; i < std::size(kSections); ++i) {
        static constexpr std::uint8_t kNumbers[] = {0, 1, 2, 5};
        if (icon_text_button(i == 3 ? "palette" : "settings", tr(kSections[i]), app.section == kNumbers[i])
                .clicked)
          app.section = kNumbers[i];
      }
      card_end();
      break;
    }
  }
}

// Two soft glows in accent and violet and a faint grid behind the contents.
void paint_glow(ImDrawList* dl, ImVec2 size, const Theme& t) {
  const float w = size.x, h = size.y, m = std::max(w, h);
  auto glow = [&](ImVec2 centre, float radius, Colour colour) {
    const ImU32 c = im(at(colour, 0.012f));
    for (int k = 14; k >= 1; --k) dl->AddCircleFilled(centre, radius * k / 14, c, 64);
  };
  glow(ImVec2(0.18f * w, 0.05f * h), 0.55f * m, t.accent);
  glow(ImVec2(0.92f * w, 0.75f * h), 0.5f * m, t.violet);
  for (float y = 0; y < h; y += 64) {
    const float c = std::clamp(1 - y / h, 0.0f, 1.0f);
    const auto g = static_cast<std::uint8_t>(10 * c);
    dl->AddLine(ImVec2(0, y), ImVec2(w, y), im(Colour{g, g, g, g}));
  }
  for (float x = 0; x < w; x += 64) dl->AddLine(ImVec2(x, 0), ImVec2(x, h), im(Colour{5, 5, 5, 5}));
}

}  // namespace

void update(MainApp& app, platform::Window& window) {
  first_frame_drawn.store(1);
  app.repaint_now = false;
  if (!style_matches_theme(ImGui::GetStyle(), current_theme())) apply_look(app.appearance);
  if (app.first_frame) {
    app.first_frame = false;
    if (app.start_hidden) {
      window.hide();
    } else {
      window.show();
    }
  }
  const Theme t = current_theme();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar(3);
  if (t.glow) paint_glow(ImGui::GetWindowDrawList(), size, t);

  ImGui::PushStyleColor(ImGuiCol_ChildBg, v4(t.sidebar));
  ImGui::BeginChild("##rail", ImVec2(kRailWidth, size.y), false, ImGuiWindowFlags_NoScrollbar);
  nav_bar(app, t);
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(kRailWidth - 0.5f, 0), ImVec2(kRailWidth - 0.5f, size.y),
                                      im(t.border));

  ImGui::SameLine(0, 0);
  ImGui::BeginGroup();
  ImGui::BeginChild("##bar", ImVec2(size.x - kRailWidth, kBarHeight), false, ImGuiWindowFlags_NoScrollbar);
  top_bar(app, t);
  ImGui::EndChild();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 16));
  ImGui::BeginChild("##page", ImVec2(size.x - kRailWidth, size.y - kBarHeight), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  page_body(app, t);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::End();
  screenshot_hook(app);
}

}  // namespace ze
