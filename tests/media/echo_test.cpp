// The echo canceller: its guards and convergence on synthetic echo paths,
// and block-by-block agreement with an independent numpy reference on
// speech and noise.

#include "media/echo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "echo_signals.h"

namespace ze::test {
namespace {

constexpr std::size_t RATE = 48000;

using Block = std::array<float, ECHO_BLOCK>;

Block run_block(EchoCanceller& c, const Block& near, const Block& far) {
  return cancel_echo_block(c, near, far);
}

Block block_of(const Signal& s, std::size_t index) {
  Block b{};
  std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(index * ECHO_BLOCK), ECHO_BLOCK, b.begin());
  return b;
}

bool all_zero(const EchoSpectrum& s) {
  return std::all_of(s.begin(), s.end(), [](auto v) { return v == std::complex<float>{}; });
}

TEST(EchoCanceller, SilenceInGivesSilenceOutAndFiniteState) {
  EchoCanceller c = new_echo_canceller();
  const Block zero{};
  for (int i = 0; i < 50; ++i) {
    const Block out = run_block(c, zero, zero);
    ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << "block " << i;
  }
  EXPECT_TRUE(all_zero(c.weights));
  for (std::size_t k = 0; k < ECHO_FFT; ++k) {
    ASSERT_TRUE(std::isfinite(c.far_power[k]) && std::isfinite(c.post_gains[k])) << k;
    EXPECT_GE(c.post_gains[k], 0.05f);
  }
}

// Synthetic echo paths: after a few seconds the output holds far less
// energy than the microphone did.
TEST(EchoCanceller, ConvergesOnEchoPaths) {
  struct Case {
    const char* name;
    bool bursts;  // far noise 250 ms on, 250 ms off, like words
    std::vector<Tap> path;
    float min_erle_db;
  };
  const std::vector<Case> cases{
      {"gain 0.5 without delay", false, {{0, 0.5f}}, 25.0f},
      {"room path, 10 ms late", false, room_path(480, 0.4f), 15.0f},
      {"room path, 120 ms late", false, room_path(5760, 0.3f), 15.0f},
      // At each burst's onset the microphone is silent for 40 ms while a
      // converging filter already estimates a little echo: no divergence.
      {"bursts, 40 ms late, silent microphone between", true, {{1920, 0.33f}}, 15.0f},
  };
  const Signal steady = noise(6 * RATE, 0.1f, 7);
  Signal bursts = steady;
  for (std::size_t n = 0; n < bursts.size(); ++n)
    if (n % (RATE / 2) >= RATE / 4) bursts[n] = 0.0f;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EchoCanceller c = new_echo_canceller();
    const Signal& far = k.bursts ? bursts : steady;
    const Signal near = echo_of(far, k.path);
    const Signal out = cancel_all(c, near, far);
    EXPECT_GT(erle_db(near, out, 5 * RATE, 6 * RATE), k.min_erle_db);
    // Early on it has not converged yet: the guard above is not trivial.
    EXPECT_LT(erle_db(near, out, 0, RATE / 10), k.min_erle_db);
  }
}

// When the far side falls silent the estimate still draws on its last
// 200 ms while the microphone hears nothing: that is no divergence, the
// filter keeps its weights.
TEST(EchoCanceller, FarSilenceKeepsTheWeights) {
  EchoCanceller c = new_echo_canceller();
  const std::size_t talk = 2 * RATE;
  const Signal far = window(noise(talk + 30 * ECHO_BLOCK, 0.1f, 9), 0, talk);
  const Signal near = echo_of(far, {{480, 0.4f}});
  std::size_t b = 0;
  for (; b * ECHO_BLOCK < talk; ++b) run_block(c, block_of(near, b), block_of(far, b));
  const EchoSpectrum converged = c.weights;
  ASSERT_FALSE(all_zero(converged));
  for (; b * ECHO_BLOCK < far.size(); ++b) {
    run_block(c, block_of(near, b), block_of(far, b));
    ASSERT_EQ(c.weights, converged) << "block " << b - talk / ECHO_BLOCK << " of the silence";
  }
}

