#pragma once
// The smallest RFB 3.8 client that lets the side-by-side benchmark watch a
// VNC server's picture: no authentication, a shared session, 32-bit true
// colour, Raw rectangles only (and the desktop-size pseudo-rectangle). It
// does no I/O: the caller hands in what the socket delivered and sends what
// `out` holds afterwards.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace ze::bench {

enum class RfbPhase : std::uint8_t { version, security_types, security_result, server_init, normal, failed };

struct RfbClient {
  // Larger screens are refused, so a server cannot make us allocate without
  // bound (8192 x 8192 x 4 bytes is 256 MiB).
  std::uint16_t max_side = 8192;
  RfbPhase phase = RfbPhase::version;
  std::vector<std::uint8_t> out;  // to send, in order; the caller empties it

  // The server's screen: width x height pixels of 4 bytes, in the order we
  // asked for (blue, green, red, unused).
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> framebuffer;
  std::string desktop_name;
  std::uint64_t updates = 0;  // complete framebuffer updates so far
  std::uint64_t bells = 0;
  std::uint64_t cut_texts = 0;

  // Not yet parsed bytes, and where a framebuffer update stands.
  std::vector<std::uint8_t> pending;
  std::uint16_t rects_left = 0;
  bool in_update = false;
  bool in_rect = false;
  std::uint16_t rect_x = 0, rect_y = 0, rect_w = 0, rect_h = 0;
  std::uint64_t rect_done = 0;  // bytes of the current Raw rectangle received
};

// Takes the next bytes from the server. On success returns how many
// framebuffer updates they completed (the caller stamps the time for
// those); every completed update queues the next incremental request for
// the whole screen. A failure leaves the client in the failed phase.
Result<std::uint64_t> rfb_receive(RfbClient& client, std::span<const std::uint8_t> bytes);

// Red, green and blue of one framebuffer pixel; x and y must lie inside.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
Rgb rfb_pixel(const RfbClient& client, std::uint32_t x, std::uint32_t y);

}  // namespace ze::bench
