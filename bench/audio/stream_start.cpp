// How soon a stream opened on the audio device layer delivers: the first
// microphone block after opening an input stream, the first output request
// after opening an output stream, and the first played sample heard on the
// sink's monitor. Starts its own private sound server with a null sink;
// run it as `scripts/sandbox build/bench/audio_stream_start [ROUNDS]`.
// The "alsa" rows reach the same server through ALSA's plug-in.
//
// An idle null sink renders in blocks of two seconds until a client asks
// for less, so a listener on its monitor keeps it awake for the whole run,
// as a desktop's running sound card would be; the time it took to wake is
// printed on its own line.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/alsadev.h"
#include "platform/audiodev.h"
#include "platform/pulsedev.h"
#include "support/pulse.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  std::vector<double> mic, request, played;
};

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Waits for a flag set by a callback; the time it was set, or none.
std::optional<Clock::time_point> wait_stamp(std::atomic<std::int64_t>& stamp, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto v = stamp.load(); v != 0) return Clock::time_point(Clock::duration(v));
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

void set_once(std::atomic<std::int64_t>& stamp) {
  std::int64_t zero = 0;
  stamp.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
}

// One round on `layer`; `monitor` listens on the sink with the pulse layer.
bool round(ze::AudioHost& layer, ze::AudioHost& pulse, Figures& f) {
  auto mic = layer.default_input();
  auto speaker = layer.default_output();
  auto monitor_device = pulse.default_input();
  if (!mic || !speaker || !monitor_device) return false;
  auto mic_config = layer.default_input_config(*mic);
  auto out_config = layer.default_output_config(*speaker);
  auto mon_config = pulse.default_input_config(*monitor_device);
  if (!mic_config || !out_config || !mon_config) return false;

  std::atomic<std::int64_t> first_block{0}, first_request{0}, first_heard{0};
  auto start = Clock::now();
  auto in = layer.open_input(
      *mic, *mic_config,
      [&](const void*, std::size_t n) {
        if (n) set_once(first_block);
      },
      [](const std::string&) {});
  if (!in) return false;
  auto got = wait_stamp(first_block, 5s);
  if (!got) return false;
  f.mic.push_back(ms_since(start, *got));
  in->reset();

  // The monitor runs first, so what it hears is the new stream's sound.
  auto monitor = pulse.open_input(
      *monitor_device, *mon_config,
      [&](const void* data, std::size_t n) {
        const auto* s = static_cast<const float*>(data);
        if (std::any_of(s, s + n, [](float v) { return v > 0.25f; })) set_once(first_heard);
      },
      [](const std::string&) {});
  if (!monitor) return false;
  std::this_thread::sleep_for(50ms);  // let the monitor settle; not part of any figure
  start = Clock::now();
  auto out = layer.open_output(
      *speaker, *out_config,
      [&](void* data, std::size_t n) {
        set_once(first_request);
        std::fill_n(static_cast<float*>(data), n, 0.5f);
      },
      [](const std::string&) {});
  if (!out) return false;
  auto requested = wait_stamp(first_request, 5s);
  auto heard = wait_stamp(first_heard, 5s);
  if (!requested || !heard) return false;
  f.request.push_back(ms_since(start, *requested));
  f.played.push_back(ms_since(start, *heard));
  return true;
}

std::string summary(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return fmt::format("{:7.1f} {:7.1f}", v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  ze::test::PulseServer server;
  for (const auto& [name, value] : server.env()) {
    if (value == "\x01unset")
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  auto pulse = ze::make_pulse_host();
  auto alsa = ze::make_alsa_host();
  if (!pulse->reachable()) {
    fmt::print(stderr, "der private Tonserver antwortet nicht\n");
    return 1;
  }
  auto monitor = pulse->default_input();
  auto monitor_config = monitor ? pulse->default_input_config(*monitor) : ze::Result<ze::StreamConfig>();
  if (!monitor || !monitor_config) {
    fmt::print(stderr, "kein Monitor am Null-Ausgang\n");
    return 1;
  }
  std::atomic<std::int64_t> awake{0};
  const auto wake_start = Clock::now();
  auto keeper = pulse->open_input(
      *monitor, *monitor_config,
      [&](const void*, std::size_t n) {
        if (n) set_once(awake);
      },
      [](const std::string&) {});
  auto woke = keeper ? wait_stamp(awake, 10s) : std::nullopt;
  if (!woke) {
    fmt::print(stderr, "der Null-Ausgang liefert nichts\n");
    return 1;
  }
  fmt::print("null sink awake after {:.1f} ms (the test server's idle block, not a stream start)\n",
             ms_since(wake_start, *woke));
  fmt::print("{} rounds, ms from opening a stream (median, max)\n", rounds);
  fmt::print("{:<8} {:>15} {:>15} {:>15}\n", "layer", "first mic block", "first request", "first played");
  for (auto [name, layer] :
       {std::pair<const char*, ze::AudioHost*>{"pulse", pulse.get()}, {"alsa", alsa.get()}}) {
    Figures f;
    int failed = 0;
    for (int i = 0; i < rounds; ++i)
      if (!round(*layer, *pulse, f)) ++failed;
    fmt::print("{:<8} {:>15} {:>15} {:>15}{}\n", name, summary(f.mic), summary(f.request), summary(f.played),
               failed ? fmt::format("  ({} rounds failed)", failed) : "");
  }
  return 0;
}
