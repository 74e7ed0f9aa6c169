#include "media/echo.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace ze {

namespace {

using Cpx = std::complex<float>;

constexpr float INV_FFT = 1.0f / static_cast<float>(ECHO_FFT);
constexpr float STEP = 0.1f;
constexpr float LEAK = 0.9999f;
constexpr float DOUBLE_TALK_RATIO = 0.7f;
constexpr float FAR_PEAK_MIN = 0.0001f;
// Per sample, relative to the square of the far peak: an echo estimate
// whose energy is below 4 x 480 x 1e-4 = 0.19 times the square of the far
// peak never counts as divergence (for speech, whose peaks are about four
// times its RMS, that is some 22 dB below the energy of a far block).
constexpr double DIVERGENCE_FLOOR = 1e-4;

FftPlan plan(bool inverse) {
  FftPlan p(kiss_fft_alloc(static_cast<int>(ECHO_FFT), inverse ? 1 : 0, nullptr, nullptr));
  if (!p) throw std::bad_alloc();
  return p;
}

// std::complex and kiss_fft_cpx are both two floats, real part first.
void transform(const FftPlan& p, const Cpx* in, Cpx* out) {
  kiss_fft(p.get(), reinterpret_cast<const kiss_fft_cpx*>(in), reinterpret_cast<kiss_fft_cpx*>(out));
}

// Spectrum of 480 zeros followed by the block (the overlap-save window of
// an error or echo block).
void tail_spectrum(EchoCanceller& c, std::span<const float, ECHO_BLOCK> block, Cpx* out) {
  std::fill_n(c.time_buf.begin(), ECHO_BLOCK, Cpx{});
  for (std::size_t n = 0; n < ECHO_BLOCK; ++n) c.time_buf[ECHO_BLOCK + n] = Cpx(block[n], 0.0f);
  transform(c.forward, c.time_buf.data(), out);
}

// The last 480 samples of the inverse transform, scaled by 1/960.
void inverse_tail(EchoCanceller& c, const Cpx* spectrum, std::span<float, ECHO_BLOCK> out) {
  transform(c.inverse, spectrum, c.time_buf.data());
  for (std::size_t n = 0; n < ECHO_BLOCK; ++n) out[n] = c.time_buf[ECHO_BLOCK + n].real() * INV_FFT;
}

Cpx* partition(EchoSpectrum& s, std::size_t j) {
  return s.data() + j * ECHO_FFT;
}

const Cpx* far_of(const EchoCanceller& c, std::size_t j) {
  return c.far_spectra.data() + ((c.ring_position + ECHO_PARTITIONS - j) % ECHO_PARTITIONS) * ECHO_FFT;
}

// Spelled out: std::complex's operator* checks for infinities on every
// product, which keeps the bin loops from being vectorised.
inline Cpx mul(Cpx a, Cpx b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Cpx mul_conj(Cpx a, Cpx b) {
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
inline float power(Cpx a) {
  return a.real() * a.real() + a.imag() * a.imag();
}

double energy(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// Eight running maxima side by side, which the compiler keeps in one
// vector register.
float peak(std::span<const float, ECHO_BLOCK> x) {
  float lane[8] = {};
  for (std::size_t n = 0; n < ECHO_BLOCK; n += 8)
    for (std::size_t i = 0; i < 8; ++i) {
      const float v = std::fabs(x[n + i]);
      lane[i] = v > lane[i] ? v : lane[i];
    }
  return *std::max_element(std::begin(lane), std::end(lane));
}

void push_far_peak(EchoCanceller& c, float p) {
  if (c.far_peak_count == ECHO_PEAK_BLOCKS) {
    std::copy(c.far_peaks.begin() + 1, c.far_peaks.end(), c.far_peaks.begin());
    --c.far_peak_count;
  }
  c.far_peaks[c.far_peak_count++] = p;
}

// Y[k] := sum over the partitions of W[j][k] X[j][k], a run of bins at a
// time so that the sums stay in registers instead of going through memory
// once per partition.
void echo_estimate(EchoCanceller& c) {
  constexpr std::size_t RUN = 16;
  static_assert(ECHO_FFT % RUN == 0);
  const Cpx* x[ECHO_PARTITIONS];
  for (std::size_t j = 0; j < ECHO_PARTITIONS; ++j) x[j] = far_of(c, j);
  for (std::size_t k0 = 0; k0 < ECHO_FFT; k0 += RUN) {
    float re[RUN] = {}, im[RUN] = {};
    for (std::size_t j = 0; j < ECHO_PARTITIONS; ++j) {
      const Cpx* w = partition(c.weights, j) + k0;
      const Cpx* xj = x[j] + k0;
      for (std::size_t i = 0; i < RUN; ++i) {
        re[i] += w[i].real() * xj[i].real() - w[i].imag() * xj[i].imag();
        im[i] += w[i].real() * xj[i].imag() + w[i].imag() * xj[i].real();
      }
    }
    for (std::size_t i = 0; i < RUN; ++i) c.echo_spectrum[k0 + i] = Cpx(re[i], im[i]);
  }
}

void scale_weights(EchoCanceller& c, float factor) {
  for (Cpx& w : c.weights) w *= factor;
}

// One normalised gradient step on every partition, each followed by the
// gradient constraint (only the first 480 taps of a partition may be
// non-zero) and the leak.
void adapt(EchoCanceller& c) {
  // P[k] := 0.8 P[k] + 0.2 x (far power of bin k over all kept blocks),
  // floored at 5 % of its mean so quiet bins do not get huge steps.
  float* step = c.step_buf.data();
  std::fill_n(step, ECHO_FFT, 0.0f);
  for (std::size_t s = 0; s < ECHO_PARTITIONS; ++s) {
    const Cpx* x = partition(c.far_spectra, s);
    for (std::size_t k = 0; k < ECHO_FFT; ++k) step[k] += power(x[k]);
  }
  double total = 0.0;
  for (std::size_t k = 0; k < ECHO_FFT; ++k) {
    c.far_power[k] = 0.8f * c.far_power[k] + 0.2f * step[k];
    total += c.far_power[k];
  }
  const float floor = std::max(0.05f * static_cast<float>(total / ECHO_FFT), 0.001f);
  for (std::size_t k = 0; k < ECHO_FFT; ++k) {
    c.far_power[k] = std::max(c.far_power[k], floor);
    step[k] = STEP / c.far_power[k];
  }

  const Cpx* e = c.error_spectrum.data();
  for (std::size_t j = 0; j < ECHO_PARTITIONS; ++j) {
    Cpx* w = partition(c.weights, j);
    const Cpx* x = far_of(c, j);
    for (std::size_t k = 0; k < ECHO_FFT; ++k) w[k] += step[k] * mul_conj(e[k], x[k]);
    transform(c.inverse, w, c.time_buf.data());
    // Scale, leak and constraint in one pass: real taps 0..479 stay.
    for (std::size_t n = 0; n < ECHO_BLOCK; ++n)
      c.time_buf[n] = Cpx(c.time_buf[n].real() * (INV_FFT * LEAK), 0.0f);
    std::fill(c.time_buf.begin() + ECHO_BLOCK, c.time_buf.end(), Cpx{});
    transform(c.forward, c.time_buf.data(), w);
  }
}

// Residual echo suppression on the error spectrum E2 (in error_spectrum):
// each bin keeps the share of its power that the echo estimate does not
// explain, smoothed over blocks and never below 0.05.
void post_filter(EchoCanceller& c) {
  Cpx* e2 = c.error_spectrum.data();
  const Cpx* ye = c.echo_est_spectrum.data();
  for (std::size_t k = 0; k < ECHO_FFT; ++k) {
    const float pe = power(e2[k]);
    float g = pe / (pe + 2.0f * power(ye[k]) + 1e-9f);
    g = std::clamp(g, 0.05f, 1.0f);
    c.post_gains[k] = 0.7f * c.post_gains[k] + 0.3f * g;
    e2[k] *= c.post_gains[k];
  }
}

}  // namespace

void FftPlanFree::operator()(kiss_fft_state* p) const {
  kiss_fft_free(p);
}

EchoCanceller new_echo_canceller() {
  EchoCanceller c;
  c.forward = plan(false);
  c.inverse = plan(true);
  c.weights.assign(ECHO_PARTITIONS * ECHO_FFT, Cpx{});
  c.far_spectra.assign(ECHO_PARTITIONS * ECHO_FFT, Cpx{});
  c.far_power.assign(ECHO_FFT, 1e-6f);
  c.post_gains.assign(ECHO_FFT, 1.0f);
  c.time_buf.assign(ECHO_FFT, Cpx{});
  c.echo_spectrum.assign(ECHO_FFT, Cpx{});
  c.error_spectrum.assign(ECHO_FFT, Cpx{});
  c.echo_est_spectrum.assign(ECHO_FFT, Cpx{});
  c.step_buf.assign(ECHO_FFT, 0.0f);
  return c;
}

std::array<float, ECHO_BLOCK> cancel_echo_block(EchoCanceller& c, std::span<const float, ECHO_BLOCK> near,
                                                std::span<const float, ECHO_BLOCK> far) {
  // Far spectrum of the previous and this block (overlap-save input).
  for (std::size_t n = 0; n < ECHO_BLOCK; ++n) {
    c.time_buf[n] = Cpx(c.far_history[n], 0.0f);
    c.time_buf[ECHO_BLOCK + n] = Cpx(far[n], 0.0f);
  }
  std::copy(far.begin(), far.end(), c.far_history.begin());
  c.ring_position = (c.ring_position + 1) % ECHO_PARTITIONS;
  transform(c.forward, c.time_buf.data(), partition(c.far_spectra, c.ring_position));

  // Echo estimate: the sum of every partition's filtered far spectrum.
  echo_estimate(c);
  const Cpx* y = c.echo_spectrum.data();
  std::array<float, ECHO_BLOCK> echo;
  inverse_tail(c, y, echo);

  std::array<float, ECHO_BLOCK> error;
  for (std::size_t n = 0; n < ECHO_BLOCK; ++n) error[n] = near[n] - echo[n];

  // Activity: adapt only while the far side plays and the near side is
  // not louder than an echo of it could be (double talk).
  const float near_peak = peak(near);
  push_far_peak(c, peak(far));
  const float far_peak = *std::max_element(c.far_peaks.begin(), c.far_peaks.begin() + c.far_peak_count);
  const double far_energy = energy(far);
  // One error spectrum serves the adaptation and the post-filter.
  tail_spectrum(c, error, c.error_spectrum.data());
  if (near_peak <= DOUBLE_TALK_RATIO * far_peak && far_peak > FAR_PEAK_MIN && far_energy + 1e-9 > 1e-6)
    adapt(c);

  // A filter whose estimate is far louder than the microphone has diverged.
  // Only while the far side plays (in its silence the filter keeps its
  // weights), and only an estimate that is not negligible beside the far
  // signal: at every far onset the microphone hears nothing for the echo
  // path's delay, and the small error of a sound filter there is no
  // divergence.
  const double far_floor = DIVERGENCE_FLOOR * ECHO_BLOCK * static_cast<double>(far_peak) * far_peak;
  if (far_peak > FAR_PEAK_MIN && energy(echo) > 4.0 * (energy(near) + far_floor + 1e-12))
    scale_weights(c, 0.5f);

  tail_spectrum(c, echo, c.echo_est_spectrum.data());
  post_filter(c);
  std::array<float, ECHO_BLOCK> out;
  inverse_tail(c, c.error_spectrum.data(), out);
  return out;
}

}  // namespace ze
