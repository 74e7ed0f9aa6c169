/*
 * Pins the wire format of the session messages from both sides. One sample per message kind is
 * encoded and decoded again, and the same samples are then cut short or lengthened to show how the
 * decoder treats wrong sizes. Fixed byte lists and hand-built messages check encoder and decoder
 * separately, since a round trip alone would miss a mistake that both share. The size limits
 * differ by side: the decoder refuses a message above a limit, while the encoder cuts its content
 * to fit. Text that is not valid UTF-8 is repaired on decoding instead of being refused.
 */
#include "channel/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace ze {
namespace {

using namespace msg;

// One sample of every kind with non-trivial field values, so a swapped or
// mis-sized field shows up in the round trip.
std::vector<SessionMessage> samples() {
  // The order must match expected_tags in the round-trip test, which pairs the two by position, so
  // a new kind needs an entry in both. Negative coordinates show lost signs, and values such as 1
  // << 40 show a 64-bit field cut to 32 bits. The texts are valid UTF-8, because the decoder would
  // alter others and the comparison would fail.
  return {
      ScreenSize{1920, 1080},
      JpegFrame{640, 480, {0xFF, 0xD8, 0x00, 0xFF, 0xD9}},
      DeltaFrame{800, 600, {{0, 64, 64, 64, {1, 2, 3}}, {128, 0, 32, 16, {}}}},
      CursorPos{-5, 10000, true},
      DisplayList{1, {{"Haupt", 2560, 1440, true}, {"Zweiter \xC3\xBC", 1024, 768, false}}},
      H264Frame{1280, 720, true, {0, 0, 0, 1, 0x67, 0x42}},
      AllowH264{true},
      PointerAbs{1234, 9999},
      MouseButton{4, true},
      Wheel{-3},
      Key{0x1F600, false, true},
      PointerRel{-7, 12},
      Reserved35{0xBEEF, true, false},
      SpecialKey{17},
      ClipboardText{"Hallo, Welt \xE2\x82\xAC"},
      SetMode{1},
      SelectDisplay{2},
      SetResolution{1366, 768},
      ResolutionList{{{1920, 1080}, {1280, 720}}},
      Ping{0x0102030405060708ull},
      Pong{0xFFFFFFFFFFFFFFFFull},
      FileOffer{7, 1ull << 40, "bericht.pdf"},
      FileData{7, 524288, {9, 8, 7}},
      FileEnd{7, false, "Abgebrochen"},
      FileAck{7, 123456789012ull},
      Candidates{{"192.168.1.5:40000", "203.0.113.9:5555"}},
      Reserved61{true, 0xCAFEBABE},
      KeyframeRequest{},
      Audio{42, {1, 2, 3, 4}},
  };
}

// The vector parameter lets tests pass brace lists directly: decode({}) is an empty message and
// decode({0x62}) a single byte.
std::optional<SessionMessage> decode(const std::vector<std::uint8_t>& b) {
  return decode_session_message(b);
}

TEST(Codec, EveryKindRoundTripsWithItsTag) {
  const std::uint8_t expected_tags[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x30, 0x31, 0x32,
                                        0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x40,
                                        0x41, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x70};
  auto all = samples();
  // Together with the set of variant indexes below, this proves full coverage: as many samples as
  // the variant has kinds, and no index twice. A kind added to the variant without a sample fails
  // here.
  ASSERT_EQ(all.size(), std::variant_size_v<SessionMessage>);
  std::set<std::size_t> kinds;
  for (std::size_t i = 0; i < all.size(); ++i) {
    kinds.insert(all[i].index());
    auto bytes = encode_session_message(all[i]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], expected_tags[i]) << i;
    auto back = decode(bytes);
    ASSERT_TRUE(back) << "kind " << i;
    EXPECT_EQ(*back, all[i]) << "kind " << i;
  }
  EXPECT_EQ(kinds.size(), all.size()) << "every kind sampled once";
}

