#include "rfb_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ze::bench {

namespace {

constexpr std::uint32_t kMaxText = 1u << 20;  // reasons, names and cut texts
constexpr std::int32_t kRaw = 0;
constexpr std::int32_t kDesktopSize = -223;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void request_update(RfbClient& c, bool incremental) {
  c.out.push_back(3);
  c.out.push_back(incremental ? 1 : 0);
  put16(c.out, 0);
  put16(c.out, 0);
  put16(c.out, c.width);
  put16(c.out, c.height);
}

// 32 bits per pixel, depth 24, little-endian true colour with red in the
// third byte: a pixel is blue, green, red, unused in memory.
void set_pixel_format(RfbClient& c) {
  const std::uint8_t message[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  c.out.insert(c.out.end(), std::begin(message), std::end(message));
}

void set_encodings(RfbClient& c) {
  c.out.push_back(2);
  c.out.push_back(0);
  put16(c.out, 2);
  put32(c.out, static_cast<std::uint32_t>(kRaw));
  put32(c.out, static_cast<std::uint32_t>(kDesktopSize));
}

Status resize(RfbClient& c, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > c.max_side || height > c.max_side)
    return fail(fmt::format("RFB: Bildschirmgroesse {}x{} ausserhalb von 1..{}", width, height, c.max_side));
  c.width = static_cast<std::uint16_t>(width);
  c.height = static_cast<std::uint16_t>(height);
  c.framebuffer.assign(std::size_t{width} * height * 4, 0);
  return {};
}

// The parser works on `pending` from `at`; each step either consumes a whole
// piece or says it needs more bytes.
struct Cursor {
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;
  std::size_t left() const { return bytes.size() - at; }
  const std::uint8_t* here() const { return bytes.data() + at; }
};

enum class Step { progress, need_more, done };

void finish_update(RfbClient& c, std::uint64_t& completed) {
  c.in_update = false;
  ++c.updates;
  ++completed;
  request_update(c, true);
}

Result<Step> raw_pixels(RfbClient& c, Cursor& in) {
  const std::uint64_t row_bytes = std::uint64_t{c.rect_w} * 4;
  const std::uint64_t total = row_bytes * c.rect_h;
  while (c.rect_done < total && in.left() > 0) {
    const std::uint64_t row = c.rect_done / row_bytes;
    const std::uint64_t col = c.rect_done % row_bytes;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(row_bytes - col, in.left()));
    const std::size_t dst = static_cast<std::size_t>(((c.rect_y + row) * c.width + c.rect_x) * 4 + col);
    std::memcpy(c.framebuffer.data() + dst, in.here(), n);
    in.at += n;
    c.rect_done += n;
  }
  if (c.rect_done < total) return Step::need_more;
  c.in_rect = false;
  return Step::progress;
}

Result<Step> rect_header(RfbClient& c, Cursor& in, std::uint64_t& completed) {
  if (in.left() < 12) return Step::need_more;
  const std::uint8_t* p = in.here();
  const std::uint16_t x = be16(p), y = be16(p + 2), w = be16(p + 4), h = be16(p + 6);
  const auto encoding = static_cast<std::int32_t>(be32(p + 8));
  in.at += 12;
  --c.rects_left;
  if (encoding == kDesktopSize) {
    if (auto r = resize(c, w, h); !r) return fail(r.error());
  } else if (encoding == kRaw) {
    if (std::uint32_t{x} + w > c.width || std::uint32_t{y} + h > c.height)
      return fail(fmt::format("RFB: Rechteck {}x{} bei ({}, {}) liegt ausserhalb des Bildschirms {}x{}", w, h,
                              x, y, c.width, c.height));
    c.rect_x = x;
    c.rect_y = y;
    c.rect_w = w;
    c.rect_h = h;
    c.rect_done = 0;
    c.in_rect = true;
  } else {
    return fail(fmt::format("RFB: nicht erbetene Kodierung {}", encoding));
  }
  if (!c.in_rect && c.rects_left == 0) finish_update(c, completed);
  return Step::progress;
}

// A length-prefixed text as the server sends reasons and names.
Result<Step> text_after(Cursor& in, std::size_t header, std::size_t length_at, std::string* text) {
  if (in.left() < header) return Step::need_more;
  const std::uint32_t length = be32(in.here() + length_at);
  if (length > kMaxText) return fail(fmt::format("RFB: Text von {} Bytes ist zu lang", length));
  if (in.left() < header + length) return Step::need_more;
  if (text) text->assign(reinterpret_cast<const char*>(in.here() + header), length);
  in.at += header + length;
  return Step::progress;
}

