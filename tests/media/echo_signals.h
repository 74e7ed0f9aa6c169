#pragma once
// Signals for the echo canceller's tests: seeded noise, speech made with
// espeak-ng at test time, echo paths, and the canceller run over whole
// signals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/echo.h"
#include "support/pulse.h"
#include "support/support.h"

namespace ze::test {

using Signal = std::vector<float>;

inline Signal noise(std::size_t n, float rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, rms);
  Signal s(n);
  for (float& v : s) v = std::clamp(d(rng), -1.0f, 1.0f);
  return s;
}

inline Signal tone(std::size_t n, float hz, float amplitude) {
  Signal s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
  return s;
}

// One tap of an echo path: this many samples late, this gain.
struct Tap {
  std::size_t delay;
  float gain;
};

// The far signal as the microphone hears it through the taps.
inline Signal echo_of(const Signal& far, const std::vector<Tap>& path) {
  Signal out(far.size(), 0.0f);
  for (const Tap& t : path)
    for (std::size_t n = t.delay; n < far.size(); ++n) out[n] += t.gain * far[n - t.delay];
  return out;
}

// A room-like path: a direct tap after `delay` and a decaying tail.
inline std::vector<Tap> room_path(std::size_t delay, float gain) {
  std::vector<Tap> path{{delay, gain}};
  float g = gain * 0.5f;
  for (std::size_t d = delay + 97; d < delay + 4000; d += 211, g *= -0.72f) path.push_back({d, g});
  return path;
}

inline Signal mix(const Signal& a, const Signal& b) {
  Signal out(std::max(a.size(), b.size()), 0.0f);
  for (std::size_t n = 0; n < a.size(); ++n) out[n] += a[n];
  for (std::size_t n = 0; n < b.size(); ++n) out[n] += b[n];
  return out;
}

// The signal with everything outside [from, to) set to zero.
inline Signal window(Signal s, std::size_t from, std::size_t to) {
  for (std::size_t n = 0; n < s.size(); ++n)
    if (n < from || n >= to) s[n] = 0.0f;
  return s;
}

// Repeats or cuts the signal to n samples.
inline Signal fit(const Signal& s, std::size_t n) {
  Signal out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = s.empty() ? 0.0f : s[i % s.size()];
  return out;
}

inline double energy(const Signal& s, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t n = from; n < to && n < s.size(); ++n) e += static_cast<double>(s[n]) * s[n];
  return e;
}

inline void write_f32(const fs::path& p, const Signal& s) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
}

inline Signal read_f32(const fs::path& p) {
  const std::string bytes = read_file(p);
  Signal s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  return s;
}

// Runs a program to its end; its exit code and output.
inline std::pair<int, std::string> run_program(std::vector<std::string> argv) {
  if (argv[0].find('/') == std::string::npos) argv[0] = program_on_path(argv[0]);
  Child c(argv);
  const auto code = c.wait_exit(std::chrono::minutes(3));
  return {code.value_or(-1), c.output()};
}

// Spoken German text at 48 kHz mono with its peak at `peak`; empty (and a
// test failure) when espeak-ng or sox fail.
inline Signal speech(const fs::path& dir, const std::string& name, const std::string& voice,
                     const std::string& text, float peak) {
  const fs::path wav = dir / (name + ".wav"), raw = dir / (name + ".f32");
  auto [code, out] = run_program({"espeak-ng", "-v", voice, "-s", "150", "-w", wav.string(), text});
  EXPECT_EQ(code, 0) << out;
  std::tie(code, out) =
      run_program({"sox", wav.string(), "-t", "f32", "-r", "48000", "-c", "1", raw.string()});
  EXPECT_EQ(code, 0) << out;
  Signal s = code == 0 ? read_f32(raw) : Signal{};
  float top = 0.0f;
  for (float v : s) top = std::max(top, std::fabs(v));
  if (top > 0.0f)
    for (float& v : s) v *= peak / top;
  return s;
}

// The canceller over whole signals, block by block.
inline Signal cancel_all(EchoCanceller& c, const Signal& near, const Signal& far) {
  Signal out;
  for (std::size_t at = 0; at + ECHO_BLOCK <= near.size(); at += ECHO_BLOCK) {
    const auto block = cancel_echo_block(c, std::span<const float, ECHO_BLOCK>(near.data() + at, ECHO_BLOCK),
                                         std::span<const float, ECHO_BLOCK>(far.data() + at, ECHO_BLOCK));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Echo return loss enhancement in dB over [from, to).
inline double erle_db(const Signal& near, const Signal& out, std::size_t from, std::size_t to) {
  return 10.0 * std::log10((energy(near, from, to) + 1e-12) / (energy(out, from, to) + 1e-12));
}

}  // namespace ze::test
