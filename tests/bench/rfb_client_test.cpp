// The benchmark's RFB client against canned server byte streams.

#include "rfb_client.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace ze::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFB numbers travel high byte first, whatever the host's own order: 0x0102 is appended as 1, 2.
void add16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// The upper half goes first, which keeps the order big-endian. Negative encodings arrive here
// already cast to unsigned: -223 is 0xFFFFFF21 and goes out as FF FF FF 21.
void add32(Bytes& b, std::uint32_t v) {
  add16(b, static_cast<std::uint16_t>(v >> 16));
  add16(b, static_cast<std::uint16_t>(v));
}
// Copies just the characters, with no terminating zero and no length; callers write the length
// themselves where the protocol wants one.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Version, the None security type among others, success, and a 4 x 2 screen.
Bytes handshake(std::uint16_t width = 4, std::uint16_t height = 2) {
  Bytes b = text("RFB 003.008\n");
  // Two security types are offered, 2 and then 1, so the client has to search the list rather than
  // take the first entry.
  b.insert(b.end(), {2, 2, 1});
  add32(b, 0);
  add16(b, width);
  add16(b, height);
  // The 16-byte pixel format: 32 bits per pixel, depth 24, little-endian, true colour, maximum 255
  // per channel, shifts 16, 8 and 0 for red, green and blue, then three bytes of padding.
  // Little-endian with these shifts puts blue first in memory.
  b.insert(b.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
  add32(b, 4);
  const Bytes name = text("test");
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

struct Rect {
  std::uint16_t x, y, w, h;
  // Signed because pseudo-encodings are negative: 0 is raw pixels, while -223 announces a new
  // screen size in w and h and carries no pixels.
  std::int32_t encoding = 0;
  Bytes pixels{};  // blue, green, red, unused per pixel
};
Bytes update(std::initializer_list<Rect> rects) {
  Bytes b{0, 0};
  add16(b, static_cast<std::uint16_t>(rects.size()));
  for (const auto& r : rects) {
    add16(b, r.x);
    add16(b, r.y);
    add16(b, r.w);
    add16(b, r.h);
    add32(b, static_cast<std::uint32_t>(r.encoding));
    // Raw pixels have no length field on the wire. The receiver works it out as w * h * 4, so a 2
    // x 1 rectangle needs exactly 8 bytes here.
    b.insert(b.end(), r.pixels.begin(), r.pixels.end());
  }
  return b;
}
const Bytes two_pixels{10, 20, 30, 0, 40, 50, 60, 0};  // rgb (30,20,10), (60,50,40)
// Message type 3 with the incremental flag 1, from (0,0) over 4 x 2. The client has to send it
// once after each completed update.
const Bytes incremental_request{3, 1, 0, 0, 0, 0, 0, 4, 0, 2};

TEST(RfbClient, HandshakeAsksForTrueColourRawAndTheWholeScreen) {
  RfbClient c;
  auto r = rfb_receive(c, handshake());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(c.phase, RfbPhase::normal);
  EXPECT_EQ(c.desktop_name, "test");
  EXPECT_EQ(c.framebuffer.size(), 4u * 2 * 4);
  // The replies in protocol order: version, chosen security type 1, shared flag 1, the pixel
  // format, the two encodings raw and -223, and a first request with the incremental flag 0, since
  // the client has no picture yet.
  const Bytes expected = cat({text("RFB 003.008\n"),
                              {1},
                              {1},
                              {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                              {2, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21},
                              {3, 0, 0, 0, 0, 0, 0, 4, 0, 2}});
  EXPECT_EQ(c.out, expected);
}

TEST(RfbClient, HandshakeFailuresNameTheirCause) {
  Bytes refused = text("RFB 003.008\n");
  // Zero security types means the server refuses, and a length-prefixed reason follows. In the
  // denied stream below the type is accepted, but the security result is 1, again followed by a
  // reason.
  refused.push_back(0);
  add32(refused, 4);
  refused.insert(refused.end(), {'n', 'e', 'i', 'n'});
  Bytes denied = text("RFB 003.008\n");
  denied.insert(denied.end(), {1, 1});
  add32(denied, 1);
  add32(denied, 2);
  denied.insert(denied.end(), {'n', 'o'});
  // The HTTP text is 12 bytes, as long as a version line, so it is judged at once instead of
  // waiting for more input. 8193 is one above the largest accepted side.
  const std::pair<Bytes, const char*> cases[] = {
      {text("RFB 003.003\n"), "nur Version 3.3"},
      {text("HTTP/1.1 200"), "keine RFB-Versionskennung"},
      {cat({text("RFB 003.008\n"), {1, 2}}), "keinen Zugang ohne Passwort"},
      {refused, "Server lehnt ab: nein"},
      {denied, "Anmeldung abgelehnt: no"},
      {handshake(0, 2), "Bildschirmgroesse 0x2"},
      {handshake(8193, 2), "Bildschirmgroesse 8193x2 ausserhalb von 1..8192"},
  };
  for (const auto& [bytes, cause] : cases) {
    RfbClient c;
    auto r = rfb_receive(c, bytes);
    ASSERT_FALSE(r) << cause;
    EXPECT_NE(r.error().find(cause), std::string::npos) << r.error();
    EXPECT_EQ(c.phase, RfbPhase::failed);
    EXPECT_FALSE(rfb_receive(c, handshake())) << "a failed client stays failed";
  }
}

// What the server sends once the session runs: the updates it completes,
// where pixels land, or the error.
TEST(RfbClient, ServerMessagesUpdateTheScreenOrFail) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::string> error;  // else: one update, pixels at (1,1) and (2,1)
  };
  Bytes cut{3, 0, 0, 0};
  add32(cut, 3);
  cut.insert(cut.end(), {'a', 'b', 'c'});
  // One colour map entry starting at index 0, followed by its three 16-bit channels: six bytes of
  // value 7 that the client must skip to find the next message.
  Bytes colours{1, 0, 0, 0, 0, 1};
  colours.insert(colours.end(), 6, 7);
  // Announces a gigabyte but sends none of it, so the error has to come from the length alone.
  Bytes long_cut{3, 0, 0, 0};
  add32(long_cut, 1u << 30);
  // The bounds cases hinge on sums: x 3 + w 2 = 5 exceeds the width 4, and 65535 + 2 would wrap to
  // 1 in 16 bits and seem to fit. After the resize to 2 x 1, the rectangle at (1,1) no longer
  // fits.
  const Case cases[] = {
      {"good update", update({{1, 1, 2, 1, 0, two_pixels}}), std::nullopt},
      {"bell, cut text and colour map first", cat({{2}, cut, colours, update({{1, 1, 2, 1, 0, two_pixels}})}),
       std::nullopt},
      {"empty rectangle and a resize to the same size",
       update({{0, 0, 0, 0, 0, {}}, {0, 0, 4, 2, -223, {}}, {1, 1, 2, 1, 0, two_pixels}}), std::nullopt},
      {"rectangle beyond the right edge", update({{3, 1, 2, 1, 0, two_pixels}}), "ausserhalb"},
      {"rectangle below the screen", update({{0, 2, 1, 1, 0, {1, 2, 3, 4}}}), "ausserhalb"},
      {"rectangle wrapping around 16 bits", update({{65535, 0, 2, 1, 0, two_pixels}}), "ausserhalb"},
      {"resize then the old size's rectangle", update({{0, 0, 2, 1, -223, {}}, {1, 1, 2, 1, 0, two_pixels}}),
       "ausserhalb"},
      {"encoding never asked for", update({{0, 0, 1, 1, 16, {}}}), "Kodierung 16"},
      {"unknown message type", {7, 0, 0, 0}, "unbekannte Nachricht vom Server (Typ 7)"},
      {"cut text beyond reason", long_cut, "zu lang"},
  };
  for (const auto& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      RfbClient client;
      ASSERT_TRUE(rfb_receive(client, handshake()));
      // Drops the handshake replies so that only the answers to this stream are compared.
      client.out.clear();
      Result<std::uint64_t> result = std::uint64_t{0};
      std::uint64_t completed = 0;
      if (byte_by_byte) {
        for (std::size_t i = 0; i < c.stream.size() && result; ++i) {
          // Each call reports just the updates it completed itself, so the counts are added up.
          // The loop stops at the first error and keeps it in result.
          result = rfb_receive(client, std::span(c.stream).subspan(i, 1));
          if (result) completed += *result;
        }
      } else {
        result = rfb_receive(client, c.stream);
        if (result) completed = *result;
      }
      const std::string where = std::string(c.name) + (byte_by_byte ? ", byte by byte" : "");
      if (c.error) {
        ASSERT_FALSE(result) << where;
        EXPECT_NE(result.error().find(*c.error), std::string::npos) << where << ": " << result.error();
        continue;
      }
      ASSERT_TRUE(result) << where << ": " << result.error();
      EXPECT_EQ(completed, 1u) << where;
      EXPECT_EQ(client.updates, 1u) << where;
      EXPECT_EQ(client.out, incremental_request) << where;
      const Rgb a = rfb_pixel(client, 1, 1), b = rfb_pixel(client, 2, 1), untouched = rfb_pixel(client, 3, 1);
      EXPECT_EQ((std::array{a.r, a.g, a.b, b.r, b.g, b.b}),
                (std::array<std::uint8_t, 6>{30, 20, 10, 60, 50, 40}))
          << where;
      EXPECT_EQ(untouched.r + untouched.g + untouched.b, 0) << where;
      EXPECT_TRUE(client.pending.empty()) << where;
    }
  }
}

// A short read is no error: the update completes when its last byte comes,
// and only then is the next one requested.
TEST(RfbClient, AnUpdateCutShortWaitsForItsRest) {
  RfbClient c;
  ASSERT_TRUE(rfb_receive(c, handshake()));
  c.out.clear();
  // 24 bytes of update, a bell and a 4-byte empty update make 29. The cuts fall in the message
  // header, in the rectangle count, in the rectangle header and, at 23, one byte before the last
  // pixel is complete.
  const Bytes whole = cat({update({{1, 1, 2, 1, 0, two_pixels}}), {2}, update({})});
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{10}, whole.size() - 6}) {
    RfbClient client = c;
    auto first = rfb_receive(client, std::span(whole).first(cut));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u) << cut;
    EXPECT_TRUE(client.out.empty()) << cut;
    auto rest = rfb_receive(client, std::span(whole).subspan(cut));
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, 2u) << cut;  // the empty update counts too
    EXPECT_EQ(client.bells, 1u);
    EXPECT_EQ(client.out, cat({incremental_request, incremental_request}));
  }
}

}  // namespace
}  // namespace ze::bench