Result<Step> server_message(RfbClient& c, Cursor& in) {
  if (in.left() < 1) return Step::need_more;
  switch (const std::uint8_t type = in.here()[0]) {
    case 0:  // FramebufferUpdate
      if (in.left() < 4) return Step::need_more;
      c.rects_left = be16(in.here() + 2);
      c.in_update = true;
      in.at += 4;
      return Step::progress;
    case 1: {  // SetColourMapEntries: meaningless in true colour, skipped
      if (in.left() < 6) return Step::need_more;
      const std::size_t length = 6 + std::size_t{be16(in.here() + 4)} * 6;
      if (in.left() < length) return Step::need_more;
      in.at += length;
      return Step::progress;
    }
    case 2:  // Bell
      ++c.bells;
      in.at += 1;
      return Step::progress;
    case 3: {  // ServerCutText
      auto step = text_after(in, 8, 4, nullptr);
      if (step && *step == Step::progress) ++c.cut_texts;
      return step;
    }
    default:
      return fail(fmt::format("RFB: unbekannte Nachricht vom Server (Typ {})", type));
  }
}

Result<Step> handshake(RfbClient& c, Cursor& in) {
  switch (c.phase) {
    case RfbPhase::version: {
      if (in.left() < 12) return Step::need_more;
      const std::string text(reinterpret_cast<const char*>(in.here()), 12);
      int major = 0, minor = 0;
      if (std::sscanf(text.c_str(), "RFB %3d.%3d\n", &major, &minor) != 2 || text[11] != '\n')
        return fail("RFB: keine RFB-Versionskennung vom Server");
      if (major < 3 || (major == 3 && minor < 8))
        return fail(fmt::format("RFB: Server spricht nur Version {}.{}, gebraucht wird 3.8", major, minor));
      in.at += 12;
      const std::string_view ours = "RFB 003.008\n";
      c.out.insert(c.out.end(), ours.begin(), ours.end());
      c.phase = RfbPhase::security_types;
      return Step::progress;
    }
    case RfbPhase::security_types: {
      if (in.left() < 1) return Step::need_more;
      const std::size_t count = in.here()[0];
      if (count == 0) {
        std::string reason;
        auto step = text_after(in, 5, 1, &reason);
        if (!step || *step == Step::need_more) return step;
        return fail("RFB: Server lehnt ab: " + reason);
      }
      if (in.left() < 1 + count) return Step::need_more;
      const std::uint8_t* types = in.here() + 1;
      if (std::find(types, types + count, std::uint8_t{1}) == types + count)
        return fail("RFB: Server bietet keinen Zugang ohne Passwort an");
      in.at += 1 + count;
      c.out.push_back(1);
      c.phase = RfbPhase::security_result;
      return Step::progress;
    }
    case RfbPhase::security_result: {
      if (in.left() < 4) return Step::need_more;
      if (be32(in.here()) != 0) {
        std::string reason;
        auto step = text_after(in, 8, 4, &reason);
        if (!step || *step == Step::need_more) return step;
        return fail("RFB: Anmeldung abgelehnt: " + reason);
      }
      in.at += 4;
      c.out.push_back(1);  // ClientInit: share the desktop with other viewers
      c.phase = RfbPhase::server_init;
      return Step::progress;
    }
    case RfbPhase::server_init: {
      if (in.left() < 24) return Step::need_more;
      const std::uint16_t w = be16(in.here()), h = be16(in.here() + 2);
      auto step = text_after(in, 24, 20, &c.desktop_name);
      if (!step || *step == Step::need_more) return step;
      if (auto r = resize(c, w, h); !r) return fail(r.error());
      set_pixel_format(c);
      set_encodings(c);
      request_update(c, false);
      c.phase = RfbPhase::normal;
      return Step::progress;
    }
    default:
      return fail("RFB: Verbindung ist bereits gescheitert");
  }
}

}  // namespace

Result<std::uint64_t> rfb_receive(RfbClient& c, std::span<const std::uint8_t> bytes) {
  if (c.phase == RfbPhase::failed) return fail("RFB: Verbindung ist bereits gescheitert");
  c.pending.insert(c.pending.end(), bytes.begin(), bytes.end());
  Cursor in{c.pending};
  std::uint64_t completed = 0;
  for (;;) {
    Result<Step> step = Step::need_more;
    if (c.phase != RfbPhase::normal) {
      step = handshake(c, in);
    } else if (c.in_rect) {
      step = raw_pixels(c, in);
      if (step && *step == Step::progress && c.rects_left == 0) finish_update(c, completed);
    } else if (c.in_update) {
      step = c.rects_left == 0 ? (finish_update(c, completed), Result<Step>(Step::progress))
                               : rect_header(c, in, completed);
    } else {
      step = server_message(c, in);
    }
    if (!step) {
      c.phase = RfbPhase::failed;
      return fail(step.error());
    }
    if (*step != Step::progress) break;
  }
  c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(in.at));
  return completed;
}

Rgb rfb_pixel(const RfbClient& c, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = c.framebuffer.data() + (std::size_t{y} * c.width + x) * 4;
  return Rgb{p[2], p[1], p[0]};
}

}  // namespace ze::bench
