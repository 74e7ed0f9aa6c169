#pragma once
// IMA ADPCM frames of session audio, 4:1 against 16-bit samples: a 3-byte
// header (first sample, step index) and two 4-bit codes a byte, the earlier
// in the low nibble. Every frame starts afresh, so a lost one costs only
// itself. Also the level of a block of samples for the meters.

#include <cstdint>
#include <span>
#include <vector>

namespace ze {

// Stream parameters of session audio.
inline constexpr std::uint32_t kAudioRate = 24000;
inline constexpr std::size_t kFrameSamples = 480;  // 20 ms
inline constexpr std::size_t kFrameBytes = 243;    // 3 + 480 / 2
// The step index every frame starts with.
inline constexpr std::uint8_t kStartIndex = 24;

// 3 + ceil(n / 2) bytes; never fails.
std::vector<std::uint8_t> adpcm_encode(std::span<const std::int16_t> samples);

// 2 * (size - 3) samples; a frame shorter than 4 bytes gives none. Step
// indices above 88 count as 88.
std::vector<std::int16_t> adpcm_decode(std::span<const std::uint8_t> frame);

// 0..100: the mean magnitude against 3000 (3000 and more is 100).
std::uint32_t block_level(std::span<const std::int16_t> samples);

}  // namespace ze
