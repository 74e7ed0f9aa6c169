// The printout of --e2evektor: its five lines, the fixed inputs, and sealed
// bytes that open to them. (tests/media checks them against a second
// implementation.)

#include "selftest/meetvektor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "media/meetseal.h"

namespace ze {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<std::uint8_t> text_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(E2eVectors, PrintsTheFixedInputsAndWhatTheySealTo) {
  const std::string report = e2e_vector_report();
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(words(line));
  ASSERT_EQ(lines.size(), 5u) << report;
  ASSERT_EQ(report.back(), '\n');

  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0], "SCHLUESSEL");
  EXPECT_EQ(lines[0][1], "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  auto keys = room_key_from_text(lines[0][1]);
  ASSERT_TRUE(keys);

  ASSERT_EQ(lines[1].size(), 4u);
  EXPECT_EQ(lines[1][0], "H264");
  EXPECT_EQ(lines[1][1], "42");
  const auto unit = unhex(lines[1][2]);
  ASSERT_EQ(unit.size(), 347u);
  EXPECT_EQ(unit, e2e_vector_access_unit());
  // SPS, PPS, IDR slice with block A, short start code and block B.
  const std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> heads = {
      {0, {0, 0, 0, 1, 0x67, 0x42}},
      {10, {0, 0, 0, 1, 0x68}},
      {18, {0, 0, 0, 1, 0x65, 0x00, 0x0D, 0x1A}},
      {223, {0, 0, 1, 0x41, 0x00, 0x1D, 0x3A}}};
  for (const auto& [at, head] : heads)
    EXPECT_TRUE(std::equal(head.begin(), head.end(), unit.begin() + static_cast<std::ptrdiff_t>(at))) << at;
  EXPECT_EQ(unit.back(), static_cast<std::uint8_t>(29 * 119));
  const auto sealed = unhex(lines[1][3]);
  EXPECT_TRUE(std::equal(unit.begin(), unit.begin() + 18, sealed.begin()));  // parameter sets in the clear
  auto opened = open_video_frame(*keys, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->bytes, unit);
  EXPECT_EQ(opened->counter, 42u);

  struct Want {
    const char* kind;
    const char* counter;
    const char* flag;
    const char* text;
    std::uint8_t sender_byte;
  };
  const Want wants[] = {{"ton", "0", "false", "Hallo Ton", 0},
                        {"bild", "1", "true", "Ein Schluesselbild", 1},
                        {"bild", "4294967295", "false", "Zaehler am Anschlag", 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& line = lines[2 + i];
    const Want& w = wants[i];
    ASSERT_EQ(line.size(), 6u);
    EXPECT_EQ(line[0], "VEKTOR");
    EXPECT_EQ(line[1], w.kind);
    EXPECT_EQ(line[2], w.counter);
    EXPECT_EQ(line[3], w.flag);
    EXPECT_EQ(unhex(line[4]), text_bytes(w.text));
    const auto frame = unhex(line[5]);
    ASSERT_EQ(frame.size(), 38 + std::string(w.text).size());
    EXPECT_EQ(frame[0], 0xE3);
    EXPECT_EQ(frame[1], w.sender_byte);
    EXPECT_EQ(std::to_string((std::uint32_t{frame[2]} << 24) | (frame[3] << 16) | (frame[4] << 8) | frame[5]),
              w.counter);
    EXPECT_TRUE(std::equal(frame.begin() + 6, frame.begin() + 22, opened->sender.begin()));
    // Only the audio key's frame opens as audio.
    auto heard = open_audio_frame(*keys, frame);
    EXPECT_EQ(heard.has_value(), i == 0);
    if (heard) {
      EXPECT_EQ(heard->bytes, text_bytes(w.text));
    }
  }
  // The same every time: these are fixed vectors.
  EXPECT_EQ(e2e_vector_report(), report);
}

}  // namespace
}  // namespace ze
