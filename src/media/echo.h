#pragma once
// The meeting's acoustic echo canceller: removes from the microphone what
// the own speaker played. A partitioned-block frequency-domain adaptive
// filter (overlap-save, 960-point transforms, 20 partitions of 480 samples,
// so it models 200 ms of echo path) with a normalised step, a gradient
// constraint, a small leak, a guard that halves a diverged filter, a
// double-talk guard on sample peaks and a spectral post-filter for the
// residual echo. One canceller per audio run, used by one thread only.

#include <array>
#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct kiss_fft_state;

namespace ze {

inline constexpr std::size_t ECHO_BLOCK = 480;       // samples per block, 10 ms at 48 kHz
inline constexpr std::size_t ECHO_FFT = 960;         // transform size
inline constexpr std::size_t ECHO_PARTITIONS = 20;   // filter partitions (and far spectra kept)
inline constexpr std::size_t ECHO_PEAK_BLOCKS = 20;  // far peaks kept, 200 ms

using EchoSpectrum = std::vector<std::complex<float>>;

struct FftPlanFree {
  void operator()(kiss_fft_state* plan) const;
};
using FftPlan = std::unique_ptr<kiss_fft_state, FftPlanFree>;

struct EchoCanceller {
  FftPlan forward;  // unnormalised
  FftPlan inverse;  // unnormalised: every inverse is followed by 1/960
  // Partition j (0 = newest far data) at [j * 960, (j + 1) * 960).
  EchoSpectrum weights;
  // Ring of the last 20 far spectra, slot s at [s * 960, (s + 1) * 960).
  EchoSpectrum far_spectra;
  std::size_t ring_position = 0;
  std::array<float, ECHO_BLOCK> far_history{};
  std::vector<float> far_power;   // P[k], smoothed far power per bin
  std::vector<float> post_gains;  // G[k], smoothed post-filter gain per bin
  // Peak magnitudes of the last far blocks, oldest first; at most 20.
  std::array<float, ECHO_PEAK_BLOCKS> far_peaks{};
  std::size_t far_peak_count = 0;

  // Scratch of one block, so that a block allocates nothing.
  EchoSpectrum time_buf, echo_spectrum, error_spectrum, echo_est_spectrum;
  std::vector<float> step_buf;
};

// A canceller in its initial state: zero weights and far spectra, far
// power 1e-6, post-filter gains 1.0, no far peaks.
EchoCanceller new_echo_canceller();

// Cancels the echo of one 10 ms block: near is the microphone, far what the
// speaker played at the same moment. Returns the 480 cleaned samples and
// adapts the filter.
std::array<float, ECHO_BLOCK> cancel_echo_block(EchoCanceller& canceller,
                                                std::span<const float, ECHO_BLOCK> near,
                                                std::span<const float, ECHO_BLOCK> far);

}  // namespace ze
