#include "ui/icons.h"

#include <cairo.h>
#include <fmt/format.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace ze {
namespace {

#define ZE_SVG_OPEN "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" "
#define LINE(body)                                                               \
  ZE_SVG_OPEN                                                                    \
  "fill=\"none\" stroke=\"#fff\" stroke-width=\"1.8\" stroke-linecap=\"round\" " \
  "stroke-linejoin=\"round\">" body "</svg>"
#define BOLD_LINE(body)                                                        \
  ZE_SVG_OPEN                                                                  \
  "fill=\"none\" stroke=\"#fff\" stroke-width=\"2\" stroke-linecap=\"round\" " \
  "stroke-linejoin=\"round\">" body "</svg>"
#define DISCS(body) ZE_SVG_OPEN "fill=\"#fff\" stroke=\"none\">" body "</svg>"
#define P(d) "<path d=\"" d "\"/>"
#define SLASH P("M3.5 3.5l17 17")

#define SPEAKER P("M4 9.5h3.5L12 5.5v13l-4.5-4H4z")
#define MIC                                                       \
  "<rect x=\"9\" y=\"3\" width=\"6\" height=\"11\" rx=\"3\"/>" P( \
      "M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7")
#define EYE P("M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z")
#define CAM "<rect x=\"3\" y=\"6.5\" width=\"12.5\" height=\"11\" rx=\"2\"/>" P("m15.5 10.5 5-3v9l-5-3z")
#define SCREEN "<rect x=\"3\" y=\"4\" width=\"18\" height=\"13\" rx=\"2\"/>" P("M8 21h8M12 17v4")
#define PIP "<rect x=\"3\" y=\"4.5\" width=\"18\" height=\"15\" rx=\"2\"/>"

}  // namespace

