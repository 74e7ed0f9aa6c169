// The devices page: folders on the left, the grouped list in the middle,
// the selected device's details (and its edit card) on the right; and the
// add-device window. Clicks are only recorded while drawing and carried out
// after the page.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "core/config.h"
#include "core/texts.h"
#include "ui/devices.h"
#include "ui/fonts.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/sessions.h"
#include "ui/widgets.h"

namespace ze {
namespace {

constexpr float kFolderWidth = 148;
constexpr float kDetailsWidth = 276;
constexpr float kDetailsReserve = 288;

// "{}  {}": a name and a count.
std::string fmt_two(std::string_view name, std::size_t count) {
  return std::string(name) + "  " + std::to_string(count);
}

std::uint64_t unix_now() {
  return system_wall_clock().unix_seconds();
}

// Everything a frame of the page works on.
struct PageInput {
  std::vector<Partner> listed;
  DeviceFilter filter;
  PresenceLookup presence;
  DeviceRequests requests;
};

void rule(float width, const Theme& t) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + width, p.y), im(t.border));
  ImGui::Dummy(ImVec2(width, 1));
}

// Text of a size and colour at a screen position, outside the layout.
void text_on(ImDrawList* dl, ImVec2 pos, std::string_view text, float size, Colour colour) {
  FontScope font(FontFamily::Proportional, size);
  draw_text(dl, pos, im(colour), text);
}

ImVec2 text_size(std::string_view text, float size) {
  FontScope font(FontFamily::Proportional, size);
  return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

// ---- folder column ----------------------------------------------------------

void folder_column(MainApp& app, const PageInput& in, const Theme& t) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(kFolderWidth, 0));
  caption_label(tr("dev.folder"));
  for (const FolderRow& row : folder_rows(app.partners, in.listed, tr("dev.folder_all"))) {
    const bool selected = row.value == app.folder_filter;
    const std::string label = fmt_two(row.name, row.count);
    const ImVec2 ts = text_size(label, scaled(12));
    const ImVec2 size(std::max(140.0f, 14 + 8 + ts.x + 16), std::max(28.0f, ts.y + 8));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(row.value.c_str());
    const bool clicked = ImGui::InvisibleButton("##folder", size);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + size.x, p.y + size.y);
    if (selected)
      dl->AddRectFilled(p, q, im(at(t.accent, 0.14f)), 8);
    else if (hovered)
      dl->AddRectFilled(p, q, im(at(t.accent, t.dark ? 0.2f : 0.12f)), 8);
    const Colour tone = selected ? t.accent : t.muted;
    draw_icon(dl, icon_image(row.value.empty() ? "devices" : "files", tone, 14),
              ImVec2(p.x + 8, p.y + (size.y - 14) / 2));
    text_on(dl, ImVec2(p.x + 30, p.y + (size.y - ts.y) / 2), label, scaled(12), selected ? t.text : t.muted);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked) app.folder_filter = row.value;
    ImGui::Dummy(ImVec2(0, 2));
  }
  ImGui::EndGroup();
}

// ---- list column ------------------------------------------------------------------

// The right part of a row and the column titles share these widths.
constexpr float kMenuButton = 28;

void device_menu_items(const Partner& p, DeviceRequests& r) {
  auto item = [&](std::string_view key, std::optional<std::string>& request) {
    const std::string text(tr(key));
    if (ImGui::MenuItem(text.c_str())) request = p.id;
  };
  item("dev.connect", r.connect);
  item("dev.ask_connect", r.ask);
  item("dev.edit", r.edit);
  item(p.favorite ? "dev.fav_del" : "dev.fav_add", r.favorite);
  item("dev.remove", r.remove);
}

