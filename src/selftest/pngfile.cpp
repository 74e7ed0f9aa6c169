#include "selftest/pngfile.h"

#include <fmt/format.h>
#include <png.h>

#include <cstring>
#include <system_error>

namespace ze {

Status write_png_rgba(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                      std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height)
    return fail(fmt::format("Bild {}x{} passt nicht in {} Bytes", width, height, rgba.size()));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::filesystem::path temp = path;
  temp += ".tmp";
  if (!png_image_write_to_file(&image, temp.c_str(), 0, rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(why.empty() ? std::string("PNG nicht schreibbar") : why);
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(fmt::format("{}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace ze
