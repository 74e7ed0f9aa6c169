#pragma once
// Pictures of the diagnoses as PNG files.

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

namespace ze {

// RGBA, 8 bits a channel, rows packed. The file is written beside its place
// and renamed into it, so a failed write leaves no half file behind.
Status write_png_rgba(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                      std::uint32_t width, std::uint32_t height);

}  // namespace ze
