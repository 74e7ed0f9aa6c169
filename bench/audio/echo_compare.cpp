// Our echo canceller beside the WebRTC audio processing library's on the
// same recording: a microphone signal holding the far signal's echo and, in
// some stretches, near speech. Prints the echo return loss enhancement after
// convergence (where only echo is heard) and how much of the near speech
// survives (correlation of the output with the clean near speech).
//
//   echo_compare MIC.f32 FAR.f32 NEAR.f32 [--delay-ms D] [--converge-s S]
//   echo_compare --synth FAR.f32 NEAR.f32 [--delay-ms D] [--converge-s S]
//
// --dump DIR writes the aligned signals and both outputs there.
// All files are raw 32-bit float, 48 kHz mono. MIC is what the microphone
// recorded, FAR the signal played on the speaker, NEAR the near speech as it
// was played into the microphone; the lags of FAR and NEAR inside MIC are
// found by cross-correlation, and the far reference is handed to both
// cancellers D ms (default 40) ahead of its echo, as a device path would.
// With --synth the microphone is made here: the far signal through a room
// (D ms late, a third of its level, a decaying tail) plus NEAR.
// bench/audio/echo_compare.sh records MIC through a private sound server.

#include <fmt/format.h>
#include <kiss_fft.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/echo.h"

// The library's headers need these; its pkg-config flags give them too.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace {

using Signal = std::vector<float>;
constexpr std::size_t RATE = 48000;
constexpr std::size_t BLOCK = ze::ECHO_BLOCK;

std::optional<Signal> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Signal s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  return s;
}

void write_f32(const std::string& path, const Signal& s) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
}

// The lag (-max_lag .. max_lag samples, positive when late) at which
// `part` lies inside `whole`: the two recordings start a little apart.
long find_lag(const Signal& whole, const Signal& part, long max_lag) {
  const std::size_t n =
      static_cast<std::size_t>(kiss_fft_next_fast_size(static_cast<int>(whole.size() + part.size())));
  std::vector<std::complex<float>> a(n), b(n), c(n);
  for (std::size_t i = 0; i < whole.size(); ++i) a[i] = whole[i];
  for (std::size_t i = 0; i < part.size(); ++i) b[i] = part[i];
  kiss_fft_cfg fwd = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  kiss_fft_cfg inv = kiss_fft_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  auto* ka = reinterpret_cast<kiss_fft_cpx*>(a.data());
  auto* kb = reinterpret_cast<kiss_fft_cpx*>(b.data());
  kiss_fft(fwd, ka, reinterpret_cast<kiss_fft_cpx*>(c.data()));
  kiss_fft(fwd, kb, ka);
  for (std::size_t i = 0; i < n; ++i) c[i] *= std::conj(a[i]);
  kiss_fft(inv, reinterpret_cast<kiss_fft_cpx*>(c.data()), kb);
  kiss_fft_free(fwd);
  kiss_fft_free(inv);
  auto at = [&](long lag) {
    return b[static_cast<std::size_t>((lag + static_cast<long>(n)) % static_cast<long>(n))].real();
  };
  long best = 0;
  for (long lag = -max_lag; lag <= max_lag; ++lag)
    if (at(lag) > at(best)) best = lag;
  return best;
}

// `s` placed on the microphone's time line `lag` samples late (lag may be
// negative), cut or padded to n samples.
Signal shifted(const Signal& s, long lag, std::size_t n) {
  Signal out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const long j = static_cast<long>(i) - lag;
    if (j >= 0 && static_cast<std::size_t>(j) < s.size()) out[i] = s[static_cast<std::size_t>(j)];
  }
  return out;
}

double block_energy(const Signal& s, std::size_t b) {
  double e = 0.0;
  for (std::size_t n = b * BLOCK; n < (b + 1) * BLOCK; ++n) e += static_cast<double>(s[n]) * s[n];
  return e;
}

