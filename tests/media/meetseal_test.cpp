// Sealing and opening of meeting media: frame layouts, the Annex B scan,
// escaping that survives the RTP packetiser, counters, replay and the
// per-sender keys that keep two senders off one nonce.

#include "media/meetseal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "rtc/h264pack.h"

namespace ze {
namespace {

using B = MediaBytes;

struct Nal {
  int start_code;  // 3 or 4
  std::uint8_t header;
  B body;
};

B annexb(const std::vector<Nal>& nals) {
  B out;
  for (const Nal& n : nals) {
    if (n.start_code == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1, n.header});
    out.insert(out.end(), n.body.begin(), n.body.end());
  }
  return out;
}

B ramp(std::size_t n, int step, int first = 1) {
  B b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + step * i);
  return b;
}

MeetingKeys room(std::uint8_t fill) {
  RoomKey k;
  k.fill(fill);
  return *derive_meeting_keys(k);
}

SenderKeys sender(const MeetingKeys& keys, std::uint8_t fill) {
  SenderId id;
  id.fill(fill);
  return *derive_sender_keys(keys, id);
}

std::uint32_t get_counter(const B& frame) {
  return (std::uint32_t{frame[2]} << 24) | (std::uint32_t{frame[3]} << 16) | (std::uint32_t{frame[4]} << 8) |
         frame[5];
}

