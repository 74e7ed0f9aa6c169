#include "selftest/meetvektor.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "media/meetseal.h"

namespace ze {

namespace {

constexpr std::array<std::uint8_t, 5> kSps = {0x42, 0xC0, 0x1F, 0xDA, 0x01};
constexpr std::array<std::uint8_t, 3> kPps = {0xCE, 0x3C, 0x80};

// Room key 00 01 .. 1f; sender id a0 a1 .. af (it stands in every sealed
// frame, bytes 6-21 of audio and 5-20 of each video piece).
RoomKey test_room_key() {
  RoomKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

SenderId test_sender_id() {
  SenderId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void e2e_vector_input_a(std::vector<std::uint8_t>& out) {
  for (unsigned i = 0; i < 200; ++i) out.push_back(static_cast<std::uint8_t>(13 * i));
}

void e2e_vector_input_b(std::vector<std::uint8_t>& out) {
  for (unsigned i = 0; i < 120; ++i) out.push_back(static_cast<std::uint8_t>(29 * i));
}

std::vector<std::uint8_t> e2e_vector_access_unit() {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67};
  au.insert(au.end(), kSps.begin(), kSps.end());
  au.insert(au.end(), {0, 0, 0, 1, 0x68});
  au.insert(au.end(), kPps.begin(), kPps.end());
  au.insert(au.end(), {0, 0, 0, 1, 0x65});
  e2e_vector_input_a(au);
  au.insert(au.end(), {0, 0, 1, 0x41});
  e2e_vector_input_b(au);
  return au;
}

std::string e2e_vector_report() {
  auto keys = derive_meeting_keys(test_room_key());
  if (!keys) return fmt::format("SCHLUESSEL FEHLER {}\n", keys.error());
  auto sender = derive_sender_keys(*keys, test_sender_id());
  if (!sender) return fmt::format("SCHLUESSEL FEHLER {}\n", sender.error());
  std::string out = fmt::format("SCHLUESSEL {}\n", room_key_to_text(*keys));
  const auto au = e2e_vector_access_unit();
  auto sealed = seal_video_frame(*sender, 42, au);
  out += fmt::format("H264 42 {} {}\n", hex(au), sealed ? hex(*sealed) : "FEHLER");
  struct Vector {
    bool video;
    std::uint32_t counter;
    bool keyframe;
    std::string_view plain;
  };
  // The key-frame flag goes into the sender byte (1 or 0).
  constexpr Vector vectors[] = {{false, 0, false, "Hallo Ton"},
                                {true, 1, true, "Ein Schluesselbild"},
                                {true, 4294967295u, false, "Zaehler am Anschlag"}};
  for (const Vector& v : vectors) {
    auto frame = seal_audio_frame(*sender, v.video, v.counter, v.keyframe ? 1 : 0, bytes_of(v.plain));
    out += fmt::format("VEKTOR {} {} {} {} {}\n", v.video ? "bild" : "ton", v.counter, v.keyframe,
                       hex(bytes_of(v.plain)), frame ? hex(*frame) : "FEHLER");
  }
  return out;
}

}  // namespace ze