const std::array<IconRow, kIconCount> ICONS = {{
    {"home", LINE(P("M3 10.5 12 3l9 7.5") P("M5.5 9.5V20h13V9.5") P("M9.5 20v-6h5v6"))},
    {"devices", LINE("<rect x=\"2.5\" y=\"4\" width=\"13\" height=\"10\" rx=\"1.5\"/>" P(
                    "M6 18h6M9 14v4") "<rect x=\"17.5\" y=\"8\" width=\"4\" height=\"11\" rx=\"1\"/>")},
    {"monitor", LINE("<rect x=\"3\" y=\"4\" width=\"18\" height=\"12\" rx=\"2\"/>" P("M8 20h8M12 16v4"))},
    {"laptop", LINE("<rect x=\"5\" y=\"5\" width=\"14\" height=\"10\" rx=\"1.5\"/>" P("M2.5 19h19"))},
    {"chat", LINE(P("M4 5h16v11H9.5L4 20z") P("M8 9.5h8M8 12.5h5"))},
    {"settings",
     LINE("<circle cx=\"12\" cy=\"12\" r=\"3\"/><circle cx=\"12\" cy=\"12\" r=\"6.5\"/>" P(
         "M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 "
         "7.4l2.1-2.1"))},
    {"palette",
     LINE(P("M12 3a9 9 0 1 0 0 18c1.4 0 2-1 2-2 0-1.5-1.5-2-1.5-3.2 0-1 .8-1.8 1.8-1.8H17a4 4 0 0 0 "
            "4-4c0-4-4-7-9-7z") "<circle cx=\"7.5\" cy=\"11\" r=\"1\"/><circle cx=\"10\" cy=\"7\" r=\"1\"/>"
                                "<circle cx=\"15\" cy=\"7.5\" r=\"1\"/>")},
    {"search", LINE("<circle cx=\"11\" cy=\"11\" r=\"6.5\"/>" P("m16 16 4.5 4.5"))},
    {"mic", LINE(MIC)},
    {"mic-off", LINE(MIC SLASH)},
    {"sound", LINE(SPEAKER P("M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11"))},
    {"sound-off", LINE(SPEAKER P("m16 9.5 5 5M21 9.5l-5 5"))},
    {"files", LINE(P("M6 3h8l5 5v13H6z") P("M14 3v5h5M9 13h7M9 17h7"))},
    {"keyboard", LINE("<rect x=\"2.5\" y=\"6\" width=\"19\" height=\"12\" rx=\"2\"/>" P(
                     "M6 10h.01M9.5 10h.01M13 10h.01M16.5 10h.01M7.5 14h9"))},
    {"gamepad", LINE(P("M7 8h10a4 4 0 0 1 4 4v2.5a2.5 2.5 0 0 1-4.5 1.5L15 14H9l-1.5 2A2.5 2.5 0 0 1 3 "
                       "14.5V12a4 4 0 0 1 4-4z") P("M8 10.5v3M6.5 12h3M15.5 11.5h.01M17.5 12.5h.01"))},
    {"trash", LINE(P("M4 7h16M9.5 7V4.5h5V7M6.5 7l1 13h9l1-13M10 11v5M14 11v5"))},
    {"friends",
     LINE("<circle cx=\"9\" cy=\"8.5\" r=\"3.2\"/>" P(
         "M3 19.5c.6-3.3 3-5 6-5s5.4 1.7 6 5") "<circle cx=\"16.5\" cy=\"9\" r=\"2.6\"/>" P("M16.5 14c2.5 0 "
                                                                                            "4.1 1.5 4.6 "
                                                                                            "4.3"))},
    {"meet", LINE("<rect x=\"3\" y=\"4\" width=\"18\" height=\"13\" rx=\"2\"/><circle cx=\"12\" cy=\"9.5\" "
                  "r=\"2.3\"/>" P("M8 15c.7-1.6 2.2-2.4 4-2.4s3.3.8 4 2.4M9 20.5h6"))},
    {"plus", LINE(P("M12 5v14M5 12h14"))},
    {"dots", DISCS("<circle cx=\"12\" cy=\"5.5\" r=\"1.6\"/><circle cx=\"12\" cy=\"12\" r=\"1.6\"/>"
                   "<circle cx=\"12\" cy=\"18.5\" r=\"1.6\"/>")},
    {"chevron-down", BOLD_LINE(P("m6 9 6 6 6-6"))},
    {"chevron-right", BOLD_LINE(P("m9 6 6 6-6 6"))},
    {"copy", LINE("<rect x=\"8.5\" y=\"8.5\" width=\"11.5\" height=\"11.5\" rx=\"2\"/>" P(
                 "M15.5 8.5v-3A1.5 1.5 0 0 0 14 4H5.5A1.5 1.5 0 0 0 4 5.5V14a1.5 1.5 0 0 0 1.5 1.5h3"))},
    {"refresh", LINE(P("M20 11a8 8 0 0 0-14.5-4.5M4 4v4h4M4 13a8 8 0 0 0 14.5 4.5M20 20v-4h-4"))},
    {"connect", LINE(P("M4 8h13M13.5 4.5 17 8l-3.5 3.5M20 16H7M10.5 12.5 7 16l3.5 3.5"))},
    {"shield",
     LINE(P("M12 3 4.5 6v5.5c0 4.5 3.2 8 7.5 9.5 4.3-1.5 7.5-5 7.5-9.5V6z") P("m9 12 2.2 2.2L15.5 10"))},
    {"star", LINE(P("m12 3.5 2.6 5.4 5.9.8-4.3 4.1 1 5.8L12 16.8l-5.2 2.8 1-5.8-4.3-4.1 5.9-.8z"))},
    {"user", LINE("<circle cx=\"12\" cy=\"8\" r=\"4\"/>" P("M4.5 20.5c.9-3.8 3.8-6 7.5-6s6.6 2.2 7.5 6"))},
    {"pin", LINE(P("M12 21s-6.5-6-6.5-11a6.5 6.5 0 0 1 13 0c0 5-6.5 11-6.5 11z") "<circle cx=\"12\" "
                                                                                 "cy=\"10\" r=\"2.3\"/>")},
    {"expand", LINE(P("M14 4h6v6M10 20H4v-6M20 4l-6.5 6.5M4 20l6.5-6.5"))},
    {"shrink", LINE(P("M14 4v6h6M10 20v-6H4M20 4l-6 6M4 20l6-6"))},
    {"grip", DISCS("<circle cx=\"9\" cy=\"6\" r=\"1.4\"/><circle cx=\"15\" cy=\"6\" r=\"1.4\"/>"
                   "<circle cx=\"9\" cy=\"12\" r=\"1.4\"/><circle cx=\"15\" cy=\"12\" r=\"1.4\"/>"
                   "<circle cx=\"9\" cy=\"18\" r=\"1.4\"/><circle cx=\"15\" cy=\"18\" r=\"1.4\"/>")},
    {"power", LINE(P("M12 3v8") P("M6.8 6.5a7.5 7.5 0 1 0 10.4 0"))},
    {"eye-off", LINE(EYE "<circle cx=\"12\" cy=\"12\" r=\"3\"/>" SLASH)},
    {"eye", LINE(EYE "<circle cx=\"12\" cy=\"12\" r=\"3\"/>")},
    {"cam", LINE(CAM)},
    {"cam-off", LINE(CAM SLASH)},
    {"screen", LINE(SCREEN P("M12 13.5V8M9.5 10.5 12 8l2.5 2.5"))},
    {"screen-off", LINE(SCREEN SLASH)},
    {"hand",
     LINE(P(
         "M8 12V5.5a1.5 1.5 0 0 1 3 0V11M11 10.5V4a1.5 1.5 0 0 1 3 0v6.5M14 10.5V5.5a1.5 1.5 0 0 1 3 0V13M8 "
         "12V9.5a1.5 1.5 0 0 0-3 0V14c0 4 3 7 7 7s5-2.5 5-6.5V13"))},
    {"leave", LINE(P("M14 4H6v16h8M10 12h10.5M17 8.5l3.5 3.5-3.5 3.5"))},
    {"end", LINE("<circle cx=\"12\" cy=\"12\" r=\"8.5\"/>" P("m9 9 6 6M15 9l-6 6"))},
    {"crown", LINE(P("M4 8l4 4 4-6 4 6 4-4-1.5 10h-13z"))},
    {"signal", LINE(P("M5 19v-3M9.5 19v-6.5M14 19V9M18.5 19V5"))},
    {"pip", LINE(PIP "<rect x=\"12\" y=\"12\" width=\"6\" height=\"4.5\" rx=\"1\"/>")},
    {"pip-off", LINE(PIP "<rect x=\"12\" y=\"12\" width=\"6\" height=\"4.5\" rx=\"1\"/>" SLASH)},
    {"layout", LINE("<rect x=\"3.5\" y=\"3.5\" width=\"7\" height=\"7\" rx=\"1.5\"/>"
                    "<rect x=\"13.5\" y=\"3.5\" width=\"7\" height=\"7\" rx=\"1.5\"/>"
                    "<rect x=\"3.5\" y=\"13.5\" width=\"7\" height=\"7\" rx=\"1.5\"/>"
                    "<rect x=\"13.5\" y=\"13.5\" width=\"7\" height=\"7\" rx=\"1.5\"/>")},
    {"full", LINE(P("M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"))},
    {"people",
     LINE("<circle cx=\"12\" cy=\"8\" r=\"3\"/>" P(
         "M6.5 19c.6-3 2.8-4.7 5.5-4.7s4.9 1.7 5.5 4.7") "<circle cx=\"5.5\" cy=\"10\" "
                                                         "r=\"2.2\"/><circle cx=\"18.5\" cy=\"10\" "
                                                         "r=\"2.2\"/>" P("M2.5 17.5c.3-1.7 1.4-2.8 "
                                                                         "3-3M21.5 "
                                                                         "17.5c-.3-1.7-1.4-2.8-3-3"))},
    {"info", LINE("<circle cx=\"12\" cy=\"12\" r=\"8.5\"/>" P("M12 11v5.5M12 7.8h.01"))},
    {"send", LINE(P("M21 3 3 10.5l7 3 3 7z") P("m21 3-11 10.5"))},
    {"muteall", LINE(P("M3 9.5h3.5L11 5.5v13l-4.5-4H3z") "<circle cx=\"17.5\" cy=\"12\" r=\"4\"/>" P(
                    "m15.5 10 4 4M19.5 10l-4 4"))},
    {"check", LINE(P("m5 12.5 4.5 4.5L19 7.5"))},
    {"back", LINE(P("M19 12H5M11 6l-6 6 6 6"))},
    {"x", LINE(P("M6 6l12 12M18 6 6 18"))},
    {"link", LINE(P("M10 14a4 4 0 0 0 5.7 0l3.3-3.3a4 4 0 0 0-5.7-5.7l-1.3 1.3")
                      P("M14 10a4 4 0 0 0-5.7 0L5 13.3a4 4 0 0 0 5.7 5.7l1.3-1.3"))},
    {"enter", LINE(P("M10 4h8v16h-8M3.5 12H14M10.5 8.5 14 12l-3.5 3.5"))},
    {"bild", LINE("<rect x=\"3\" y=\"4.5\" width=\"18\" height=\"15\" rx=\"2\"/><circle cx=\"8.5\" "
                  "cy=\"9.5\" r=\"1.8\"/>" P("m3.5 17 5-5 4 4 3-3 5 5"))},
}};

