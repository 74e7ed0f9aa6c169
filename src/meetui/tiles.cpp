#include "meetui/tiles.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "meetui/meettexts.h"

namespace ze {

std::vector<MeetTile> tiles_from_people(const std::vector<ViewPerson>& people) {
  std::vector<MeetTile> tiles;
  for (const ViewPerson& p : people) {
    MeetTile t;
    t.label = p.is_self ? std::string(mt("Du")) : p.name;
    t.id = p.id;
    t.muted = p.muted;
    t.hand = p.hand;
    t.is_self = p.is_self;
    t.camera_off = p.camera_off;
    t.speaking = p.speaking && !p.muted;
    tiles.push_back(std::move(t));
  }
  return tiles;
}

std::vector<MeetTile> tiles_from_screens(const MeetingView& view) {
  std::vector<MeetTile> tiles;
  for (const ViewGuest& s : view.screens) {
    MeetTile t;
    t.label = s.name;
    t.id = s.id;
    t.is_screen = true;
    t.is_self =
        std::ranges::any_of(view.people, [&](const ViewPerson& p) { return p.id == s.id && p.is_self; });
    tiles.push_back(std::move(t));
  }
  return tiles;
}

std::optional<MeetTexture> tile_texture(const MeetTile& tile, const MeetingTextures& textures) {
  if (tile.camera_off) return std::nullopt;
  const auto& map = tile.is_screen ? textures.screens : textures.cameras;
  if (!tile.is_screen && tile.is_self) return textures.own;
  if (auto it = map.find(tile.id); it != map.end()) return it->second;
  return std::nullopt;
}

std::vector<TileRect> grid_layout(float x, float y, float w, float h, std::size_t n) {
  std::vector<TileRect> out;
  if (n == 0) return out;
  const float cap = n == 1 ? std::min(0.7f * w, 880.0f) : INFINITY;
  float best = -INFINITY;
  std::size_t columns = 1;
  for (std::size_t c = 1; c <= n; ++c) {
    const std::size_t r = (n + c - 1) / c;
    const float fc = static_cast<float>(c), fr = static_cast<float>(r);
    const float s = std::min({(w - 20 - (fc - 1) * 10) / fc, ((h - 20 - (fr - 1) * 10) / fr) * 16 / 9, cap});
    if (s > best) {
      best = s;
      columns = c;
    }
  }
  const float tw = std::max(best, 80.0f);
  const float th = tw * 9 / 16;
  const std::size_t rows = (n + columns - 1) / columns;
  const float block = static_cast<float>(rows) * th + static_cast<float>(rows - 1) * 10;
  float ty = y + (h - block) / 2;
  std::size_t left = n;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t in_row = std::min(columns, left);
    const float row_w = static_cast<float>(in_row) * tw + static_cast<float>(in_row - 1) * 10;
    float tx = x + (w - row_w) / 2;
    for (std::size_t i = 0; i < in_row; ++i) {
      out.push_back(TileRect{tx, ty, tw, th});
      tx += tw + 10;
    }
    left -= in_row;
    ty += th + 10;
  }
  return out;
}

bool fits_instead_of_fill(int tex_w, int tex_h, float tile_w, float tile_h) {
  const float a = std::max(static_cast<float>(tex_w) / static_cast<float>(std::max(tex_h, 1)), 0.05f);
  const float b = std::max(tile_w / std::max(tile_h, 1.0f), 0.05f);
  return std::abs(a - b) / std::max(a, b) > 0.2f;
}

Response draw_tile(const TileRect& rect, const MeetTile& tile, const std::optional<MeetTexture>& texture,
                   const MeetPalette& pal, const std::optional<FracRect>& crop) {
  const Theme& t = pal.theme;
  const ImVec2 p0(rect.x, rect.y), p1(rect.x + rect.w, rect.y + rect.h);
  Response r;
  if (rect.w >= 1 && rect.h >= 1) {
    ImGui::SetCursorScreenPos(p0);
    const std::string id = fmt::format("##tile_{}_{}", tile.id, tile.is_screen ? "s" : "c");
    r.clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(rect.w, rect.h));
    r.hovered = ImGui::IsItemHovered();
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(p0, p1, im(pal.backdrop), 14);
  if (!texture || !texture->id) {
    const float r0 = std::min(rect.w, rect.h) / 2;
    const ImVec2 c(rect.x + rect.w / 2, rect.y + rect.h / 2);
    const Colour glow = times(t.panel, 0.16f);
    // The glow's outer discs reach past the tile; they stay inside it.
    list->PushClipRect(p0, p1, true);
    for (int k = 6; k >= 1; --k) list->AddCircleFilled(c, 1.4f * r0 * k / 6, im(glow), 48);
    list->PopClipRect();
    const float rr = std::clamp(0.3f * rect.h, 16.0f, 34.0f);
    list->AddCircleFilled(c, rr, im(t.card), 40);
    list->AddCircle(c, rr, im(t.border), 40, 1);
    const std::string ini = initials(tile.label);
    const float fs = std::clamp(0.72f * rr, 11.0f, 24.0f);
    const ImVec2 ts = meet_text_size(ini, fs);
    draw_text(list, ImVec2(c.x - ts.x / 2, c.y - ts.y / 2), ini, fs, t.text);
    if (rect.h > 120 && tile.camera_off) {
      const std::string_view off = mt("Kamera aus");
      const ImVec2 os = meet_text_size(off, 12.5f);
      draw_text(list, ImVec2(c.x - os.x / 2, c.y + rr + 16 - os.y / 2), off, 12.5f, t.muted);
    }
  } else {
    const bool fit = tile.is_screen || fits_instead_of_fill(texture->width, texture->height, rect.w, rect.h);
    list->PushClipRect(p0, p1, true);
    draw_video(list, rect.x, rect.y, rect.w, rect.h, *texture, tile.is_self && !tile.is_screen, fit, crop);
    list->PopClipRect();
  }
  // Name pill in the bottom-left corner.
  const std::string label = tile.is_screen ? mt_fmt("{} · Bildschirm", tile.label) : tile.label;
  const int marks = (tile.muted ? 1 : 0) + (tile.hand ? 1 : 0);
  const ImVec2 ts = meet_text_size(label, 12);
  const float pw = std::min(ts.x + 18 + 19.0f * marks, rect.w - 16);
  if (pw > 10 && rect.h >= 40) {
    const ImVec2 a(rect.x + 8, p1.y - 8 - 24), b(a.x + pw, p1.y - 8);
    const Colour fill = t.dark ? Colour{0, 0, 0, 180} : Colour{210, 210, 210, 210};
    list->AddRectFilled(a, b, im(fill), 9);
    list->AddRect(a, b, im(t.border), 9, 0, 1);
    list->PushClipRect(a, b, true);
    const float cy = (a.y + b.y) / 2;
    draw_text(list, ImVec2(a.x + 9, cy - ts.y / 2), label, 12, t.text);
    float mx = a.x + 9 + ts.x + 5;
    if (tile.muted) {
      draw_icon(list, icon_image("mic-off", pal.red, 13), ImVec2(mx, cy - 6.5f));
      mx += 19;
    }
    if (tile.hand) draw_icon(list, icon_image("hand", pal.warn, 13), ImVec2(mx, cy - 6.5f));
    list->PopClipRect();
  }
  if (tile.speaking)
    list->AddRect(p0, p1, im(t.green), 14, 0, 2);
  else if (tile.hand)
    list->AddRect(p0, p1, im(pal.warn), 14, 0, 2);
  else
    list->AddRect(p0, p1, im(t.border), 14, 0, 1);
  return r;
}

}  // namespace ze