bool contains(const B& hay, const B& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// What the packetiser and depacketiser of our RTP stack make of a unit.
std::optional<B> over_rtp(const B& unit, std::size_t max_payload) {
  auto packets = rtc::packetize_h264(unit, max_payload);
  std::vector<rtc::ByteView> views(packets.begin(), packets.end());
  return rtc::depacketize_h264(views);
}

TEST(SplitNalUnits, FindsUnitsAndRefusesMalformedOnes) {
  using Spans = std::vector<NalSpan>;
  struct Case {
    const char* name;
    B bytes;
    std::optional<Spans> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, Spans{}},
      {"two bytes", {0, 0}, Spans{}},
      {"no start code", {1, 2, 0, 0, 2, 3}, Spans{}},
      {"bytes before the first", {0xAA, 0, 0, 0, 1, 0x65, 7}, Spans{{1, 5, 7}}},
      {"four then three", {0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x41, 8}, Spans{{0, 4, 6}, {6, 9, 11}}},
      {"zeros stay behind", {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 1, 0x41}, Spans{{0, 3, 6}, {6, 10, 11}}},
      {"empty body", {0, 0, 1, 0x09, 0, 0, 1, 0x41, 5}, Spans{{0, 3, 4}, {4, 7, 9}}},
      {"header byte zero", {0, 0, 1, 0, 0x41}, Spans{{0, 3, 5}}},
      {"ends with a start code", {0, 0, 1, 0x65, 9, 0, 0, 1}, std::nullopt},
      {"ends with a long start code", {0, 0, 1, 0x65, 9, 0, 0, 0, 1}, std::nullopt},
      {"start code alone", {0, 0, 1}, std::nullopt},
      {"back to back", {0, 0, 1, 0, 0, 1, 0x41, 5}, std::nullopt},
      {"back to back, long", {0, 0, 1, 0, 0, 0, 1, 0x41, 5}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_nal_units(c.bytes), c.want) << c.name;
}

TEST(SealCounterTest, StartsLowCountsUpAndStopsAtTheTop) {
  for (int i = 0; i < 32; ++i) {
    auto c = SealCounter::random();
    ASSERT_TRUE(c);
    EXPECT_LT(*c->next(), 0x80000000u);
  }
  SealCounter c(7);
  EXPECT_EQ(c.next(), 7u);
  EXPECT_EQ(c.next(), 8u);
  SealCounter top(UINT32_MAX - 1);
  EXPECT_EQ(top.next(), UINT32_MAX - 1);
  EXPECT_EQ(top.next(), UINT32_MAX);
  EXPECT_EQ(top.next(), std::nullopt);
  EXPECT_EQ(top.next(), std::nullopt);
}

TEST(ReplayWindowTest, AcceptsEachCounterOnceWithinSixtyFour) {
  ReplayWindow w;
  const std::vector<std::pair<std::uint32_t, bool>> steps = {
      {1000, true}, {1000, false}, {999, true},        {999, false}, {936, true},  {935, false},
      {1064, true}, {1000, false}, {1001, true},       {2000, true}, {1999, true}, {1999, false},
      {1936, true}, {1935, false}, {UINT32_MAX, true}, {0, false}};
  for (auto [counter, accepted] : steps) EXPECT_EQ(accept_audio_counter(w, counter), accepted) << counter;
  // A shift by exactly 64 keeps only the old highest.
  ReplayWindow v;
  for (std::uint32_t c : {10u, 9u, 74u}) ASSERT_TRUE(accept_audio_counter(v, c));
  EXPECT_FALSE(accept_audio_counter(v, 10));
  EXPECT_FALSE(accept_audio_counter(v, 9));  // 65 below
  EXPECT_TRUE(accept_audio_counter(v, 11));
}

TEST(SealedAudio, LayoutOpensAndEveryByteCounts) {
  const MeetingKeys keys = room(0x11);
  const SenderKeys me = sender(keys, 0x5A);
  for (std::uint32_t counter : {0u, 0x01020304u, UINT32_MAX}) {
    for (std::size_t n : {1u, 2u, 160u, 1275u}) {
      const B payload = ramp(n, 7);
      auto frame = seal_audio_frame(me, false, counter, 0, payload);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->size(), n + 38);
      EXPECT_EQ(B(frame->begin(), frame->begin() + 6),
                (B{0xE3, 0, std::uint8_t(counter >> 24), std::uint8_t(counter >> 16),
                   std::uint8_t(counter >> 8), std::uint8_t(counter)}));
      EXPECT_EQ(B(frame->begin() + 6, frame->begin() + 22), B(me.id.begin(), me.id.end()));
      auto opened = open_audio_frame(keys, *frame);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->bytes, payload);
      EXPECT_EQ(opened->counter, counter);
      EXPECT_EQ(opened->sender, me.id);
    }
  }
  // Any changed byte, header (sender byte and sender id too), ciphertext or
  // tag, refuses the frame; so do a byte less or more.
  const B frame = *seal_audio_frame(me, false, 77, 0, ramp(40, 3));
  for (std::size_t i = 0; i < frame.size(); ++i) {
    B bad = frame;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open_audio_frame(keys, bad)) << i;
  }
  EXPECT_FALSE(open_audio_frame(keys, B(frame.begin(), frame.end() - 1)));
  B longer = frame;
  longer.push_back(0);
  EXPECT_FALSE(open_audio_frame(keys, longer));
  // An empty payload makes the 38-byte frame nobody accepts; the video key's
  // frame is no audio frame; another room's key opens nothing.
  EXPECT_EQ(seal_audio_frame(me, false, 1, 0, {})->size(), 38u);
  EXPECT_FALSE(open_audio_frame(keys, *seal_audio_frame(me, false, 1, 0, {})));
  EXPECT_FALSE(open_audio_frame(keys, *seal_audio_frame(me, true, 1, 0, ramp(9, 1))));
  EXPECT_FALSE(open_audio_frame(room(0x12), frame));
  EXPECT_FALSE(open_audio_frame(keys, {}));
}

