#include "meetui/screenview.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "meetui/meettexts.h"

namespace ze {

namespace {

float snap_one(float zoom) {
  return zoom <= 1.001f ? 1.0f : zoom;
}

float label_width(std::string_view label) {
  return 6.4f * static_cast<float>(utf8_length(label)) + 14;
}

}  // namespace

float wheel_zoom(float zoom, float delta) {
  if (std::abs(delta) <= 0.5f) return zoom;
  return snap_one(std::clamp(zoom * (1 + 0.0025f * delta), 1.0f, 8.0f));
}

float wheel_zoom_notches(float zoom, float notches) {
  // The toolkit adds up the notches of one frame; the zoom rule counts 100
  // per wheel event, and two quick notches must zoom as far as two slow ones.
  const float step = notches > 0 ? 100.0f : -100.0f;
  for (; std::abs(notches) >= 1; notches -= step / 100) zoom = wheel_zoom(zoom, step);
  return wheel_zoom(zoom, notches * 100);
}

float zoom_out(float zoom) {
  return snap_one(std::max(zoom / 1.25f, 1.0f));
}

float zoom_in(float zoom) {
  return std::min(zoom * 1.25f, 8.0f);
}

FracRect visible_section(FracPoint& centre, float zoom) {
  const float half = 0.5f / std::max(zoom, 1.0f);
  centre.x = std::clamp(centre.x, half, 1 - half);
  centre.y = std::clamp(centre.y, half, 1 - half);
  return FracRect{centre.x - half, centre.y - half, 2 * half, 2 * half};
}

FracRect received_region(const MeetingView& view) {
  return view.region_on ? view.region : FracRect{0, 0, 1, 1};
}

FracRect crop_in_received(const FracRect& v, const FracRect& r) {
  const float rw = std::max(r.w, 0.0001f), rh = std::max(r.h, 0.0001f);
  const float u0 = std::clamp((v.x - r.x) / rw, 0.0f, 1.0f);
  const float u1 = std::clamp((v.x + v.w - r.x) / rw, u0 + 0.001f, 1.0f);
  const float v0 = std::clamp((v.y - r.y) / rh, 0.0f, 1.0f);
  const float v1 = std::clamp((v.y + v.h - r.y) / rh, v0 + 0.001f, 1.0f);
  return FracRect{u0, v0, u1 - u0, v1 - v0};
}

std::string_view anchor_label(std::uint8_t anchor, bool cursor_known) {
  if (anchor == 0) return mt("eigene Maus");
  if (anchor == 1) return cursor_known ? mt("Maus des Teilers") : mt("Maus des Teilers (kommt nicht an)");
  return mt("fest");
}

SharpLabel sharp_label(const MeetingView& view, bool sharp_wanted) {
  if (!view.regions_supported)
    return {mt("unscharf"), mt("Der Sender ist ein aelterer Stand und kann keinen Ausschnitt liefern - "
                               "vergroessert wird nur gerechnet.")};
  if (!sharp_wanted)
    return {mt("nur vergroessert"), mt("Klicken: den Sender bitten, diesen Ausschnitt scharf zu schicken")};
  if (view.region_on && view.region.w < 0.95f)
    return {mt("scharf"), mt("Der Sender schickt genau diesen Ausschnitt - echte Bildpunkte. Klicken zum "
                             "Abschalten.")};
  return {mt("scharf (kommt)"), mt("Angefragt - der Sender stellt gerade um")};
}

void reset_zoom(MeetingWindowState& win) {
  win.zoom = 1;
  win.zoom_anchor = 0;
  win.zoom_center = FracPoint{0.5f, 0.5f};
}

namespace {

bool zoom_bar_button(float& x, float y, std::string_view label, std::string_view tip, float width,
                     const Theme& t) {
  const ImVec2 p(x, y);
  ImGui::SetCursorScreenPos(p);
  const std::string id = fmt::format("##zoom_{}", label);
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(width, 22));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (hovered) {
    list->AddRectFilled(p, ImVec2(p.x + width, p.y + 22), im(t.card), 7);
    tooltip(tip);
  }
  const ImVec2 ts = meet_text_size(label, 12);
  draw_text(list, ImVec2(p.x + (width - ts.x) / 2, p.y + (22 - ts.y) / 2), label, 12, t.text);
  x += width;
  return clicked;
}

void zoom_bar(const TileRect& rect, const MeetingView& view, MeetingWindowState& win,
              const MeetPalette& pal) {
  const Theme& t = pal.theme;
  const std::string_view anchor = anchor_label(win.zoom_anchor, view.cursor_known);
  const bool zoomed = win.zoom > 1;
  const SharpLabel sharp = sharp_label(view, win.sharp_wanted);
  // Buttons that do not fit the narrow view are left out whole, the
  // sharpness button first, then the anchor, rather than cut in half.
  const float room = rect.w - 20 - 10;
  const float base = 26 + 50 + 26 + (zoomed ? 50 : 0);
  const bool with_anchor = base + 6 + label_width(anchor) <= room;
  const bool with_sharp =
      zoomed && with_anchor && base + 6 + label_width(anchor) + label_width(sharp.label) <= room;
  const float w =
      std::min(6.4f * static_cast<float>(utf8_length(anchor)) + 144 + (zoomed ? 172 : 0), rect.w - 20);
  const ImVec2 a(rect.x + rect.w - 10 - w, rect.y + 10), b(rect.x + rect.w - 10, rect.y + 38);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(a, b, im(t.dark ? Colour{0, 0, 0, 185} : Colour{215, 215, 215, 215}), 9);
  list->AddRect(a, b, im(t.border), 9, 0, 1);
  list->PushClipRect(a, b, true);
  float x = a.x + 5;
  const float y = a.y + 3;
  if (zoom_bar_button(x, y, mt("−"), mt("Kleiner (Mausrad geht auch)"), 26, t)) win.zoom = zoom_out(win.zoom);
  zoom_bar_button(x, y, fmt::format("{} %", std::lround(win.zoom * 100)), mt("Vergroesserung"), 50, t);
  if (zoom_bar_button(x, y, "+", mt("Groesser (Mausrad geht auch)"), 26, t)) win.zoom = zoom_in(win.zoom);
  x += 6;
  if (with_anchor && zoom_bar_button(x, y, anchor, mt("Woran haengt der Ausschnitt? Klicken zum Umschalten."),
                                     label_width(anchor), t))
    win.zoom_anchor = win.zoom_anchor == 0 ? 1 : win.zoom_anchor == 1 ? 2 : 0;
  if (zoomed) {
    if (with_sharp && zoom_bar_button(x, y, sharp.label, sharp.tip, label_width(sharp.label), t) &&
        view.regions_supported)
      win.sharp_wanted = !win.sharp_wanted;
    if (zoom_bar_button(x, y, mt("ganz"), mt("Zurueck auf das ganze Bild"), 50, t)) reset_zoom(win);
  }
  list->PopClipRect();
}

}  // namespace

