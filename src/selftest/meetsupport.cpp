#include "selftest/meetsupport.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "core/process.h"
#include "media/meete2e.h"
#include "media/meetvideo.h"

namespace ze {

std::string test_client_name(MeetTest test) {
  static constexpr std::array<std::string_view, 9> kNames = {"NativAlles",  "NativSteuer", "NativAuge",
                                                             "NativSchirm", "NativKamera", "NativBild",
                                                             "NativMikro",  "NativTon",    "Nativ"};
  return std::string(kNames[static_cast<std::size_t>(test)]);
}

std::string default_test_device_number() {
  return "497628420";
}

std::string schirmshot_file() {
  return "schirm.png";
}

std::string camtest_default_folder() {
  return ".";
}

std::uint32_t parse_u32_at(const std::vector<std::string>& args, std::size_t index, std::uint32_t fallback) {
  if (index >= args.size()) return fallback;
  return parse_arg_u32(args[index]).value_or(fallback);
}

std::optional<std::uint64_t> parse_u64_text(std::string text) {
  return parse_arg_number(text);
}

std::optional<float> parse_fraction_text(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::string> find_room_key_arg(std::span<const std::string> args) {
  for (const auto& a : args)
    if (a.size() == 43 && room_key_from_text(a)) return a;
  return std::nullopt;
}

std::string peer_video_summary(const VideoReceiver& receiver) {
  // The receiver's map has no order of its own; by participant number the
  // line is the same from run to run.
  std::map<std::uint64_t, const DecodedPicture*> pictures;
  for (const auto& [peer, picture] : receiver.frames)
    if (!picture.rgba.empty()) pictures.emplace(peer, &picture);
  std::string out;
  for (const auto& [peer, picture] : pictures) {
    if (!out.empty()) out += ' ';
    out += fmt::format("peer{}={}x{} hell={:.2f}", peer, picture->width, picture->height,
                       frame_brightness(receiver, peer));
  }
  return out;
}

std::vector<std::int16_t> test_tone(float& phase) {
  constexpr float kStep = 0.057595868f;  // 2 pi 440 / 48000
  constexpr float kTurn = 6.2831855f;
  std::vector<std::int16_t> out(kTestToneSamples);
  for (auto& sample : out) {
    const float v = std::trunc(std::sin(phase) * 12000.0f);
    sample = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    phase += kStep;
    if (phase > kTurn) phase -= kTurn;
  }
  return out;
}

double measure_pitch(std::span<const std::int16_t> samples, std::uint32_t rate) {
  if (samples.size() < 3 || rate == 0) return 0.0;
  double mean = 0;
  for (auto s : samples) mean += s;
  mean /= double(samples.size());
  double peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(s - mean));
  // Below about -60 dBFS there is nothing to measure.
  if (peak < 32.0) return 0.0;
  const double hysteresis = 0.2 * peak;
  bool armed = false;
  std::optional<double> previous;
  std::vector<double> periods;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double before = samples[i - 1] - mean, now = samples[i] - mean;
    if (before < -hysteresis) armed = true;
    if (armed && before < 0 && now >= 0) {
      const double at = double(i - 1) + (-before) / (now - before);
      if (previous) periods.push_back(at - *previous);
      previous = at;
      armed = false;
    }
  }
  if (periods.size() < 3) return 0.0;
  // A tone repeats with one period; a gap in the stream or a crackle gives
  // a few odd ones, noise nothing but odd ones.
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  std::size_t regular = 0;
  for (double p : periods) {
    if (std::abs(p - median) > 0.1 * median) continue;
    sum += p;
    ++regular;
  }
  if (regular < 3 || regular * 10 < periods.size() * 7) return 0.0;
  return double(rate) * double(regular) / sum;
}

void PitchMeter::add(std::span<const std::int16_t> samples) {
  constexpr std::size_t kKeep = 48000;
  for (auto s : samples) {
    peak_ = std::max(peak_, std::abs(float(s)) / 32768.0f);
    if (ring_.size() < kKeep) {
      ring_.push_back(s);
    } else {
      ring_[next_] = s;
      next_ = (next_ + 1) % kKeep;
    }
  }
  total_ += samples.size();
}

double PitchMeter::pitch() const {
  std::vector<std::int16_t> ordered(ring_.begin() + std::ptrdiff_t(next_), ring_.end());
  ordered.insert(ordered.end(), ring_.begin(), ring_.begin() + std::ptrdiff_t(next_));
  return measure_pitch(ordered);
}

float PitchMeter::peak() const {
  return peak_;
}

}  // namespace ze