// ID, badge and menu button, laid out from the right edge.
void device_row_menu(const Partner& p, bool online, float right, float row_y, float row_h, DeviceRequests& r,
                     const Theme& t) {
  const std::string pill(tr(online ? "st.online" : "st.offline"));
  const float pill_w = status_pill_width(pill);
  const std::string id = format_id(p.id);
  const ImVec2 id_size = text_size(id, scaled(12));
  float x = right - kMenuButton;
  ImGui::SetCursorScreenPos(ImVec2(x, row_y + (row_h - 24) / 2));
  const ImVec2 mp = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("##menu", ImVec2(kMenuButton, 24))) ImGui::OpenPopup("##devmenu");
  if (ImGui::IsItemHovered()) {
    ImGui::GetWindowDrawList()->AddRectFilled(mp, ImVec2(mp.x + kMenuButton, mp.y + 24),
                                              im(at(t.accent, t.dark ? 0.2f : 0.12f)), 7);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  draw_icon(ImGui::GetWindowDrawList(), icon_image("dots", t.muted, 13),
            ImVec2(mp.x + (kMenuButton - 13) / 2, mp.y + (24 - 13) / 2));
  if (ImGui::BeginPopup("##devmenu")) {
    device_menu_items(p, r);
    ImGui::EndPopup();
  }
  x -= 4 + pill_w;
  ImGui::SetCursorScreenPos(ImVec2(x, row_y + (row_h - status_pill_height()) / 2));
  status_pill(online, pill);
  x -= 10 + id_size.x;
  text_on(ImGui::GetWindowDrawList(), ImVec2(x, row_y + (row_h - id_size.y) / 2), id, scaled(12),
          online ? t.muted : at(t.muted, 0.7f));
}

void device_row(MainApp& app, const Partner& p, bool online, float width, PageInput& in, const Theme& t) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float row_h = 26;
  ImGui::Dummy(ImVec2(width, row_h));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string name = device_display_name(p, in.presence);
  float x = origin.x;
  draw_icon(dl, icon_image(device_kind_icon(name), online ? t.green : at(t.muted, 0.55f), 15),
            ImVec2(x, origin.y + (row_h - 15) / 2));
  x += 15 + 8;
  // Room left for the name: the right part takes about 230 points.
  const float name_room = std::max(40.0f, width - (x - origin.x) - 250);
  const ImVec2 ns = text_size(name, scaled(12.5f));
  const float name_w = std::min(ns.x, name_room);
  ImGui::SetCursorScreenPos(ImVec2(x, origin.y + (row_h - ns.y) / 2));
  ImGui::InvisibleButton("##name", ImVec2(std::max(name_w, 1.0f), ns.y));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.selected_device = p.id;
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
    in.requests.connect = p.id;
  {
    FontScope font(FontFamily::Proportional, scaled(12.5f));
    const ImVec2 a(x, origin.y + (row_h - ns.y) / 2);
    dl->PushClipRect(a, ImVec2(a.x + name_w, a.y + ns.y), true);
    draw_text(dl, a, im(online ? t.text : at(t.muted, 0.75f)), name);
    dl->PopClipRect();
  }
  x += name_w + 6;
  if (p.favorite) {
    draw_icon(dl, icon_image("star", t.accent, 11), ImVec2(x, origin.y + (row_h - 11) / 2));
    x += 11 + 6;
  }
  if (is_own_id(*app.shared, p.id)) {
    const std::string me(tr("dev.me"));
    const ImVec2 ms = text_size(me, scaled(10.5f));
    text_on(dl, ImVec2(x, origin.y + (row_h - ms.y) / 2), me, scaled(10.5f), t.accent);
  }
  device_row_menu(p, online, origin.x + width, origin.y, row_h, in.requests, t);
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 0));
}

void device_column_header(float width, const Theme& t) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float size = scaled(10);
  const std::string name(tr("dev.name")), status(tr("dev.status")), id(tr("dev.id"));
  const float h = text_size(name, size).y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  text_on(dl, ImVec2(p.x + 12, p.y), name, size, t.muted);
  float x = p.x + width - 28 - text_size(status, size).x;
  text_on(dl, ImVec2(x, p.y), status, size, t.muted);
  x -= 28 + text_size(id, size).x;
  text_on(dl, ImVec2(x, p.y), id, size, t.muted);
  ImGui::Dummy(ImVec2(width, h));
}