const IconRow& find_icon(std::string_view name) {
  for (const auto& row : ICONS) {
    if (row.name == name) return row;
  }
  return ICONS[0];
}

std::string icon_uri(std::string_view name) {
  return fmt::format("bytes://qx-icon-{}.svg", find_icon(name).name);
}

Result<platform::RgbaImage> rasterise_svg(std::string_view svg, int size) {
  if (size <= 0 || size > 4096) return fail("ungueltige Bildgroesse");
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    std::string text = error ? error->message : "SVG unlesbar";
    if (error) g_error_free(error);
    return fail(text);
  }
  std::unique_ptr<RsvgHandle, decltype(&g_object_unref)> owned(handle, g_object_unref);
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  if (!rsvg_handle_render_document(handle, cr.get(), &viewport, &error)) {
    std::string text = error ? error->message : "SVG nicht darstellbar";
    if (error) g_error_free(error);
    return fail(text);
  }
  cairo_surface_flush(surface.get());
  platform::RgbaImage out{size, size, std::vector<std::uint8_t>(static_cast<size_t>(size) * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);  // native-endian premultiplied ARGB
      const std::uint8_t a = px >> 24;
      auto straight = [a](std::uint8_t v) {
        return a ? static_cast<std::uint8_t>(std::min(255, v * 255 / a)) : 0;
      };
      std::uint8_t* o = out.pixels.data() + (static_cast<size_t>(y) * size + x) * 4;
      o[0] = straight(px >> 16);
      o[1] = straight(px >> 8);
      o[2] = straight(px);
      o[3] = a;
    }
  }
  return out;
}

namespace {
std::map<std::pair<std::string, int>, platform::Texture>& icon_cache() {
  static std::map<std::pair<std::string, int>, platform::Texture> cache;
  return cache;
}
}  // namespace

void* icon_texture(std::string_view name, int pixel_size) {
  const IconRow& row = find_icon(name);
  auto key = std::make_pair(std::string(row.name), pixel_size);
  auto& cache = icon_cache();
  if (auto it = cache.find(key); it != cache.end()) return it->second.id();
  auto image = rasterise_svg(row.svg, pixel_size);
  if (!image) return nullptr;
  auto texture = platform::Texture::upload(*image, true);
  if (!texture) return nullptr;
  void* id = texture->id();
  cache.emplace(std::move(key), std::move(*texture));
  return id;
}

void clear_icon_textures() {
  icon_cache().clear();
}

}  // namespace ze
