#include "audio/adpcm.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ze {
namespace {

constexpr std::array<std::int32_t, 89> kStep = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<int, 16> kIndexStep = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int kMaxIndex = 88;

// One step of the coder, shared by both directions: moves predictor and
// index by the code.
void apply_code(std::int32_t& predictor, int& index, std::uint8_t code) {
  const std::int32_t step = kStep[static_cast<std::size_t>(index)];
  std::int32_t delta = step >> 3;
  if (code & 4) delta += step;
  if (code & 2) delta += step >> 1;
  if (code & 1) delta += step >> 2;
  predictor = (code & 8) ? predictor - delta : predictor + delta;
  predictor = std::clamp<std::int32_t>(predictor, -32768, 32767);
  index = std::clamp(index + kIndexStep[code & 15], 0, kMaxIndex);
}

std::uint8_t choose_code(std::int32_t predictor, int index, std::int32_t sample) {
  const std::int32_t step = kStep[static_cast<std::size_t>(index)];
  std::int32_t diff = sample - predictor;
  std::uint8_t code = diff < 0 ? 8 : 0;
  std::int32_t d = std::abs(diff);
  if (d >= step) code |= 4, d -= step;
  if (d >= step >> 1) code |= 2, d -= step >> 1;
  if (d >= step >> 2) code |= 1;
  return code;
}

}  // namespace

std::vector<std::uint8_t> adpcm_encode(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {0x00, 0x00, kStartIndex};
  std::vector<std::uint8_t> out;
  out.reserve(3 + (samples.size() + 1) / 2);
  std::int32_t predictor = samples[0];
  int index = kStartIndex;
  const auto first = static_cast<std::uint16_t>(samples[0]);
  out.push_back(static_cast<std::uint8_t>(first & 0xff));
  out.push_back(static_cast<std::uint8_t>(first >> 8));
  out.push_back(kStartIndex);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint8_t code = choose_code(predictor, index, samples[i]);
    apply_code(predictor, index, code);
    if (i % 2 == 0)
      out.push_back(code);
    else
      out.back() |= static_cast<std::uint8_t>(code << 4);
  }
  return out;
}

std::vector<std::int16_t> adpcm_decode(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return {};
  std::int32_t predictor = static_cast<std::int16_t>(frame[0] | (frame[1] << 8));
  int index = std::min<int>(frame[2], kMaxIndex);
  std::vector<std::int16_t> out;
  out.reserve(2 * (frame.size() - 3));
  for (std::size_t i = 3; i < frame.size(); ++i) {
    for (std::uint8_t code :
         {static_cast<std::uint8_t>(frame[i] & 15), static_cast<std::uint8_t>(frame[i] >> 4)}) {
      apply_code(predictor, index, code);
      out.push_back(static_cast<std::int16_t>(predictor));
    }
  }
  return out;
}

std::uint32_t block_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0;
  std::uint64_t sum = 0;
  for (std::int16_t s : samples) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int32_t>(s)));
  const std::uint64_t mean = sum / samples.size();
  const float level = static_cast<float>(mean) / 3000.0f * 100.0f;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(level), 100);
}

}  // namespace ze