void device_list_empty_note(bool any, float width, const Theme& t) {
  ImGui::Dummy(ImVec2(0, 8));
  const std::string text(tr(any ? "dev.nohit" : "dev.empty"));
  const ImVec2 ts = text_size(text, scaled(12));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_icon(dl, icon_image("devices", t.muted, 24), ImVec2(p.x + (width - 24) / 2, p.y));
  text_on(dl, ImVec2(p.x + std::max(0.0f, (width - ts.x) / 2), p.y + 30), text, scaled(12), t.muted);
  ImGui::Dummy(ImVec2(width, 30 + ts.y));
  ImGui::Dummy(ImVec2(0, 8));
}

void device_groups(MainApp& app, PageInput& in, float width, const Theme& t) {
  ImGui::Dummy(ImVec2(0, 2));
  device_column_header(width, t);
  ImGui::Dummy(ImVec2(0, 3));
  rule(width, t);
  ImGui::Dummy(ImVec2(0, 4));
  const auto groups = build_device_groups(in.listed, in.filter, in.presence);
  for (const DeviceGroup& g : groups) {
    const std::string title(tr(g.title_key));
    ImGui::PushID(title.c_str());
    bool& open = *ImGui::GetStateStorage()->GetBoolRef(ImGui::GetID("##fold"), true);
    const bool was_open = open;
    const std::string label = fmt_two(title, g.entries.size());
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 ts = text_size(label, scaled(12));
    const ImVec2 size(width, std::max(24.0f, ts.y + 8));
    if (ImGui::InvisibleButton("##head", size)) open = !open;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), im(t.card));
    draw_icon(dl, icon_image(was_open ? "chevron-down" : "chevron-right", t.muted, 12),
              ImVec2(p.x + 10, p.y + (size.y - 12) / 2));
    {
      FontScope font(FontFamily::Head, scaled(12));
      draw_text(dl, ImVec2(p.x + 28, p.y + (size.y - ts.y) / 2), im(t.text), label);
    }
    if (was_open) {
      for (const Partner& e : g.entries) {
        ImGui::PushID(e.id.c_str());
        const auto presence = in.presence(e.id);
        const ImVec2 a = ImGui::GetCursorScreenPos();
        if (app.selected_device == e.id) dl->AddRectFilled(a, ImVec2(a.x + width, a.y + 26 + 6), im(t.hover));
        ImGui::SetCursorScreenPos(ImVec2(a.x + 10, a.y + 3));
        device_row(app, e, presence && presence->online, width - 20, in, t);
        ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + 26 + 6));
        ImGui::Dummy(ImVec2(0, 0));
        ImGui::PopID();
      }
    }
    ImGui::PopID();
  }
  if (groups.empty()) device_list_empty_note(!in.listed.empty(), width, t);
}

void device_list_column(MainApp& app, PageInput& in, float width, const Theme& t) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 0));
  // Header: the count on the left, refresh and add on the right.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  text_at(tr_fmt("dev.count", std::to_string(in.listed.size())), scaled(12), t.muted);
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - 28 - 4 - 28, top.y - 4));
  if (icon_button("refresh", tr("dev.refresh_tip")).clicked) watch_listed(app, in.listed);
  ImGui::SameLine(0, 4);
  if (icon_button("plus", tr("dev.add_tip")).clicked)
    app.add_device = AddDeviceState{digits_only(app.search_text), {}, {}, {}, {}};
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(ImGui::GetItemRectMax().y, top.y + 16) + 4));
  {
    Card frame(t, width, 0, 5, 10);
    device_groups(app, in, width, t);
  }
  ImGui::Dummy(ImVec2(0, 6));
  status_dot(true);
  ImGui::SameLine(0, 8);
  text_at(tr("dev.secure"), scaled(11), t.muted);
  ImGui::EndGroup();
}

// ---- details column ---------------------------------------------------------------

