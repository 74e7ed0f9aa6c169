#pragma once
// One baseline JPEG picture made of horizontal stripes that were coded on
// their own, and taken apart again, so that both ends can code and decode
// a large picture on several cores. The joined picture is an ordinary JPEG
// with a restart marker between stripes: any decoder reads it, and its
// pixels are exactly those of the stripes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

namespace ze {

// Picture rows per stripe for count stripes: a multiple of the 8-row block
// height, so that each stripe starts on a block row. 0 when one stripe is best.
std::uint32_t jpeg_stripe_rows(std::uint32_t width, std::uint32_t height, unsigned cores);

// Joins the stripes (top to bottom, each a whole JPEG of stripe_rows rows
// but the last, all with the same tables) into one picture of the given
// size. Fails for stripes that do not fit together.
Result<std::vector<std::uint8_t>> join_jpeg_stripes(std::span<const std::vector<std::uint8_t>> stripes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t stripe_rows);

struct JpegStripe {
  std::vector<std::uint8_t> jpeg;  // a whole picture of its own
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
};

// The stripes of a picture whose restart intervals are whole block rows of
// blocks 8 x 8 (one or three components, none subsampled), each again a
// whole JPEG; nullopt for any other picture, which is then decoded whole.
std::optional<std::vector<JpegStripe>> split_jpeg_stripes(std::span<const std::uint8_t> jpeg);

}  // namespace ze
