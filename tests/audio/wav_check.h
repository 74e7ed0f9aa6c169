#pragma once
// Reading back the WAV dumps of session audio: header fields, samples and
// the dominant frequency of what they hold.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ze::test {

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The samples after the 44-byte header (whatever the header says).
inline std::vector<std::int16_t> wav_samples(const std::string& bytes) {
  std::vector<std::int16_t> s;
  if (bytes.size() < 44) return s;
  s.resize((bytes.size() - 44) / 2);
  std::memcpy(s.data(), bytes.data() + 44, s.size() * 2);
  return s;
}

// Upward zero crossings per second: the frequency of a clean tone.
inline double dominant_frequency(const std::vector<std::int16_t>& s, double rate) {
  if (s.size() < 2) return 0;
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings * rate / static_cast<double>(s.size());
}

}  // namespace ze::test