// Under one room key, two senders that happen to use the same counters, and
// a sender that joins again, must never seal under the same key and nonce:
// with GCM that would give away the XOR of their plaintexts and the
// authentication key.
TEST(SealedAudio, TwoSendersAndARejoinNeverShareAKeystream) {
  const MeetingKeys keys = room(0x21);
  auto a = MediaSealer::create(keys), b = MediaSealer::create(keys), a_again = MediaSealer::create(keys);
  ASSERT_TRUE(a && b && a_again);
  EXPECT_NE(a->sender(), b->sender());
  EXPECT_NE(a->sender(), a_again->sender());
  // Force the worst case: all three start their counters at the same value.
  std::vector<SenderKeys> senders;
  for (const auto* s : {&*a, &*b, &*a_again}) senders.push_back(*derive_sender_keys(keys, s->sender()));
  const B p1 = ramp(64, 1), p2 = ramp(64, 3, 5);
  std::vector<B> ciphertexts;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    MediaSealer sealer(senders[i], SealCounter(1000), SealCounter(1000));
    auto frame = sealer.seal_audio(i % 2 ? p2 : p1);
    ASSERT_TRUE(frame);
    ASSERT_EQ(get_counter(*frame), 1000u);
    ciphertexts.emplace_back(frame->begin() + 22, frame->end() - 16);
  }
  B plain_xor(64), cipher_xor(64);
  for (std::size_t i = 0; i < 64; ++i) plain_xor[i] = p1[i] ^ p2[i];
  for (std::size_t i = 0; i < 64; ++i) cipher_xor[i] = ciphertexts[0][i] ^ ciphertexts[1][i];
  EXPECT_NE(cipher_xor, plain_xor);
  EXPECT_NE(ciphertexts[0], ciphertexts[2]);  // same payload and counter, rejoined
  for (std::size_t i = 0; i < senders.size(); ++i)
    for (std::size_t j = i + 1; j < senders.size(); ++j) {
      EXPECT_NE(senders[i].audio, senders[j].audio);
      EXPECT_NE(senders[i].video, senders[j].video);
    }
  // A frame passed off as another sender's does not open.
  B frame = *seal_audio_frame(senders[0], false, 5, 0, p1);
  std::copy(senders[1].id.begin(), senders[1].id.end(), frame.begin() + 6);
  EXPECT_FALSE(open_audio_frame(keys, frame));
}

const B kSps = {0x42, 0xC0, 0x1F, 0xDA, 0x01};
const B kPps = {0xCE, 0x3C, 0x80};