// An echo as loud as a steady far signal cannot be told from the near
// speaker talking: every block counts as double talk and nothing is learnt.
// (With noise, a block whose peak is well below the last 200 ms's largest
// does adapt.)
TEST(EchoCanceller, EchoAsLoudAsFarNeverAdapts) {
  EchoCanceller c = new_echo_canceller();
  const Signal far = tone(RATE, 440.0f, 0.3f);
  cancel_all(c, far, far);
  EXPECT_TRUE(all_zero(c.weights));
}

// A loud spike on the microphone during far speech is double talk: the
// weights are not adapted, but the divergence guard still halves them
// exactly when the estimate outweighs the microphone, and the post-filter
// still moves.
TEST(EchoCanceller, DoubleTalkFreezesAdaptationButNotGuardOrPostFilter) {
  EchoCanceller c = new_echo_canceller();
  const Signal far = noise(3 * RATE, 0.15f, 11);
  cancel_all(c, echo_of(far, {{0, 0.5f}}), far);
  ASSERT_FALSE(all_zero(c.weights));

  const Block far_block = block_of(noise(ECHO_BLOCK, 0.15f, 12), 0);
  struct Case {
    const char* name;
    float spike;
    bool halved;
  };
  // 0.6: above 0.7 x far peak, energy 0.36, below a quarter of the
  // estimate's (about 480 x 0.075^2). 0.95: still double talk, but louder
  // than a quarter of the estimate.
  for (const Case& k : {Case{"quiet spike", 0.6f, true}, Case{"loud spike", 0.95f, false}}) {
    SCOPED_TRACE(k.name);
    Block near{};
    near[100] = k.spike;
    const EchoSpectrum before = c.weights;
    const std::vector<float> gains_before = c.post_gains;
    run_block(c, near, far_block);
    for (std::size_t i = 0; i < before.size(); ++i)
      ASSERT_EQ(c.weights[i], k.halved ? before[i] * 0.5f : before[i]) << i;
    EXPECT_NE(c.post_gains, gains_before);
  }
}

// The double-talk test compares with the far peak of the last 20 blocks:
// a loud far block allows adaptation for itself and the 19 blocks after
// it, not for the 20th.
TEST(EchoCanceller, FarPeaksAreKeptFor20Blocks) {
  EchoCanceller c = new_echo_canceller();
  Signal loud = noise(ECHO_BLOCK, 0.05f, 5);
  loud[7] = 1.0f;
  Signal quiet = noise(ECHO_BLOCK, 0.05f, 6);
  for (float& v : quiet) v = std::clamp(v, -0.6f, 0.6f);
  quiet[9] = 0.6f;
  Block near = block_of(noise(ECHO_BLOCK, 0.05f, 8), 0);
  near[3] = 0.5f;  // above 0.7 x 0.6, not above 0.7 x 1.0

  run_block(c, near, block_of(loud, 0));
  for (std::size_t i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const EchoSpectrum before = c.weights;
    run_block(c, near, block_of(quiet, 0));
    EXPECT_LE(c.far_peak_count, ECHO_PEAK_BLOCKS);
    EXPECT_EQ(c.weights != before, i < 20);
  }
}

// --- Agreement with the numpy reference ---------------------------------

struct RefBlock {
  bool adapted;
  bool halved;
  double weight_energy;
};

std::vector<RefBlock> read_stats(const fs::path& p) {
  std::vector<RefBlock> v;
  std::istringstream in(read_file(p));
  int a = 0, h = 0;
  double e = 0;
  while (in >> a >> h >> e) v.push_back({a != 0, h != 0, e});
  return v;
}

double weight_energy(const EchoSpectrum& w) {
  double e = 0.0;
  for (auto v : w) e += std::norm(std::complex<double>(v));
  return e;
}

struct Scenario {
  std::string name;
  Signal near, far;
  bool expect_double_talk;             // some blocks with far audio that do not adapt
  std::optional<bool> expect_halving;  // none: either is right
  bool expect_adaptation;
};

class EchoReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    far_speech_ = speech(dir_->path(), "fern", "de",
                         "Guten Morgen allerseits. Ich teile gleich meinen Bildschirm, "
                         "dann sehen wir uns die Zahlen vom letzten Quartal gemeinsam an.",
                         0.5f);
    near_speech_ =
        speech(dir_->path(), "nah", "en",
               "Hello, can you hear me? I think your sound is coming back through my speakers.", 0.6f);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  static inline Signal far_speech_, near_speech_;
};

