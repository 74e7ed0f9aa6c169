// Record sealing beside bare OpenSSL AES-256-GCM on the same buffers, and
// the cost of one password key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "channel/crypto.h"

namespace {

ze::Key32 bench_key() {
  ze::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

ze::Bytes payload(std::size_t n) {
  ze::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

void seal_record_ours(benchmark::State& state) {
  ze::RecordCipher cipher(bench_key(), ze::Role::Host);
  auto plain = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::lock_guard lock(cipher.mutex);
    auto packet = ze::seal_record(cipher, plain);
    benchmark::DoNotOptimize(packet->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The floor: one keyed context, a fresh nonce per packet, into a buffer that
// is allocated once.
void seal_bare_openssl(benchmark::State& state) {
  auto plain = payload(static_cast<std::size_t>(state.range(0)));
  ze::Bytes out(plain.size() + 16);
  auto key = bench_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::uint8_t nonce[12] = {1};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    int len = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1)
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void seal_datagram_ours(benchmark::State& state) {
  ze::DatagramCipher cipher(bench_key(), ze::Role::Host);
  auto plain = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto packet = ze::seal_datagram(cipher, plain);
    benchmark::DoNotOptimize(packet->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// As a sender that keeps one packet buffer: no allocation per datagram.
void seal_datagram_ours_reused(benchmark::State& state) {
  ze::DatagramCipher cipher(bench_key(), ze::Role::Host);
  auto plain = payload(static_cast<std::size_t>(state.range(0)));
  ze::Bytes packet;
  for (auto _ : state) {
    if (!ze::seal_datagram(cipher, plain, packet)) std::abort();
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void password_key_once(benchmark::State& state) {
  ze::Salt16 salt{};
  for (auto _ : state) {
    auto key = ze::password_key(std::string_view("ein Passwort"), salt);
    benchmark::DoNotOptimize(key->data());
  }
}

}  // namespace

BENCHMARK(seal_record_ours)->Arg(1 << 20)->Arg(1238);
BENCHMARK(seal_bare_openssl)->Arg(1 << 20)->Arg(1238);
BENCHMARK(seal_datagram_ours)->Arg(1238);
BENCHMARK(seal_datagram_ours_reused)->Arg(1238);
BENCHMARK(password_key_once)->Unit(benchmark::kMillisecond);