TEST(SealedVideo, ParameterSetsStayClearAndTheSliceBecomesAPiece) {
  const MeetingKeys keys = room(0x31);
  const SenderKeys me = sender(keys, 0x42);
  const B idr = ramp(200, 13, 0);
  const B unit = annexb({{4, 0x67, kSps}, {4, 0x68, kPps}, {4, 0x65, idr}});
  auto sealed = seal_video_frame(me, 0x0A0B0C0D, unit);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(std::equal(unit.begin(), unit.begin() + 23, sealed->begin()));  // SPS, PPS, start code, header
  auto nals = split_nal_units(*sealed);
  ASSERT_TRUE(nals);
  ASSERT_EQ(nals->size(), 3u);
  const B head(sealed->begin() + 23, sealed->begin() + 23 + 5);
  EXPECT_EQ(head, (B{2, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_TRUE(std::equal(me.id.begin(), me.id.end(), sealed->begin() + 28));
  auto opened = open_video_frame(keys, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bytes, unit);
  EXPECT_EQ(opened->counter, 0x0A0B0C0Du);
  EXPECT_EQ(opened->sender, me.id);
  // Bytes in front of the first start code are not part of the unit.
  B prefixed = {0xAB, 0xCD};
  prefixed.insert(prefixed.end(), unit.begin(), unit.end());
  EXPECT_EQ(open_video_frame(keys, *seal_video_frame(me, 1, prefixed))->bytes, unit);
}

TEST(PieceEscaping, BreaksStartCodeRunsAndClosesAfterAFinalZeroOrThree) {
  const std::vector<std::pair<B, B>> cases = {
      {{}, {}},
      {{1, 2, 4}, {1, 2, 4}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 1, 7}, {0, 0, 3, 1, 7}},
      {{0, 0, 0, 0, 0, 9}, {0, 0, 3, 0, 0, 3, 0, 9}},
      {{0, 0, 2, 0, 0, 3, 5}, {0, 0, 3, 2, 0, 0, 3, 3, 5}},
      {{0}, {0, 3}},
      {{5, 0, 0}, {5, 0, 0, 3}},
      {{0, 0, 0}, {0, 0, 3, 0, 3}},
      {{7, 3}, {7, 3, 3}},
      {{7, 0, 3}, {7, 0, 3, 3}},
      {{0, 0, 3}, {0, 0, 3, 3, 3}},
      {{0, 3, 3}, {0, 3, 3, 3}},
  };
  for (const auto& [piece, escaped] : cases) {
    B out;
    escape_piece(out, piece);
    EXPECT_EQ(out, escaped) << ::testing::PrintToString(piece);
    B back;
    unescape_piece(back, escaped);
    EXPECT_EQ(back, piece) << ::testing::PrintToString(piece);
  }
}

// A sealed body is random bytes: it contains start-code-like runs and ends
// in 0x00 or 0x03 now and then. Search counters for each case and check that
// the sealed unit keeps its NAL units apart, survives our RTP packetiser
// (which drops trailing zeros of a NAL unit) and opens to the input.
TEST(SealedVideo, EscapedBodiesSurviveTheScanAndThePacketiser) {
  const MeetingKeys keys = room(0x41);
  const SenderKeys me = sender(keys, 0x07);
  const B slice2 = ramp(120, 29, 0);
  auto unit_of = [&](const B& slice1) {
    return annexb({{4, 0x67, kSps}, {4, 0x68, kPps}, {4, 0x65, slice1}, {3, 0x65, slice2}});
  };
  // The body of the first slice in the sealed unit.
  auto first_body = [](const B& sealed) {
    auto nals = *split_nal_units(sealed);
    return B(sealed.begin() + static_cast<std::ptrdiff_t>(nals[2].header + 1),
             sealed.begin() + static_cast<std::ptrdiff_t>(nals[2].end));
  };
  // What the escaped body shows: an inserted 0x03 after two zeros, or the
  // closing 0x03 after a final 0x00, 00 00 or 0x03. Runs inside are likelier
  // in a long body, a given end in a short one.
  struct Want {
    const char* name;
    std::size_t body_size;
    B shows;
    bool at_end;
  };
  const std::vector<Want> wants = {
      {"00 00 00", 4000, {0, 0, 3, 0}, false}, {"00 00 01", 4000, {0, 0, 3, 1}, false},
      {"00 00 02", 4000, {0, 0, 3, 2}, false}, {"00 00 03", 4000, {0, 0, 3, 3}, false},
      {"ends in 00", 16, {0, 3}, true},        {"ends in 03", 16, {3, 3}, true},
  };
  for (const Want& want : wants) {
    const B unit = unit_of(ramp(want.body_size, 29));
    std::optional<B> found;
    // Counters without zero bytes: the runs come from the ciphertext.
    for (std::uint32_t counter = 0x01010101; counter < 0x01010101 + 400000 && !found; ++counter) {
      auto sealed = seal_video_frame(me, counter, unit);
      ASSERT_TRUE(sealed);
      const B body = first_body(*sealed);
      const bool shows = want.at_end
                             ? body.size() >= want.shows.size() &&
                                   std::equal(want.shows.begin(), want.shows.end(),
                                              body.end() - static_cast<std::ptrdiff_t>(want.shows.size()))
                             : contains(body, want.shows);
      if (shows) found = sealed;
    }
    ASSERT_TRUE(found) << want.name;
    const B body = first_body(*found);
    EXPECT_NE(body.back(), 0) << want.name;
    for (std::uint8_t x : {0, 1, 2})
      EXPECT_FALSE(contains(body, {0, 0, x})) << want.name << " shows a start code or 00 00 0" << int(x);
    EXPECT_EQ(split_nal_units(*found)->size(), 4u) << want.name;
    auto opened = open_video_frame(keys, *found);
    ASSERT_TRUE(opened) << want.name;
    EXPECT_EQ(opened->bytes, unit) << want.name;
    // Through the packetiser: single NAL units, STAP-A and FU-A; the start
    // codes come back four bytes long.
    for (std::size_t mtu : {1200u, 64u}) {
      auto carried = over_rtp(*found, mtu);
      ASSERT_TRUE(carried) << want.name;
      auto back = open_video_frame(keys, *carried);
      ASSERT_TRUE(back) << want.name << " mtu " << mtu;
      EXPECT_EQ(
          back->bytes,
          annexb({{4, 0x67, kSps}, {4, 0x68, kPps}, {4, 0x65, ramp(want.body_size, 29)}, {4, 0x65, slice2}}));
    }
  }
}

TEST(SealedVideo, RefusesWhatCannotBeSealedOrOpened) {
  const MeetingKeys keys = room(0x51);
  const SenderKeys me = sender(keys, 0x01);
  std::vector<Nal> many(256, Nal{3, 0x41, {1, 2, 3}});
  auto most = seal_video_frame(me, 9, annexb(many));
  ASSERT_TRUE(most);
  EXPECT_EQ(open_video_frame(keys, *most)->bytes, annexb(many));
  many.push_back({3, 0x41, {1, 2, 3}});
  struct Case {
    const char* name;
    B unit;
    bool opens_neither;  // a unit that cannot even be split
  };
  const std::vector<Case> unsealable = {
      {"257 NAL units", annexb(many), false},
      {"type 0 with a body", annexb({{4, 0x00, {5, 6, 7}}}), false},
      {"no start code", ramp(50, 1), true},
      {"empty", {}, true},
      {"ends with a start code", {0, 0, 1, 0x65, 9, 9, 0, 0, 1}, true},
      {"back to back", {0, 0, 1, 0, 0, 1, 0x65, 9, 9}, true},
  };
  for (const Case& c : unsealable) {
    EXPECT_FALSE(seal_video_frame(me, 1, c.unit)) << c.name;
    if (c.opens_neither) {
      EXPECT_FALSE(open_video_frame(keys, c.unit)) << c.name;
    }
  }
  // Parameter sets, delimiters and empty bodies alone pass as they are.
  const B clear = annexb({{4, 0x09, {0xF0}}, {4, 0x67, kSps}, {4, 0x68, kPps}, {3, 0x65, {}}});
  EXPECT_EQ(*seal_video_frame(me, 1, clear), clear);
  EXPECT_EQ(open_video_frame(keys, clear)->bytes, clear);
}

TEST(SealedVideo, AnyChangedOrSplicedPieceRefusesTheUnit) {
  const MeetingKeys keys = room(0x61);
  const SenderKeys me = sender(keys, 0x02), other = sender(keys, 0x03);
  const B unit = annexb({{4, 0x67, kSps}, {4, 0x65, ramp(90, 5)}, {3, 0x41, ramp(70, 9)}});
  const B sealed = *seal_video_frame(me, 500, unit);
  const auto nals = *split_nal_units(sealed);
  // Every byte of both pieces and both sealed NAL headers counts.
  for (std::size_t n : {1u, 2u}) {
    for (std::size_t i = nals[n].header; i < nals[n].end; ++i) {
      B bad = sealed;
      bad[i] ^= 0x80;
      EXPECT_FALSE(open_video_frame(keys, bad)) << i;
    }
  }
  // A slice of another unit of the same sender, or of another sender, in
  // place of the second slice.
  auto splice = [&](const B& donor) {
    const auto d = *split_nal_units(donor);
    B out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(nals[2].start));
    out.insert(out.end(), donor.begin() + static_cast<std::ptrdiff_t>(d[2].start), donor.end());
    return out;
  };
  EXPECT_TRUE(open_video_frame(keys, splice(sealed)));
  EXPECT_FALSE(open_video_frame(keys, splice(*seal_video_frame(me, 501, unit))));
  EXPECT_FALSE(open_video_frame(keys, splice(*seal_video_frame(other, 500, unit))));
  EXPECT_FALSE(open_video_frame(room(0x62), sealed));
}

TEST(MediaOpenerTest, WrongKeyRefusesAndCountsEverything) {
  auto sealer = MediaSealer::create(room(0x71));
  ASSERT_TRUE(sealer);
  MediaOpener good(room(0x71)), wrong(room(0x72));
  const B unit = annexb({{4, 0x67, kSps}, {4, 0x65, ramp(500, 3)}});
  for (int i = 0; i < 10; ++i) {
    const B frame = *sealer->seal_audio(ramp(80, i + 1));
    const B video = *sealer->seal_video(unit);
    EXPECT_FALSE(wrong.open_audio(frame));
    EXPECT_FALSE(wrong.open_video(video));
    EXPECT_EQ(good.open_audio(frame), ramp(80, i + 1));
    EXPECT_EQ(good.open_video(video), unit);
  }
  EXPECT_EQ(wrong.counts().audio_refused, 10u);
  EXPECT_EQ(wrong.counts().video_refused, 10u);
  EXPECT_EQ(wrong.counts().audio_opened + wrong.counts().video_opened, 0u);
  EXPECT_EQ(good.counts().audio_opened, 10u);
  EXPECT_EQ(good.counts().video_opened, 10u);
  EXPECT_EQ(good.counts().audio_refused + good.counts().video_refused, 0u);
}

TEST(MediaOpenerTest, ReplaysAreRefusedPerSenderAndARejoinIsHeard) {
  const MeetingKeys keys = room(0x81);
  const SenderKeys a = sender(keys, 0xA1), a_rejoined = sender(keys, 0xA2);
  MediaOpener opener(keys);
  std::vector<B> frames;
  for (std::uint32_t c = 5000; c < 5020; ++c)
    frames.push_back(*seal_audio_frame(a, false, c, 0, ramp(30, int(c))));
  for (const B& f : frames) EXPECT_TRUE(opener.open_audio(f));
  EXPECT_FALSE(opener.open_audio(frames.back()));  // the highest again
  EXPECT_FALSE(opener.open_audio(frames[9]));      // ten below it
  EXPECT_EQ(opener.counts().audio_replayed, 2u);
  // After a rejoin the same participant seals under a new sender id and
  // starts from a new (here lower) counter: it is heard at once, while the
  // old id's frames stay refused.
  EXPECT_TRUE(opener.open_audio(*seal_audio_frame(a_rejoined, false, 12, 0, ramp(30, 1))));
  EXPECT_TRUE(opener.open_audio(*seal_audio_frame(a_rejoined, false, 13, 0, ramp(30, 1))));
  EXPECT_FALSE(opener.open_audio(frames[19]));
  EXPECT_EQ(opener.counts().audio_opened, 22u);
  EXPECT_EQ(opener.counts().audio_replayed, 3u);
  EXPECT_EQ(opener.counts().audio_refused, 0u);
}

TEST(MediaSealerTest, CameraAndScreenShareOneVideoCounter) {
  const MeetingKeys keys = room(0x91);
  auto sealer = MediaSealer::create(keys);
  ASSERT_TRUE(sealer);
  const B camera = annexb({{4, 0x65, ramp(40, 1)}}), screen = annexb({{4, 0x41, ramp(40, 2)}});
  auto first = open_video_frame(keys, *sealer->seal_video(camera));
  auto second = open_video_frame(keys, *sealer->seal_video(screen));
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->counter, 0x80000000u);
  EXPECT_EQ(second->counter, first->counter + 1);
  EXPECT_EQ(first->sender, sealer->sender());
  // Audio has a counter of its own.
  auto a1 = open_audio_frame(keys, *sealer->seal_audio(ramp(10, 1)));
  auto a2 = open_audio_frame(keys, *sealer->seal_audio(ramp(10, 1)));
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a2->counter, a1->counter + 1);
  MediaSealer spent(*derive_sender_keys(keys, sealer->sender()), SealCounter(UINT32_MAX),
                    SealCounter(UINT32_MAX));
  EXPECT_TRUE(spent.seal_audio(ramp(10, 1)));
  EXPECT_FALSE(spent.seal_audio(ramp(10, 1)));
  EXPECT_TRUE(spent.seal_video(camera));
  EXPECT_FALSE(spent.seal_video(camera));
}

}  // namespace
}  // namespace ze
