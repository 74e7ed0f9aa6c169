// Sealed meeting media against a second implementation written from the
// format alone (tests/media/meetseal_peer.py): both seal the same inputs to
// the same bytes, each opens what the other sealed, both refuse under the
// wrong room key, and they split Annex B streams alike. The printout of
// --e2evektor is checked by the peer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "media/meetseal.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using B = MediaBytes;

std::string hex(const B& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

B unhex(const std::string& s) {
  B b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the peer over the input lines; its answers, one per line.
std::vector<std::string> run_peer(const std::string& mode, const std::string& input) {
  test::TempDir dir;
  const auto in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  test::write_file(in, input);
  test::Child peer({"/usr/bin/python3", (test::source_dir() / "tests/media/meetseal_peer.py").string(), mode,
                    in.string(), out.string()});
  auto code = peer.wait_exit(120s);
  EXPECT_EQ(code, 0) << peer.output();
  if (code != 0) return {};
  return lines_of(test::read_file(out));
}

B ramp(std::size_t n, int step, int first = 1) {
  B b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + step * i);
  return b;
}

B annexb(const std::vector<std::pair<int, B>>& nals) {
  B out;
  for (const auto& [start_code, nal] : nals) {
    if (start_code == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

B nal(std::uint8_t header, const B& body) {
  B b{header};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bool ends_in(const B& sealed, std::uint8_t last_data) {
  // The escaped piece ends in the extra 0x03 behind the byte named.
  return sealed.size() >= 2 && sealed.back() == 3 && sealed[sealed.size() - 2] == last_data;
}

bool has_run(const B& sealed, std::uint8_t x) {
  const B run = {0, 0, 3, x};
  return std::search(sealed.begin() + 30, sealed.end(), run.begin(), run.end()) != sealed.end();
}

struct VideoCase {
  std::string name;
  SenderKeys sender;
  std::uint32_t counter;
  B unit;
};

TEST(SealInterop, BothSealAlikeAndOpenEachOther) {
  RoomKey room_key;
  for (std::size_t i = 0; i < room_key.size(); ++i) room_key[i] = static_cast<std::uint8_t>(200 - 7 * i);
  const MeetingKeys keys = *derive_meeting_keys(room_key);
  RoomKey other_key = room_key;
  other_key[0] ^= 1;
  const MeetingKeys other = *derive_meeting_keys(other_key);
  SenderId id_a, id_b;
  id_a.fill(0x3C);
  for (std::size_t i = 0; i < id_b.size(); ++i) id_b[i] = static_cast<std::uint8_t>(i * 17);
  const SenderKeys a = *derive_sender_keys(keys, id_a), b = *derive_sender_keys(keys, id_b);

  struct AudioCase {
    const SenderKeys* sender;
    bool video;
    std::uint32_t counter;
    std::uint8_t sender_byte;
    B payload;
  };
  const std::vector<AudioCase> audio = {
      {&a, false, 0, 0, ramp(1, 1)},           {&a, false, 0x7FFFFFFF, 0, ramp(80, 3)},
      {&b, false, 0x7FFFFFFF, 0, ramp(80, 3)}, {&b, false, UINT32_MAX, 0xFF, ramp(1275, 11)},
      {&a, true, 12345, 1, ramp(33, 5)},
  };

  // Video units: plain shapes, and slices whose sealed bodies need escaping
  // (start-code-like runs inside, a final 0x00 or 0x03), found by trying
  // counters.
  const B sps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01}, pps = {0x68, 0xCE, 0x3C, 0x80};
  const B sliced =
      annexb({{4, sps}, {4, pps}, {4, nal(0x65, ramp(4000, 29, 0))}, {3, nal(0x65, ramp(90, 3))}});
  std::vector<VideoCase> video = {
      {"parameter sets and a slice", a, 42, annexb({{4, sps}, {4, pps}, {4, nal(0x65, ramp(200, 13, 0))}})},
      {"four slices, short codes", b, 7,
       annexb({{4, nal(0x09, {0xF0})},
               {4, nal(0x65, ramp(300, 1))},
               {3, nal(0x65, ramp(1, 1))},
               {3, nal(0x65, ramp(700, 7))},
               {3, nal(0x65, {})}})},
      {"plain zero runs and trailing zeros", a, 9,
       annexb({{4, nal(0x41, {1, 0, 0, 3, 0, 0, 3, 1, 0, 0})}, {3, nal(0x41, {0, 0, 3, 2})}})},
  };
  auto piece_end = [](const B& sealed, std::size_t nal_index) {
    const auto nals = *split_nal_units(sealed);
    return B(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(nals[nal_index].end));
  };
  struct Search {
    const char* name;
    std::function<bool(const B&)> found;
  };
  const std::vector<Search> searches = {
      {"a piece ending in 00 before a short start code",
       [&](const B& s) { return ends_in(piece_end(s, 2), 0); }},
      {"a piece ending in 03", [&](const B& s) { return ends_in(piece_end(s, 2), 3); }},
      {"00 00 00 in the ciphertext", [&](const B& s) { return has_run(piece_end(s, 2), 0); }},
      {"00 00 01 in the ciphertext", [&](const B& s) { return has_run(piece_end(s, 2), 1); }},
  };
  for (const Search& s : searches) {
    bool found = false;
    // Counters without zero bytes: the runs come from the ciphertext.
    for (std::uint32_t counter = 0x01010101; counter < 0x01010101 + 200000 && !found; ++counter) {
      if (s.found(*seal_video_frame(a, counter, sliced))) {
        video.push_back({s.name, a, counter, sliced});
        found = true;
      }
    }
    ASSERT_TRUE(found) << s.name;
  }

  // Round 1: the peer seals the same inputs and opens ours.
  std::string input = "KEY " + room_key_to_text(keys) + "\n";
  std::vector<B> ours;
  for (const AudioCase& c : audio) {
    ours.push_back(*seal_audio_frame(*c.sender, c.video, c.counter, c.sender_byte, c.payload));
    input += "SEALA " + hex(B(c.sender->id.begin(), c.sender->id.end())) + (c.video ? " bild " : " ton ") +
             std::to_string(c.counter) + " " + std::to_string(c.sender_byte) + " " + hex(c.payload) + "\n";
    input += "OPENA " + hex(ours.back()) + "\n";
  }
  std::vector<B> ours_video;
  for (const VideoCase& c : video) {
    ours_video.push_back(*seal_video_frame(c.sender, c.counter, c.unit));
    input += "SEALV " + hex(B(c.sender.id.begin(), c.sender.id.end())) + " " + std::to_string(c.counter) +
             " " + hex(c.unit) + "\n";
    input += "OPENV " + hex(ours_video.back()) + "\n";
  }
  // Under another room's key the peer refuses all of it.
  input += "KEY " + room_key_to_text(other) + "\n";
  for (const B& f : ours) input += "OPENA " + hex(f) + "\n";
  for (const B& u : ours_video) input += "OPENV " + hex(u) + "\n";

  const auto answers = run_peer("run", input);
  ASSERT_EQ(answers.size(), 2 + 2 * (audio.size() + video.size()) + audio.size() + video.size());
  std::size_t at = 0;
  EXPECT_EQ(answers[at++], "OK");
  MediaOpener opener(keys);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const AudioCase& c = audio[i];
    const B theirs = unhex(answers[at++]);
    EXPECT_EQ(theirs, ours[i]) << "audio " << i;
    // We open theirs; a frame under the video key opens as no audio.
    auto opened = open_audio_frame(keys, theirs);
    EXPECT_EQ(opened.has_value(), !c.video) << "audio " << i;
    if (opened) {
      EXPECT_EQ(opened->bytes, c.payload);
    }
    const std::string want = std::to_string(c.counter) + " " +
                             hex(B(c.sender->id.begin(), c.sender->id.end())) + " " + hex(c.payload);
    EXPECT_EQ(answers[at++], c.video ? "NONE" : want) << "audio " << i;
  }
  for (std::size_t i = 0; i < video.size(); ++i) {
    const VideoCase& c = video[i];
    const B theirs = unhex(answers[at++]);
    EXPECT_EQ(theirs, ours_video[i]) << c.name;
    auto opened = opener.open_video(theirs);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(*opened, c.unit) << c.name;
    EXPECT_EQ(answers[at++], std::to_string(c.counter) + " " +
                                 hex(B(c.sender.id.begin(), c.sender.id.end())) + " " + hex(c.unit))
        << c.name;
  }
  EXPECT_EQ(answers[at++], "OK");
  for (std::size_t i = 0; i < audio.size() + video.size(); ++i) EXPECT_EQ(answers[at++], "NONE") << i;
}

TEST(SealInterop, SplitsAgreeOnEdgeCases) {
  const std::vector<B> inputs = {
      {},
      {0, 0},
      {0xAA, 0, 0, 0, 1, 0x65, 7},
      {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 1, 0x41},
      {0, 0, 1, 0x09, 0, 0, 1, 0x41, 5},
      {0, 0, 1, 0x65, 9, 0, 0, 1},
      {0, 0, 1, 0, 0, 1, 0x41, 5},
      {0, 0, 1, 0, 0, 0, 1, 0x41, 5},
      {0, 0, 0, 0, 0, 1, 0x41, 0, 0, 0},
  };
  std::string input;
  for (const B& b : inputs) input += "SPLIT " + hex(b) + "\n";
  const auto answers = run_peer("run", input);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = split_nal_units(inputs[i]);
    std::string text;
    if (!ours) {
      text = "MALFORMED";
    } else if (ours->empty()) {
      text = "EMPTY";
    } else {
      for (const NalSpan& n : *ours)
        text += (text.empty() ? "" : " ") + std::to_string(n.start) + "," + std::to_string(n.header) + "," +
                std::to_string(n.end);
    }
    EXPECT_EQ(answers[i], text) << hex(inputs[i]);
  }
}

TEST(SealInterop, TestVectorsOfTheProgramCheckOut) {
  test::TempConfig cfg;
  test::Child program({(test::build_dir() / "z-elmora-headless").string(), "--e2evektor"},
                      {{"QX_CONFIG", cfg.str()}, {"HOME", cfg.str()}});
  ASSERT_EQ(program.wait_exit(60s), 0) << program.output();
  const std::string printed = program.output();
  EXPECT_EQ(lines_of(printed).size(), 5u) << printed;
  EXPECT_EQ(run_peer("vectors", printed), std::vector<std::string>{"OK"}) << printed;
}

}  // namespace
}  // namespace ze