struct Run {
  Signal out;
  double us_per_block = 0.0;
};

Run run_ours(const Signal& mic, const Signal& far) {
  ze::EchoCanceller c = ze::new_echo_canceller();
  Run r;
  r.out.reserve(mic.size());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + BLOCK <= mic.size(); at += BLOCK) {
    const auto o = ze::cancel_echo_block(c, std::span<const float, BLOCK>(mic.data() + at, BLOCK),
                                         std::span<const float, BLOCK>(far.data() + at, BLOCK));
    r.out.insert(r.out.end(), o.begin(), o.end());
  }
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  r.us_per_block = us / static_cast<double>(mic.size() / BLOCK);
  return r;
}

// The library's canceller with its extended filter and its own delay
// estimate, told the bulk delay as a client would be; nothing else of its
// processing is switched on.
std::optional<Run> run_webrtc(const Signal& mic, const Signal& far, int delay_ms) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm || apm->echo_cancellation()->Enable(true) != 0) return std::nullopt;
  const webrtc::StreamConfig stream(static_cast<int>(RATE), 1);
  Run r;
  r.out.reserve(mic.size());
  Signal in(BLOCK), out(BLOCK), rev(BLOCK);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + BLOCK <= mic.size(); at += BLOCK) {
    const float* far_ch = far.data() + at;
    float* rev_ch = rev.data();
    if (apm->ProcessReverseStream(&far_ch, stream, stream, &rev_ch) != 0) return std::nullopt;
    apm->set_stream_delay_ms(delay_ms);
    std::copy_n(mic.begin() + static_cast<long>(at), BLOCK, in.begin());
    const float* in_ch = in.data();
    float* out_ch = out.data();
    if (apm->ProcessStream(&in_ch, stream, stream, &out_ch) != 0) return std::nullopt;
    r.out.insert(r.out.end(), out.begin(), out.end());
  }
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  r.us_per_block = us / static_cast<double>(mic.size() / BLOCK);
  return r;
}

struct Figures {
  double erle_db;
  double near_kept;
};

// ERLE over the blocks after `from_block` where the near speaker is silent
// and the far side plays; near kept: the best correlation (over lags of at
// most 20 ms: the library's output comes about 8 ms late at 48 kHz) of the
// output with the clean near speech over the blocks where it speaks.
Figures measure(const Signal& mic, const Signal& out, const Signal& near_clean, const Signal& far_ref,
                std::size_t from_block) {
  double in_e = 0.0, out_e = 0.0;
  std::vector<std::size_t> talk;
  const std::size_t blocks = out.size() / BLOCK;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double near_e = block_energy(near_clean, b);
    if (near_e > 1e-4 * BLOCK) talk.push_back(b);
    if (b >= from_block && near_e < 1e-9 * BLOCK && block_energy(far_ref, b) > 1e-5 * BLOCK) {
      in_e += block_energy(mic, b);
      out_e += block_energy(out, b);
    }
  }
  double best = 0.0;
  for (std::size_t lag = 0; lag <= 2 * BLOCK; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t b : talk)
      for (std::size_t n = b * BLOCK; n < (b + 1) * BLOCK && n + lag < out.size(); ++n) {
        const double x = near_clean[n], y = out[n + lag];
        xy += x * y, xx += x * x, yy += y * y;
      }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return {10.0 * std::log10((in_e + 1e-12) / (out_e + 1e-12)), best};
}