void device_details(const Partner& p, std::string_view shown, bool online, std::string_view id, float width,
                    DeviceRequests& r, const Theme& t) {
  const ImVec2 top = ImGui::GetCursorScreenPos();
  show_icon(icon_image(device_kind_icon(shown), online ? t.green : at(t.muted, 0.55f), 18));
  ImGui::SameLine(0, 8);
  ImGui::PushTextWrapPos(top.x + width - 32);
  text_at(shown, scaled(15), t.text);
  ImGui::PopTextWrapPos();
  const float below = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(top.x + width - 28, top.y - 2));
  if (icon_button("dots", tr("dev.edit")).clicked) r.edit = std::string(id);
  ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(below, ImGui::GetItemRectMax().y)));
  ImGui::Dummy(ImVec2(0, 2));
  status_pill(online, tr(online ? "st.online" : "st.offline"));
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
  text_at(format_id(id), scaled(12), t.muted);
  ImGui::Dummy(ImVec2(0, 8));
  if (primary_button(tr("dev.connect"), true).clicked) r.connect = std::string(id);
  ImGui::Dummy(ImVec2(0, 4));
  if (padded_button(tr("dev.ask_connect"), 220, 28).clicked) r.ask = std::string(id);
  if (ImGui::IsItemHovered()) {
    const std::string tip(tr("start.ask_tip"));
    ImGui::SetTooltip("%s", tip.c_str());
  }
  ImGui::Dummy(ImVec2(0, 8));
  rule(width, t);
  ImGui::Dummy(ImVec2(0, 5));
  info_row(tr("start.password"), tr(p.secret ? "dev.pw_stored" : "dev.pw_none"), width);
  info_row(tr("dev.folder"), p.group.empty() ? std::string_view("-") : std::string_view(p.group), width);
  info_row(tr("dev.stats"), std::to_string(p.count), width);
  info_row(tr("dev.last"), last_connection_text(p.last, unix_now()), width);
  if (!p.note.empty()) {
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    text_at(p.note, scaled(11.5f), t.muted);
    ImGui::PopTextWrapPos();
  }
}

bool multiline_field(const char* id, std::string& value, float width, float rows) {
  char buffer[1024];
  const std::size_t n = std::min(value.size(), sizeof buffer - 1);
  std::copy_n(value.data(), n, buffer);
  buffer[n] = 0;
  const float h = ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2;
  const bool changed = ImGui::InputTextMultiline(id, buffer, sizeof buffer, ImVec2(width, h));
  if (changed) value = buffer;
  return changed;
}

struct EditResult {
  bool save = false, cancel = false;
};

EditResult edit_device_dialog(MainApp& app, EditDeviceState& s, float width, const Theme& t) {
  EditResult out;
  const float field = std::min(230.0f, width);
  caption_label(tr("dev.newname"));
  text_field("##ename", s.name, "", field);
  ImGui::Dummy(ImVec2(0, 5));
  caption_label(tr("dev.pw_set"));
  text_field("##epw", s.password, tr("start.pw_hint"), field, true);
  ImGui::Dummy(ImVec2(0, 5));
  caption_label(tr("dev.folder"));
  text_field("##efolder", s.folder, tr("dev.folder_new"), 140);
  const auto folders = partner_folders(app.partners.entries);
  if (!folders.empty()) {
    ImGui::SameLine(0, 6);
    ImGui::SetNextItemWidth(60);
    if (ImGui::BeginCombo("##efolders", "\u2026")) {
      for (const auto& f : folders)
        if (ImGui::Selectable(f.c_str())) s.folder = f;
      ImGui::EndCombo();
    }
  }
  ImGui::Dummy(ImVec2(0, 5));
  caption_label(tr("dev.note"));
  multiline_field("##enote", s.note, field, 2);
  ImGui::Dummy(ImVec2(0, 6));
  // Save takes the card's width; cancel and the password removal go below.
  out.save = primary_button(tr("dev.save"), true).clicked;
  ImGui::Dummy(ImVec2(0, 4));
  const ImVec2 row = ImGui::GetCursorScreenPos();
  out.cancel = secondary_button(tr("dev.cancel")).clicked;
  ImGui::SetCursorScreenPos(ImVec2(row.x + width - 28, row.y));
  if (icon_button("mic-off", tr("dev.pw_clear")).clicked) forget_device_password(app, s.id);
  (void)t;
  return out;
}

