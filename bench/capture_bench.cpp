// One picture of a 1920x1080 X display: the bare shared-memory grab, the
// backend's grab (which re-reads the monitor list first) and grab plus the
// conversion to NV12 that an H.264 session hands over. Needs DISPLAY; without
// a reachable X server no benchmark is registered.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "host/capture.h"
#include "platform/x11capture.h"

namespace {

constexpr ze::x11::GrabRect kRect{0, 0, 1920, 1080};

std::string fmt_label(uint32_t w, uint32_t h, bool shm) {
  return std::to_string(w) + "x" + std::to_string(h) + (shm ? " shm" : " getimage");
}

void BM_MemcpyBgraFrame(benchmark::State& state) {
  std::vector<uint8_t> src(1920u * 1080 * 4, 7), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}

void BM_XShmGrab1080(benchmark::State& state) {
  auto grabber = ze::x11::ScreenGrabber::open();
  if (!grabber || !(*grabber)->grab(kRect)) {
    state.SkipWithError("kein Bild vom X-Server");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*grabber)->grab(kRect));
  state.SetLabel(fmt_label((*grabber)->width(), (*grabber)->height(), (*grabber)->uses_shm()));
}

void BM_BackendGrab(benchmark::State& state) {
  auto backend = ze::open_capturer(0);
  if (!backend) {
    state.SkipWithError("kein Capture-Backend");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(backend->grab(16));
}

void BM_GrabAndNv12(benchmark::State& state) {
  auto backend = ze::open_capturer(0);
  if (!backend) {
    state.SkipWithError("kein Capture-Backend");
    return;
  }
  auto [w, h] = backend->size();
  std::vector<uint8_t> nv12;
  for (auto _ : state) {
    backend->grab(16);
    ze::grab_nv12(*backend, w & ~1u, h & ~1u, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

bool register_when_display() {
  benchmark::RegisterBenchmark("BM_MemcpyBgraFrame", BM_MemcpyBgraFrame)->Unit(benchmark::kMillisecond);
  if (!ze::x11::ScreenGrabber::open()) {
    std::fprintf(stderr, "capture_bench: kein X-Server erreichbar (DISPLAY), Aufnahme-Messungen entfallen\n");
    return false;
  }
  benchmark::RegisterBenchmark("BM_XShmGrab1080", BM_XShmGrab1080)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BackendGrab", BM_BackendGrab)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_GrabAndNv12", BM_GrabAndNv12)->Unit(benchmark::kMillisecond);
  return true;
}

const bool registered = register_when_display();

}  // namespace