int usage() {
  fmt::print(stderr,
             "Aufruf: echo_compare MIC.f32 FAR.f32 NEAR.f32 [--delay-ms D] [--converge-s S]\n"
             "        echo_compare --synth FAR.f32 NEAR.f32 [--delay-ms D] [--converge-s S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  bool synth = false;
  std::string dump;
  int delay_ms = 40;
  double converge_s = 4.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--synth") {
      synth = true;
    } else if (a == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if ((a == "--delay-ms" || a == "--converge-s") && i + 1 < argc) {
      char* end = nullptr;
      const double v = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(v >= 0.0) || v > 150.0) return usage();
      if (a == "--delay-ms")
        delay_ms = static_cast<int>(v);
      else
        converge_s = v;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != (synth ? 2u : 3u)) return usage();
  std::vector<Signal> in;
  for (const auto& f : files) {
    auto s = read_f32(f);
    if (!s || s->empty()) {
      fmt::print(stderr, "echo_compare: {} nicht lesbar oder leer\n", f);
      return 1;
    }
    in.push_back(std::move(*s));
  }
  const std::size_t delay = static_cast<std::size_t>(delay_ms) * RATE / 1000;

  Signal mic, far_ref, near_clean;
  long far_lag = 0, near_lag = 0;
  if (synth) {
    const Signal &far = in[0], &near = in[1];
    const std::size_t n = far.size() / BLOCK * BLOCK;
    far_ref = shifted(far, 0, n);
    near_clean = shifted(near, 0, n);
    mic = near_clean;
    float g = 0.33f;
    for (std::size_t d = delay, k = 0; d < delay + 4800;
         d += k == 0 ? 97 : 211, ++k, g *= k == 1 ? 0.5f : -0.72f)
      for (std::size_t i = d; i < n; ++i) mic[i] += g * far[i - d];
  } else {
    const Signal &rec = in[0], &far = in[1], &near = in[2];
    const std::size_t n = rec.size() / BLOCK * BLOCK;
    mic.assign(rec.begin(), rec.begin() + static_cast<long>(n));
    far_lag = find_lag(mic, far, 3 * static_cast<long>(RATE));
    near_lag = find_lag(mic, near, 3 * static_cast<long>(RATE));
    far_ref = shifted(far, far_lag - static_cast<long>(delay), n);
    near_clean = shifted(near, near_lag, n);
  }

  const Run ours = run_ours(mic, far_ref);
  const auto theirs = run_webrtc(mic, far_ref, delay_ms);
  if (!theirs) {
    fmt::print(stderr, "echo_compare: WebRTC-Tonverarbeitung nicht nutzbar\n");
    return 1;
  }
  if (!dump.empty()) {
    write_f32(dump + "/mic.f32", mic);
    write_f32(dump + "/far_ref.f32", far_ref);
    write_f32(dump + "/near_clean.f32", near_clean);
    write_f32(dump + "/out_ours.f32", ours.out);
    write_f32(dump + "/out_webrtc.f32", theirs->out);
  }
  const std::size_t from = static_cast<std::size_t>(converge_s * RATE) / BLOCK;
  const Figures raw = measure(mic, mic, near_clean, far_ref, from);
  const Figures a = measure(mic, ours.out, near_clean, far_ref, from);
  const Figures b = measure(mic, theirs->out, near_clean, far_ref, from);

  fmt::print("signal {:.1f} s, {}; far reference {} ms ahead of its echo\n", mic.size() / double(RATE),
             synth ? "synthetic room"
                   : fmt::format("recorded (far at {:+} ms, near at {:+} ms)", far_lag * 1000 / long{RATE},
                                 near_lag * 1000 / long{RATE}),
             delay_ms);
  fmt::print("{:<26} {:>10} {:>10} {:>12}\n", "canceller", "ERLE dB", "near kept", "us/10 ms");
  fmt::print("{:<26} {:>10.1f} {:>10.3f} {:>12}\n", "none (microphone)", raw.erle_db, raw.near_kept, "-");
  fmt::print("{:<26} {:>10.1f} {:>10.3f} {:>12.0f}\n", "ours", a.erle_db, a.near_kept, ours.us_per_block);
  fmt::print("{:<26} {:>10.1f} {:>10.3f} {:>12.0f}\n", "webrtc-audio-processing", b.erle_db, b.near_kept,
             theirs->us_per_block);
  return 0;
}