void device_details_column(MainApp& app, PageInput& in, const Theme& t) {
  const std::string id = *app.selected_device;
  const Partner p = find_partner(app.partners.entries, id).value_or(Partner{});
  const auto presence = in.presence(id);
  const bool online = presence && presence->online;
  ImGui::BeginGroup();
  {
    Card card(t, kDetailsWidth);
    device_details(p, device_display_name(p, in.presence), online, id, card.inner(), in.requests, t);
  }
  EditResult edit;
  if (app.edit_device && app.edit_device->id == id) {
    ImGui::Dummy(ImVec2(0, 8));
    caption_label(tr("dev.edit"));
    Card card(t, kDetailsWidth);
    edit = edit_device_dialog(app, *app.edit_device, card.inner(), t);
  }
  ImGui::EndGroup();
  if (edit.save) {
    save_device_edit(app);
  } else if (edit.cancel) {
    app.edit_device.reset();
  }
}

// While partners.json cannot be read, the page says so; starting over keeps
// the old file aside and writes the book shown.
void unreadable_book_notice(MainApp& app, const Theme& t, float width) {
  if (!app.device_sync.book_unreadable) return;
  {
    Card card(t, width);
    wrapped_text(tr_fmt("dev.book_unreadable", *app.device_sync.book_unreadable), scaled(12), t.violet,
                 width - 24);
    ImGui::Dummy(ImVec2(0, 4));
    if (secondary_button(tr("dev.book_restart")).clicked) {
      if (auto aside = set_unreadable_partners_aside(app.partners)) {
        app.device_sync.book_unreadable.reset();
        app.device_sync.book_checked.reset();
      } else {
        app.device_sync.book_unreadable = aside.error();
      }
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
}

}  // namespace

void devices_page(MainApp& app, const Theme& t, float width) {
  unreadable_book_notice(app, t, width);
  PageInput in;
  in.listed = listed_partners(app.partners.entries);
  watch_listed(app, in.listed);
  in.filter = device_filter(app.search_text, app.folder_filter);
  in.presence = [&app](std::string_view id) { return presence_of(app, id); };
  // Too narrow for three columns, the details go below the list.
  constexpr float kListMin = 320;
  const float beside_list = width - kFolderWidth - 10 - kDetailsReserve - 12;
  const bool beside = !app.selected_device || beside_list >= kListMin;
  const float list_width =
      std::max(kListMin, beside && app.selected_device ? beside_list : width - kFolderWidth - 10);

  const ImVec2 top = ImGui::GetCursorScreenPos();
  folder_column(app, in, t);
  ImGui::SetCursorScreenPos(ImVec2(top.x + kFolderWidth + 10, top.y));
  device_list_column(app, in, list_width, t);
  const float list_bottom = ImGui::GetItemRectMax().y;
  if (app.selected_device) {
    ImGui::SetCursorScreenPos(beside ? ImVec2(top.x + kFolderWidth + 10 + list_width + 12, top.y)
                                     : ImVec2(top.x + kFolderWidth + 10, list_bottom + 12));
    device_details_column(app, in, t);
  }
  carry_out_device_requests(app, in.requests);
}

void add_device_window(MainApp& app) {
  if (!app.add_device) return;
  const Theme t = current_theme();
  bool open = true;
  if (!begin_centred_dialog((std::string(tr("dev.add_title")) + "###adddevice").c_str(), &open, 40)) {
    ImGui::End();
    return;
  }
  AddDeviceState& s = *app.add_device;
  const float width = 320;
  ImGui::Dummy(ImVec2(width, 2));
  caption_label(tr("dev.add_id"));
  if (ImGui::IsWindowAppearing() || (s.id.empty() && !ImGui::IsAnyItemActive()))
    ImGui::SetKeyboardFocusHere();
  text_field("##addid", s.id, tr("dev.add_id_hint"), width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("dev.add_name"));
  text_field("##addname", s.name, tr("dev.add_name_hint"), width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("dev.folder"));
  text_field("##addfolder", s.folder, tr("dev.folder_new"), width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("dev.add_pw"));
  text_field("##addpw", s.password, tr("dev.add_pw_hint"), width, true);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text_at(s.error, scaled(11.5f), t.violet);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 12));
  bool confirm = primary_button(tr("dev.add_ok"), true).clicked;
  ImGui::SameLine(0, 8);
  const bool cancel = secondary_button(tr("dev.cancel")).clicked;
  ImGui::End();

  confirm = confirm || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  if (cancel || !open || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    app.add_device.reset();
  } else if (confirm) {
    confirm_add_device(app);
  }
}

}  // namespace ze
