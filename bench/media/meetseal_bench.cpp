// Sealing and opening of meeting media beside bare OpenSSL AES-256-GCM over
// the same slice bodies (one keyed context, no copies): what the Annex B
// scan, the escaping and the per-call cipher set-up add.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "media/meetseal.h"

namespace {

using Bytes = ze::MediaBytes;

const ze::MeetingKeys& keys() {
  static const ze::MeetingKeys k = [] {
    ze::RoomKey room{};
    room.fill(7);
    return *ze::derive_meeting_keys(room);
  }();
  return k;
}

// Slice bodies as an encoder leaves them: no start code inside.
Bytes body(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::uint8_t>(seed >> 24);
    if (x == 0) x = 0x80;
  }
  return b;
}

// SPS, PPS and four slices of a quarter of the size each.
Bytes access_unit(std::size_t size, std::vector<Bytes>* slices = nullptr) {
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  for (int i = 0; i < 4; ++i) {
    Bytes slice = body(size / 4, static_cast<std::uint32_t>(i + 1));
    au.insert(au.end(), {0, 0, 1, static_cast<std::uint8_t>(i == 0 ? 0x65 : 0x41)});
    au.insert(au.end(), slice.begin(), slice.end());
    if (slices) slices->push_back(std::move(slice));
  }
  return au;
}

void seal_video_ours(benchmark::State& state) {
  auto sender = *ze::derive_sender_keys(keys(), ze::SenderId{});
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  std::uint32_t counter = 0;
  for (auto _ : state) {
    auto sealed = ze::seal_video_frame(sender, ++counter, au);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void open_video_ours(benchmark::State& state) {
  auto sender = *ze::derive_sender_keys(keys(), ze::SenderId{});
  const Bytes sealed =
      *ze::seal_video_frame(sender, 1, access_unit(static_cast<std::size_t>(state.range(0))));
  ze::MediaOpener opener(keys());
  for (auto _ : state) {
    auto opened = opener.open_video(sealed);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor: the four slice bodies sealed with one keyed context into
// buffers allocated once.
void seal_video_bare_openssl(benchmark::State& state) {
  std::vector<Bytes> slices;
  access_unit(static_cast<std::size_t>(state.range(0)), &slices);
  std::vector<Bytes> out;
  for (const auto& s : slices) out.emplace_back(s.size() + 16);
  auto sender = *ze::derive_sender_keys(keys(), ze::SenderId{});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, sender.video.data(), nullptr);
  std::uint8_t nonce[12] = {2};
  std::uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (std::size_t i = 0; i < slices.size(); ++i) {
      nonce[7] = static_cast<std::uint8_t>(i);
      for (int b = 0; b < 4; ++b) nonce[8 + b] = static_cast<std::uint8_t>(counter >> (24 - 8 * b));
      int len = 0, tail = 0;
      if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
          EVP_EncryptUpdate(ctx, out[i].data(), &len, slices[i].data(), static_cast<int>(slices[i].size())) !=
              1 ||
          EVP_EncryptFinal_ex(ctx, out[i].data() + len, &tail) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out[i].data() + slices[i].size()) != 1)
        std::abort();
    }
    benchmark::DoNotOptimize(out[0].data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void seal_audio_ours(benchmark::State& state) {
  auto sender = *ze::derive_sender_keys(keys(), ze::SenderId{});
  const Bytes opus = body(static_cast<std::size_t>(state.range(0)), 9);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    auto frame = ze::seal_audio_frame(sender, false, ++counter, 0, opus);
    benchmark::DoNotOptimize(frame->data());
  }
}

void open_audio_ours(benchmark::State& state) {
  auto sender = *ze::derive_sender_keys(keys(), ze::SenderId{});
  const Bytes opus = body(static_cast<std::size_t>(state.range(0)), 9);
  std::vector<Bytes> frames;
  for (std::uint32_t c = 0; c < 4096; ++c) frames.push_back(*ze::seal_audio_frame(sender, false, c, 0, opus));
  ze::MediaOpener opener(keys());
  std::size_t i = 0;
  for (auto _ : state) {
    // Each frame once: a second round would be refused as replayed.
    if (i == frames.size()) {
      state.PauseTiming();
      opener = ze::MediaOpener(keys());
      i = 0;
      state.ResumeTiming();
    }
    auto opened = opener.open_audio(frames[i++]);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->data());
  }
}

}  // namespace

BENCHMARK(seal_video_ours)->Arg(8 << 10)->Arg(64 << 10)->Arg(512 << 10);
BENCHMARK(open_video_ours)->Arg(8 << 10)->Arg(64 << 10)->Arg(512 << 10);
BENCHMARK(seal_video_bare_openssl)->Arg(8 << 10)->Arg(64 << 10)->Arg(512 << 10);
BENCHMARK(seal_audio_ours)->Arg(120);
BENCHMARK(open_audio_ours)->Arg(120);