TEST(Codec, ExactBytesOfSomeKinds) {
  using B = std::vector<std::uint8_t>;
  // Numbers are little-endian: 0x01020304 becomes 4, 3, 2, 1, and -2 becomes FE FF FF FF. Flags
  // take one byte. Candidates starts with eight reserved bytes written as zero, then a 32-bit
  // count, then each text behind its own 32-bit length, here 9.
  struct Case {
    SessionMessage message;
    B bytes;
  } cases[] = {
      {ScreenSize{0x01020304, 5}, {0x20, 4, 3, 2, 1, 5, 0, 0, 0}},
      {CursorPos{-2, 3, true}, {0x23, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 1}},
      {Key{0x41, true, false}, {0x33, 0x41, 0, 0, 0, 1, 0}},
      {Reserved35{0x1234, false, true}, {0x35, 0x34, 0x12, 0, 1}},
      {Candidates{{"1.2.3.4:5"}},
       {0x60, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, '1', '.', '2', '.', '3', '.', '4', ':', '5'}},
      {FileEnd{1, true, ""}, {0x52, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {KeyframeRequest{}, {0x62}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_session_message(c.message), c.bytes) << int(c.bytes[0]);
}

TEST(Codec, EveryShorterPrefixIsInvalid) {
  for (const auto& m : samples()) {
    auto bytes = encode_session_message(m);
    // Starts at 0, so the empty message is covered too. No prefix may decode, because every kind
    // has fixed fields or announced lengths that reach to its last byte.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(decode(prefix)) << "tag " << int(bytes[0]) << " cut to " << n;
    }
  }
}

TEST(Codec, TrailingBytesAreIgnored) {
  for (const auto& m : samples()) {
    auto bytes = encode_session_message(m);
    // The extra bytes must not leak into a trailing data field either: the announced length
    // decides where Audio ends, not the end of the buffer.
    bytes.insert(bytes.end(), {0xAA, 0xBB, 0xCC});
    auto back = decode(bytes);
    ASSERT_TRUE(back) << int(bytes[0]);
    EXPECT_EQ(*back, m);
  }
}

TEST(Codec, UnknownTagsAndMinimumLengths) {
  // Mostly the values right next to the used ranges, such as 0x1F before 0x20 and 0x27 after 0x26.
  for (std::uint8_t tag : {0x00, 0x10, 0x1F, 0x27, 0x3C, 0x42, 0x54, 0x63, 0x71, 0xFF}) {
    // 40 bytes exceed the longest minimum length, 17, so a refusal here can only come from the
    // tag.
    std::vector<std::uint8_t> b(40, 0);
    b[0] = tag;
    EXPECT_FALSE(decode(b)) << int(tag);
  }
  EXPECT_FALSE(decode({}));
  EXPECT_TRUE(decode({0x62}));
  EXPECT_FALSE(decode({0x20}));
  // Zero-filled messages of exactly the minimum length decode; one byte less does not.
  struct Min {
    std::uint8_t tag;
    // The tag, the fixed fields and four bytes for each top-level length or count. FileData, for
    // example, has 1 + 4 + 8 + 4 = 17.
    std::size_t length;
  } mins[] = {{0x20, 9},  {0x21, 13}, {0x22, 13}, {0x23, 10}, {0x24, 6}, {0x25, 14}, {0x26, 2},  {0x30, 9},
              {0x31, 3},  {0x32, 5},  {0x33, 7},  {0x34, 9},  {0x35, 5}, {0x36, 2},  {0x37, 5},  {0x38, 2},
              {0x39, 2},  {0x3A, 9},  {0x3B, 5},  {0x40, 9},  {0x41, 9}, {0x50, 17}, {0x51, 17}, {0x52, 10},
              {0x53, 13}, {0x60, 13}, {0x61, 6},  {0x62, 1},  {0x70, 9}};
  for (const auto& m : mins) {
    // Zeros make each length and count zero, so lists and texts are empty and nothing has to
    // follow the fixed part.
    std::vector<std::uint8_t> b(m.length, 0);
    b[0] = m.tag;
    EXPECT_TRUE(decode(b)) << int(m.tag);
    b.pop_back();
    EXPECT_FALSE(decode(b)) << int(m.tag);
  }
}

TEST(Codec, FlagsAndRawBytesAsReceived) {
  // A flag is true for any non-zero byte, here 0x80 and below 7, not just for 1. Button 200 and
  // mode 9 come through unchanged: the decoder does not check their range, so whoever uses them
  // has to.
  auto m = decode({0x23, 1, 0, 0, 0, 2, 0, 0, 0, 0x80});
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::get<CursorPos>(*m).visible);
  auto b = decode({0x31, 200, 7});
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<MouseButton>(*b).button, 200);
  EXPECT_TRUE(std::get<MouseButton>(*b).pressed);
  EXPECT_EQ(std::get<SetMode>(*decode({0x38, 9})).mode, 9);
  // The reserved word of Candidates is ignored when read.
  auto c = decode({0x60, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0});
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::get<Candidates>(*c).addresses.empty());
}

