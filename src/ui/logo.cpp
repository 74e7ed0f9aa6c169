#include "ui/logo.h"

#include "ui/icons.h"

namespace ze {
namespace {

// A rounded tile from sky blue to violet with a white "Z" whose middle
// stroke is a double arrow: two machines reaching each other.
constexpr std::string_view kLogoSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 256\">"
    "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
    "<stop offset=\"0\" stop-color=\"#38bdf8\"/><stop offset=\"1\" "
    "stop-color=\"#8b5cf6\"/></linearGradient></defs>"
    "<rect x=\"8\" y=\"8\" width=\"240\" height=\"240\" rx=\"56\" fill=\"url(#g)\"/>"
    "<path d=\"M76 72h104L84 184h104\" fill=\"none\" stroke=\"#fff\" stroke-width=\"22\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
    "<circle cx=\"76\" cy=\"72\" r=\"6\" fill=\"#fff\"/>"
    "</svg>";

}  // namespace

platform::RgbaImage logo_image(int size) {
  if (auto img = rasterise_svg(kLogoSvg, size)) return *img;
  return platform::RgbaImage{1, 1, {56, 189, 248, 255}};
}

}  // namespace ze