void compare_with_reference(const Scenario& s, const fs::path& dir) {
  write_f32(dir / "near.f32", s.near);
  write_f32(dir / "far.f32", s.far);
  const auto [code, out] =
      run_program({"/usr/bin/python3", (source_dir() / "tests/media/echo_reference.py").string(),
                   (dir / "near.f32").string(), (dir / "far.f32").string(), (dir / "ref.f32").string(),
                   (dir / "ref.txt").string()});
  ASSERT_EQ(code, 0) << out;
  const Signal ref = read_f32(dir / "ref.f32");
  const std::vector<RefBlock> stats = read_stats(dir / "ref.txt");
  const std::size_t blocks = s.near.size() / ECHO_BLOCK;
  ASSERT_EQ(ref.size(), blocks * ECHO_BLOCK);
  ASSERT_EQ(stats.size(), blocks);

  EchoCanceller c = new_echo_canceller();
  int adapted = 0, halved = 0, frozen_with_far = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const EchoSpectrum before = c.weights;
    const Block out = run_block(c, block_of(s.near, b), block_of(s.far, b));
    float worst = 0.0f;
    for (std::size_t n = 0; n < ECHO_BLOCK; ++n)
      worst = std::max(worst, std::fabs(out[n] - ref[b * ECHO_BLOCK + n]));
    ASSERT_LE(worst, 1e-4f) << "block " << b;
    const RefBlock& r = stats[b];
    const double we = weight_energy(c.weights);
    ASSERT_NEAR(we, r.weight_energy, 1e-3 * r.weight_energy + 1e-9) << "block " << b;
    // Where the reference neither adapted nor halved, the weights must be
    // untouched; where it only halved, exactly halved.
    if (!r.adapted) {
      for (std::size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(c.weights[i], r.halved ? before[i] * 0.5f : before[i]) << "block " << b << " weight " << i;
    }
    adapted += r.adapted;
    halved += r.halved;
    const Block far = block_of(s.far, b);
    if (!r.adapted && std::any_of(far.begin(), far.end(), [](float v) { return std::fabs(v) > 0.01f; }))
      ++frozen_with_far;
  }
  EXPECT_EQ(adapted > 0, s.expect_adaptation) << adapted;
  if (s.expect_halving) {
    EXPECT_EQ(halved > 0, *s.expect_halving) << halved;
  }
  if (s.expect_double_talk) {
    EXPECT_GT(frozen_with_far, 0);
  }
}

TEST_F(EchoReference, MatchesBlockByBlockOnSpeechAndNoise) {
  ASSERT_FALSE(far_speech_.empty());
  ASSERT_FALSE(near_speech_.empty());
  const std::size_t len = 5 * RATE;
  const Signal far_talk = fit(far_speech_, len);
  const Signal far_noise = noise(len, 0.1f, 21);
  const Signal hiss = noise(len, 0.001f, 22);
  const Signal far_tone = tone(len, 440.0f, 0.3f);
  const Signal near_talk = window(fit(near_speech_, len), 2 * RATE + 3000, 4 * RATE);

  Signal cut = echo_of(far_noise, room_path(1440, 0.5f));
  for (std::size_t n = 3 * RATE; n < len; ++n) cut[n] *= 0.02f;

  const std::vector<Scenario> scenarios{
      {"speech through a room",
       mix(echo_of(far_talk, room_path(240, 0.4f)), hiss),
       far_talk,
       false,
       {},
       true},
      {"speech 40 ms late, silent between words",
       echo_of(far_talk, {{1920, 0.33f}}),
       far_talk,
       false,
       {},
       true},
      {"noise through a room", echo_of(far_noise, room_path(1440, 0.5f)), far_noise, false, false, true},
      {"double talk", mix(echo_of(far_talk, room_path(480, 0.3f)), near_talk), far_talk, true, {}, true},
      {"echo path cut after 3 s", cut, far_noise, false, true, true},
      {"echo as loud as far", far_tone, far_tone, true, false, false},
      {"near speech alone", fit(near_speech_, len), Signal(len, 0.0f), false, false, false},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    compare_with_reference(s, dir_->path());
  }
}

}  // namespace
}  // namespace ze::test