void screen_view(const TileRect& rect, const MeetTile& tile, const std::optional<MeetTexture>& texture,
                 const MeetingView& view, MeetingWindowState& win, const MeetPalette& pal) {
  const FracRect received = received_region(view);
  // The bar's buttons come first so they, not the picture under them, take
  // the pointer; the bar is painted over the picture all the same.
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(list, 2);
  layers.SetCurrentChannel(list, 1);
  if (rect.w >= 260 && rect.h >= 120) zoom_bar(rect, view, win, pal);
  layers.SetCurrentChannel(list, 0);
  win.zoom_visible = visible_section(win.zoom_center, win.zoom);
  std::optional<FracRect> crop;
  if (view.region_on || win.zoom > 1) crop = crop_in_received(win.zoom_visible, received);
  const Response r = draw_tile(rect, tile, texture, pal, crop);
  layers.Merge(list);
  const bool active = ImGui::IsItemActive();
  const ImGuiIO& io = ImGui::GetIO();
  if (r.hovered && std::abs(io.MouseWheel) > 0) win.zoom = wheel_zoom_notches(win.zoom, io.MouseWheel);
  if (win.zoom > 1) {
    if (win.zoom_anchor == 0 && r.hovered) {
      const float fx = std::clamp((io.MousePos.x - rect.x) / std::max(rect.w, 1.0f), 0.0f, 1.0f);
      const float fy = std::clamp((io.MousePos.y - rect.y) / std::max(rect.h, 1.0f), 0.0f, 1.0f);
      win.zoom_center = FracPoint{received.x + fx * received.w, received.y + fy * received.h};
    } else if (win.zoom_anchor == 1 && view.cursor_known) {
      win.zoom_center =
          FracPoint{std::clamp(view.cursor.x, 0.0f, 1.0f), std::clamp(view.cursor.y, 0.0f, 1.0f)};
    }
    if (active && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0) && ImGui::IsMouseDragging(0, 2)) {
      win.zoom_anchor = 2;
      win.zoom_center.x = std::clamp(
          win.zoom_center.x - io.MouseDelta.x / std::max(rect.w, 1.0f) * win.zoom_visible.w, 0.0f, 1.0f);
      win.zoom_center.y = std::clamp(
          win.zoom_center.y - io.MouseDelta.y / std::max(rect.h, 1.0f) * win.zoom_visible.h, 0.0f, 1.0f);
    }
    if (r.hovered) ImGui::SetMouseCursor(active ? ImGuiMouseCursor_ResizeAll : ImGuiMouseCursor_Hand);
  }
  if (r.hovered && ImGui::IsMouseDoubleClicked(0)) reset_zoom(win);
  win.zoom_visible = visible_section(win.zoom_center, win.zoom);
}

}  // namespace ze