// Hand-built wire bytes, independent of the encoder.
struct Wire {
  std::vector<std::uint8_t> b;
  explicit Wire(std::uint8_t tag) { b.push_back(tag); }
  // Each builder method returns the object itself, so calls can be chained in wire order. Reading
  // b at the end of a chain copies the bytes out before the temporary Wire is gone.
  Wire& u8(std::uint8_t v) { return b.push_back(v), *this; }
  Wire& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Wire& u64(std::uint64_t v) {
    // The low word goes first, which together with u32 gives eight little-endian bytes.
    return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
  }
  // Writes a 32-bit length and then that many fill bytes. The default 'a' is valid UTF-8, so the
  // same helper serves for text and for raw data.
  Wire& bytes(std::size_t n, std::uint8_t fill = 'a') {
    u32(static_cast<std::uint32_t>(n));
    b.insert(b.end(), n, fill);
    return *this;
  }
};

TEST(Codec, LimitsAcceptedAndOneMoreRefused) {
  struct Case {
    const char* name;
    std::size_t limit;
    // Builds a message in which just the tested size is n and the rest is valid, so that limit + 1
    // can fail for no other reason. Being a function, it creates the large messages one at a time
    // in the loop below.
    std::function<std::vector<std::uint8_t>(std::size_t)> build;
  } cases[] = {
      {"DeltaFrame tiles", max_delta_tiles,
       [](std::size_t n) {
         Wire w(0x22);
         w.u32(64).u32(64).u32(static_cast<std::uint32_t>(n));
         // A tile is x, y, width, height and a JPEG length, here zero, so many tiles stay small.
         for (std::size_t i = 0; i < n; ++i) w.u32(0).u32(0).u32(1).u32(1).bytes(0);
         return w.b;
       }},
      {"DisplayList displays", max_displays,
       [](std::size_t n) {
         Wire w(0x24);
         w.u8(0).u32(static_cast<std::uint32_t>(n));
         for (std::size_t i = 0; i < n; ++i) w.bytes(3).u32(1).u32(1).u8(0);
         return w.b;
       }},
      {"DisplayList name", max_display_name,
       [](std::size_t n) { return Wire(0x24).u8(0).u32(1).bytes(n).u32(1).u32(1).u8(1).b; }},
      {"H264Frame unit", max_h264_unit,
       [](std::size_t n) { return Wire(0x25).u32(1).u32(1).u8(1).bytes(n).b; }},
      {"ClipboardText text", max_clipboard_text, [](std::size_t n) { return Wire(0x37).bytes(n).b; }},
      {"ResolutionList", max_resolutions,
       [](std::size_t n) {
         Wire w(0x3B);
         w.u32(static_cast<std::uint32_t>(n));
         for (std::size_t i = 0; i < n; ++i) w.u32(800).u32(600);
         return w.b;
       }},
      {"FileOffer name", max_file_name, [](std::size_t n) { return Wire(0x50).u32(1).u64(9).bytes(n).b; }},
      {"FileData data", max_file_data, [](std::size_t n) { return Wire(0x51).u32(1).u64(0).bytes(n).b; }},
      {"FileEnd reason", max_file_reason, [](std::size_t n) { return Wire(0x52).u32(1).u8(0).bytes(n).b; }},
      {"Candidates count", max_candidates,
       [](std::size_t n) {
         Wire w(0x60);
         w.u64(0).u32(static_cast<std::uint32_t>(n));
         for (std::size_t i = 0; i < n; ++i) w.bytes(11, '1');
         return w.b;
       }},
      {"Candidates text", max_candidate_text,
       [](std::size_t n) { return Wire(0x60).u64(0).u32(1).bytes(n).b; }},
      {"Audio data", max_audio_data, [](std::size_t n) { return Wire(0x70).u32(1).bytes(n).b; }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode(c.build(c.limit))) << c.name;
    EXPECT_FALSE(decode(c.build(c.limit + 1))) << c.name;
  }
}

TEST(Codec, AnnouncedMoreThanPresentIsInvalid) {
  auto audio = Wire(0x70).u32(1).bytes(100).b;
  // 100 bytes are announced and 99 remain.
  audio.pop_back();
  EXPECT_FALSE(decode(audio));
  // Last tile announces more JPEG bytes than follow.
  auto delta = Wire(0x22)
                   .u32(8)
                   .u32(8)
                   .u32(2)
                   .u32(0)
                   .u32(0)
                   .u32(8)
                   .u32(8)
                   .bytes(2)
                   .u32(0)
                   .u32(0)
                   .u32(8)
                   .u32(8)
                   .u32(5)
                   .b;
  // The first tile is complete with its two bytes. The second announces five and gets four, so the
  // check has to hold for each tile and not just for the message's minimum length.
  delta.insert(delta.end(), 4, 0);
  EXPECT_FALSE(decode(delta));
  // A forged huge count with nothing behind it fails without reading further.
  EXPECT_FALSE(decode(Wire(0x22).u32(8).u32(8).u32(4000).b));
  // The length field ends at offset 13, and 13 + 0xFFFFFFFF wraps to 12 in 32 bits. The decoder
  // must therefore not let such a sum pass as being within the buffer.
  EXPECT_FALSE(decode(Wire(0x21).u32(8).u32(8).u32(0xFFFFFFFF).b));
}

