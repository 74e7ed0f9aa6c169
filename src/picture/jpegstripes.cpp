#include "picture/jpegstripes.h"

#include <algorithm>
#include <cstring>

#include "picture/sidebyside.h"

namespace ze {

namespace {

constexpr std::uint8_t kSof0 = 0xC0;
constexpr std::uint8_t kDri = 0xDD;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kRst0 = 0xD0;

std::uint16_t be16(std::span<const std::uint8_t> j, std::size_t at) {
  return static_cast<std::uint16_t>((j[at] << 8) | j[at + 1]);
}

void put_be16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

bool is_restart(std::uint8_t m) {
  return m >= kRst0 && m <= kRst0 + 7;
}

// Any start of frame but the baseline one: another coding process.
bool is_other_sof(std::uint8_t m) {
  return m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

struct Segment {
  std::size_t at = 0;    // of its 0xFF
  std::size_t size = 0;  // marker and length field included
  std::uint8_t marker = 0;
};

// The parts of a baseline JPEG with one scan.
struct Layout {
  std::vector<Segment> header;  // between start of image and start of scan
  std::size_t sof_at = 0;       // of the frame header's 0xFF
  Segment sos;
  std::size_t data_begin = 0;
  std::size_t eoi_at = 0;
  std::vector<std::size_t> restarts;  // of each restart marker's 0xFF
  std::uint32_t restart_interval = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool blocks_of_8 = false;  // one or three components, none subsampled
};

bool read_frame_header(std::span<const std::uint8_t> j, const Segment& s, Layout& l) {
  if (s.size < 2 + 2 + 6) return false;
  const std::size_t p = s.at + 4;
  l.height = be16(j, p + 1);
  l.width = be16(j, p + 3);
  const std::size_t components = j[p + 5];
  if (s.size < 2 + 2 + 6 + 3 * components) return false;
  l.blocks_of_8 = components == 1 || components == 3;
  for (std::size_t c = 0; c < components; ++c) l.blocks_of_8 = l.blocks_of_8 && j[p + 6 + 3 * c + 1] == 0x11;
  return l.width > 0 && l.height > 0;
}

// Walks the entropy-coded data up to the end of image, noting restart markers.
bool read_scan(std::span<const std::uint8_t> j, Layout& l) {
  std::size_t i = l.data_begin;
  while (i < j.size()) {
    const void* ff = std::memchr(j.data() + i, 0xFF, j.size() - i);
    if (!ff) return false;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - j.data());
    if (i + 1 >= j.size()) return false;
    const std::uint8_t next = j[i + 1];
    if (next == 0x00) {
      i += 2;  // a stuffed data byte
    } else if (next == 0xFF) {
      i += 1;  // fill
    } else if (is_restart(next)) {
      l.restarts.push_back(i);
      i += 2;
    } else if (next == kEoi) {
      l.eoi_at = i;
      return true;
    } else {
      return false;  // a second scan: not a picture of ours
    }
  }
  return false;
}

std::optional<Layout> read_layout(std::span<const std::uint8_t> j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  Layout l;
  bool have_sof = false;
  std::size_t p = 2;
  for (;;) {
    while (p + 1 < j.size() && j[p] == 0xFF && j[p + 1] == 0xFF) ++p;
    if (p + 4 > j.size() || j[p] != 0xFF) return std::nullopt;
    const std::uint8_t marker = j[p + 1];
    if (marker == kEoi || marker == 0xD8 || is_restart(marker) || marker == 0x01 || is_other_sof(marker))
      return std::nullopt;
    const std::size_t length = be16(j, p + 2);
    if (length < 2 || p + 2 + length > j.size()) return std::nullopt;
    Segment s{p, 2 + length, marker};
    p += s.size;
    if (marker == kSos) {
      if (!have_sof) return std::nullopt;
      l.sos = s;
      l.data_begin = p;
      break;
    }
    if (marker == kSof0) {
      if (have_sof || !read_frame_header(j, s, l)) return std::nullopt;
      have_sof = true;
      l.sof_at = s.at;
    }
    if (marker == kDri) {
      if (length != 4) return std::nullopt;
      l.restart_interval = be16(j, s.at + 4);
      continue;  // kept apart: the stripes carry none, the joined picture its own
    }
    l.header.push_back(s);
  }
  if (!read_scan(j, l)) return std::nullopt;
  return l;
}

// Start of image and the header segments, the frame header saying height
// rows; the position of that height field is returned through height_at.
std::vector<std::uint8_t> header_bytes(std::span<const std::uint8_t> j, const Layout& l,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  std::size_t height_at = 0;
  for (const Segment& s : l.header) {
    if (s.at == l.sof_at) height_at = out.size() + 5;
    out.insert(out.end(), j.begin() + std::ptrdiff_t(s.at), j.begin() + std::ptrdiff_t(s.at + s.size));
  }
  put_be16(out, height_at, height);
  return out;
}

std::uint32_t blocks_across(std::uint32_t width) {
  return (width + 7) / 8;
}

}  // namespace

std::uint32_t jpeg_stripe_rows(std::uint32_t width, std::uint32_t height, unsigned cores) {
  if (cores < 2 || width == 0 || height < 2 * kLeastBandRows) return 0;
  const std::uint32_t count = std::min<std::uint32_t>(cores, height / kLeastBandRows);
  const std::uint32_t rows = ((height + count - 1) / count + 7) / 8 * 8;
  if (rows >= height || std::uint64_t{blocks_across(width)} * (rows / 8) > 0xFFFF) return 0;
  return rows;
}

Result<std::vector<std::uint8_t>> join_jpeg_stripes(std::span<const std::vector<std::uint8_t>> stripes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t stripe_rows) {
  const std::uint64_t interval = std::uint64_t{blocks_across(width)} * (stripe_rows / 8);
  if (stripes.empty() || stripe_rows == 0 || stripe_rows % 8 != 0 || interval > 0xFFFF ||
      std::uint64_t{stripe_rows} * (stripes.size() - 1) >= height ||
      std::uint64_t{stripe_rows} * stripes.size() < height)
    return fail("Streifen passen nicht zum Bild");
  std::vector<Layout> layouts;
  for (const auto& s : stripes) {
    auto l = read_layout(s);
    if (!l || l->restart_interval != 0 || !l->restarts.empty())
      return fail("Streifen ist kein einfaches JPEG");
    layouts.push_back(std::move(*l));
  }
  const std::vector<std::uint8_t> first_header = header_bytes(stripes[0], layouts[0], 0);
  const std::span<const std::uint8_t> first_sos(stripes[0].data() + layouts[0].sos.at, layouts[0].sos.size);
  for (std::size_t k = 0; k < stripes.size(); ++k) {
    const std::uint32_t rows = std::min<std::uint32_t>(stripe_rows, height - std::uint32_t(k) * stripe_rows);
    const Layout& l = layouts[k];
    const std::span<const std::uint8_t> sos(stripes[k].data() + l.sos.at, l.sos.size);
    if (l.width != width || l.height != rows || header_bytes(stripes[k], l, 0) != first_header ||
        !std::equal(sos.begin(), sos.end(), first_sos.begin(), first_sos.end()))
      return fail("Streifen mit anderen Tabellen oder Massen");
  }
  std::vector<std::uint8_t> out = header_bytes(stripes[0], layouts[0], height);
  out.insert(out.end(), {0xFF, kDri, 0x00, 0x04, std::uint8_t(interval >> 8), std::uint8_t(interval)});
  out.insert(out.end(), first_sos.begin(), first_sos.end());
  for (std::size_t k = 0; k < stripes.size(); ++k) {
    if (k > 0) out.insert(out.end(), {0xFF, std::uint8_t(kRst0 + (k - 1) % 8)});
    const auto& s = stripes[k];
    out.insert(out.end(), s.begin() + std::ptrdiff_t(layouts[k].data_begin),
               s.begin() + std::ptrdiff_t(layouts[k].eoi_at));
  }
  out.insert(out.end(), {0xFF, kEoi});
  return out;
}

std::optional<std::vector<JpegStripe>> split_jpeg_stripes(std::span<const std::uint8_t> jpeg) {
  auto layout = read_layout(jpeg);
  if (!layout || !layout->blocks_of_8 || layout->restart_interval == 0 || layout->restarts.empty())
    return std::nullopt;
  const Layout& l = *layout;
  const std::uint32_t across = blocks_across(l.width);
  if (l.restart_interval % across != 0) return std::nullopt;
  const std::uint64_t rows = std::uint64_t{l.restart_interval / across} * 8;
  const std::uint64_t count = (l.height + rows - 1) / rows;
  if (count != l.restarts.size() + 1) return std::nullopt;
  for (std::size_t k = 0; k < l.restarts.size(); ++k)
    if (jpeg[l.restarts[k] + 1] != kRst0 + k % 8) return std::nullopt;

  const std::span<const std::uint8_t> sos(jpeg.data() + l.sos.at, l.sos.size);
  std::vector<JpegStripe> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    JpegStripe s;
    s.first_row = static_cast<std::uint32_t>(k * rows);
    s.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, l.height - s.first_row));
    const std::size_t begin = k == 0 ? l.data_begin : l.restarts[k - 1] + 2;
    const std::size_t end = k < l.restarts.size() ? l.restarts[k] : l.eoi_at;
    s.jpeg = header_bytes(jpeg, l, s.rows);
    s.jpeg.insert(s.jpeg.end(), sos.begin(), sos.end());
    s.jpeg.insert(s.jpeg.end(), jpeg.begin() + std::ptrdiff_t(begin), jpeg.begin() + std::ptrdiff_t(end));
    s.jpeg.insert(s.jpeg.end(), {0xFF, kEoi});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ze
