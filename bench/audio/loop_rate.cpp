// How fast `z-elmora --audioloop SECONDS` sends its session audio: the tone
// through microphone thread, coder and dump on a private sound server with a
// null sink, in packets a second beside the audio clock's 50. A plain
// program that prints its figures (not a Google Benchmark); run it as
// `scripts/sandbox build/bench/audio_loop_rate [ROUNDS] [SECONDS]`.
//
// The tests only check what holds on any machine (packets counted, coded
// and played back); whether the loop keeps the audio clock's pace is a
// figure of this machine's load, so it is measured here.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

struct Round {
  int sent = 0;
  int received = 0;
  double rate = 0;
};

std::optional<Round> parse(const std::string& out) {
  static const std::regex line(
      R"(Pakete gesendet (\d+) \(([0-9.]+)/s, erwartet 50\.0/s\), zurueckgespielt (\d+))");
  std::smatch m;
  if (!std::regex_search(out, m, line)) return std::nullopt;
  return Round{std::stoi(m[1]), std::stoi(m[3]), std::stod(m[2])};
}

std::optional<Round> one_round(const std::string& seconds) {
  ze::test::TempConfig config;
  ze::test::PulseServer pulse;
  auto env = pulse.env();
  env["QX_CONFIG"] = config.str();
  env["HOME"] = config.str();
  env["QX_AUDIO_MIC"] = "1";
  env["QX_AUDIO_TONE"] = "1";
  ze::test::Child child({ze::test::program_path().string(), "--audioloop", seconds}, env);
  if (child.wait_exit(120s) != 0) {
    fmt::print(stderr, "--audioloop ended badly:\n{}\n", child.output());
    return std::nullopt;
  }
  return parse(child.output());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string seconds = argc > 2 ? argv[2] : "2";
  std::vector<double> rates;
  fmt::print("audioloop {} s, {} Runden (Audiotakt: 50.0 Pakete/s)\n", seconds, rounds);
  for (int i = 0; i < rounds; ++i) {
    auto r = one_round(seconds);
    if (!r) return 1;
    rates.push_back(r->rate);
    fmt::print("  Runde {}: {} gesendet, {} zurueckgespielt, {:.1f} Pakete/s\n", i + 1, r->sent, r->received,
               r->rate);
  }
  std::sort(rates.begin(), rates.end());
  fmt::print("Pakete/s: Median {:.1f}, kleinster {:.1f}, groesster {:.1f}\n", rates[rates.size() / 2],
             rates.front(), rates.back());
  return 0;
}