TEST(Codec, EncoderCutsToTheLimits) {
  // Dereferences without a check, which relies on the encoder's cut output always being within
  // what the decoder accepts.
  auto roundtrip = [](const SessionMessage& m) { return *decode(encode_session_message(m)); };
  auto clip = roundtrip(ClipboardText{std::string(300000, 'x')});
  EXPECT_EQ(std::get<ClipboardText>(clip).text.size(), max_clipboard_text);

  DisplayList list;
  // Exceeds both limits at once, the number of displays and the length of each name, so both cuts
  // have to work in the same message.
  for (int i = 0; i < 40; ++i) list.displays.push_back({std::string(600, 'n'), 1, 1, i == 0});
  auto dl = std::get<DisplayList>(roundtrip(list));
  ASSERT_EQ(dl.displays.size(), max_displays);
  EXPECT_EQ(dl.displays[0].name.size(), max_display_name);

  Candidates cand;
  for (int i = 0; i < 10; ++i) cand.addresses.push_back(std::string(70, '7'));
  auto cd = std::get<Candidates>(roundtrip(cand));
  ASSERT_EQ(cd.addresses.size(), max_candidates);
  // Index 7 requires max_candidates to be at least 8; the ten addresses above require it to be at
  // most 10.
  EXPECT_EQ(cd.addresses[7].size(), max_candidate_text);

  ResolutionList res;
  res.resolutions.resize(70, {1, 2});
  EXPECT_EQ(std::get<ResolutionList>(roundtrip(res)).resolutions.size(), max_resolutions);
  EXPECT_EQ(std::get<FileOffer>(roundtrip(FileOffer{1, 2, std::string(513, 'f')})).name.size(),
            max_file_name);
  EXPECT_EQ(std::get<FileData>(roundtrip(FileData{1, 2, Bytes(max_file_data + 5, 1)})).data.size(),
            max_file_data);
  EXPECT_EQ(std::get<FileEnd>(roundtrip(FileEnd{1, false, std::string(1000, 'r')})).reason.size(),
            max_file_reason);
  EXPECT_EQ(std::get<Audio>(roundtrip(Audio{1, Bytes(5000, 3)})).data.size(), max_audio_data);
}

TEST(Codec, BrokenUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence that starts validly but breaks off gives one replacement for all its bytes, as with
  // E2 82. A byte that cannot belong to any valid sequence gives its own: ED allows only 80 to 9F
  // next, so in ED A0 80 all three bytes are replaced singly.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"Gr\xC3", "Gr" + fffd},                   // cut inside a two-byte character
      {"\xE2\x82", fffd},                        // incomplete three-byte sequence: one replacement
      {"\xC0\x80", fffd + fffd},                 // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},      // surrogate
      {"\xF5\x80", fffd + fffd},                 // beyond U+10FFFF
      {"\x80x", fffd + "x"},                     // lone continuation byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes, valid
      {"\xF0\x9F\x98", fffd},                    // four bytes, cut
  };
  for (const auto& c : cases) {
    // Built by hand so that the broken bytes reach the decoder exactly as listed, without passing
    // through the encoder.
    Wire w(0x37);
    w.u32(static_cast<std::uint32_t>(c.in.size()));
    w.b.insert(w.b.end(), c.in.begin(), c.in.end());
    auto m = decode(w.b);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ClipboardText>(*m).text, c.out);
  }
  // A file name cut by the encoder in the middle of "ü" arrives ending in U+FFFD.
  auto name = std::string(511, 'a') + "\xC3\xBC";
  // The name has 511 + 2 = 513 bytes and is cut to 512, which leaves a lone C3. Its replacement
  // takes three bytes, so the decoded name has 514: after the repair a text can be longer than its
  // wire limit, and buffers must not be sized by that limit.
  auto offer = std::get<FileOffer>(*decode(encode_session_message(FileOffer{1, 1, name})));
  EXPECT_EQ(offer.name, std::string(511, 'a') + fffd);
}

}  // namespace
}  // namespace ze
