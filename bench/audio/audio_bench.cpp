// Session audio's per-frame work on the microphone thread and in the receive
// path: ADPCM coding of one frame both ways, and the microphone's
// conversion from a 48 kHz device to the 24 kHz stream.

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/adpcm.h"
#include "audio/session_audio.h"

namespace {

std::vector<std::int16_t> speech_like(std::size_t n, double rate) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    s[i] =
        static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1730 * t));
  }
  return s;
}

// Argument: samples at 24 kHz (240 = 10 ms, 480 = one 20 ms packet).
void BM_AdpcmEncodeDecode(benchmark::State& state) {
  const auto frame = speech_like(static_cast<std::size_t>(state.range(0)), 24000);
  for (auto _ : state) {
    auto coded = ze::adpcm_encode(frame);
    auto decoded = ze::adpcm_decode(coded);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdpcmEncodeDecode)->Arg(240)->Arg(480);

// Argument: samples at 48 kHz (480 = 10 ms).
void BM_Resample48kTo24k(benchmark::State& state) {
  const auto block = speech_like(static_cast<std::size_t>(state.range(0)), 48000);
  for (auto _ : state) {
    auto out = ze::resample_linear(block, 48000, 24000);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Resample48kTo24k)->Arg(480)->Arg(960);

}  // namespace
