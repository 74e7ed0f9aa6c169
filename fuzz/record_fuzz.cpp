// Records from a peer: arbitrary packets must be refused without touching
// the cipher's state, and genuine records must still open afterwards.
#include <algorithm>
#include <cstdlib>

#include "channel/crypto.h"

namespace {
ze::Key32 key() {
  ze::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ze::RecordCipher host(key(), ze::Role::Host);
  ze::RecordCipher viewer(key(), ze::Role::Viewer);
  ze::ByteView input(data, size);

  // The raw input as a received packet: refused without a state change,
  // unless it is exactly what a peer with the key would have sealed.
  if (auto plain = ze::open_record(host, input)) {
    std::array<std::uint8_t, 12> nonce{};
    std::copy_n(data + 1, nonce.size(), nonce.begin());
    auto resealed = ze::aes256gcm_seal(key(), nonce, *plain);
    if (!resealed || !std::equal(resealed->begin(), resealed->end(), data + ze::sealed_header_size) ||
        size != plain->size() + ze::sealed_overhead)
      std::abort();
    return 0;
  }
  if (host.last_accepted() != 0) std::abort();

  // The input as plaintext: seal, open, compare; then the packet with one
  // byte changed, chosen by the input, must be refused.
  auto packet = ze::seal_record(viewer, input);
  if (!packet || packet->size() != size + ze::sealed_overhead) std::abort();
  ze::Bytes altered = *packet;
  if (size > 0) altered[data[0] % altered.size()] ^= static_cast<std::uint8_t>(1 + (size & 0x7F));
  if (altered != *packet && ze::open_record(host, altered)) std::abort();
  auto plain = ze::open_record(host, *packet);
  if (!plain || *plain != ze::Bytes(data, data + size)) std::abort();
  if (ze::open_record(host, *packet)) std::abort();  // replayed
  return 0;
}
