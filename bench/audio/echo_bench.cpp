// One 10 ms block of the echo canceller (480 samples, 960-point transforms)
// beside the bare KissFFT work of the same block: the transforms alone, in
// the same order and sizes. An adapting block does 45 transforms (far
// spectrum, echo estimate, error spectrum, an inverse and a forward per
// partition for the gradient constraint, echo spectrum, output), a block
// that does not adapt 5.

#include <benchmark/benchmark.h>
#include <kiss_fft.h>

#include <cmath>
#include <random>
#include <vector>

#include "media/echo.h"

namespace {

using ze::ECHO_BLOCK;
using ze::ECHO_FFT;

constexpr std::size_t SECOND = 48000;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> s(n);
  for (float& v : s) v = d(rng);
  return s;
}

// Far noise and its echo 10 ms late at a third of its level: every block
// adapts.
struct EchoSignals {
  std::vector<float> far = noise(SECOND, 1);
  std::vector<float> near = [this] {
    std::vector<float> s(far.size(), 0.0f);
    for (std::size_t n = 480; n < s.size(); ++n) s[n] = 0.33f * far[n - 480];
    return s;
  }();
};

void run_canceller(benchmark::State& state, bool far_silent) {
  const EchoSignals sig;
  const std::vector<float> silent(sig.far.size(), 0.0f);
  const std::vector<float>& far = far_silent ? silent : sig.far;
  ze::EchoCanceller c = ze::new_echo_canceller();
  std::size_t at = 0;
  auto next = [&] {
    auto out = ze::cancel_echo_block(c, std::span<const float, ECHO_BLOCK>(sig.near.data() + at, ECHO_BLOCK),
                                     std::span<const float, ECHO_BLOCK>(far.data() + at, ECHO_BLOCK));
    at += ECHO_BLOCK;
    if (at + ECHO_BLOCK > far.size()) at = 0;
    return out;
  };
  for (int i = 0; i < 200; ++i) next();  // past the start, filter converging
  for (auto _ : state) benchmark::DoNotOptimize(next());
  state.SetItemsProcessed(state.iterations() * ECHO_BLOCK);
}

void BM_EchoBlockAdapting(benchmark::State& state) {
  run_canceller(state, false);
}
void BM_EchoBlockFarSilent(benchmark::State& state) {
  run_canceller(state, true);
}

// Argument: transforms per block; forward and inverse alternate as in the
// canceller (an adapting block: 23 forward and 22 inverse).
void BM_BareKissFft960(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  kiss_fft_cfg fwd = kiss_fft_alloc(static_cast<int>(ECHO_FFT), 0, nullptr, nullptr);
  kiss_fft_cfg inv = kiss_fft_alloc(static_cast<int>(ECHO_FFT), 1, nullptr, nullptr);
  std::vector<kiss_fft_cpx> a(ECHO_FFT), b(ECHO_FFT);
  const auto src = noise(ECHO_FFT, 2);
  for (std::size_t i = 0; i < ECHO_FFT; ++i) a[i] = {src[i], 0.0f};
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      kiss_fft(i % 2 ? inv : fwd, a.data(), b.data());
      benchmark::DoNotOptimize(b.data());
    }
  }
  kiss_fft_free(fwd);
  kiss_fft_free(inv);
  state.SetItemsProcessed(state.iterations() * ECHO_BLOCK);
}

BENCHMARK(BM_EchoBlockAdapting);
BENCHMARK(BM_BareKissFft960)->Arg(45)->Arg(5);
BENCHMARK(BM_EchoBlockFarSilent);

}  // namespace
