// Datagrams from a peer in any order: the input is a sequence of counters
// (16-bit offsets around a moving base). A counter is never accepted twice,
// never when 64 or more behind the highest, and always when new and close.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "channel/crypto.h"

namespace {
ze::Key32 key() {
  ze::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  return k;
}

ze::Bytes forge(const ze::Key32& datagram_key, std::uint64_t counter) {
  ze::Bytes packet = {ze::sealed_kind, 1, 0, 0, 0};
  for (int i = 7; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  std::array<std::uint8_t, 12> nonce{};
  std::copy(packet.begin() + 1, packet.end(), nonce.begin());
  std::uint8_t body[3] = {1, 2, 3};
  auto sealed = ze::aes256gcm_seal(datagram_key, nonce, body);
  if (!sealed) std::abort();
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  return packet;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ze::Key32 session = key();
  const ze::Key32 datagram_key = ze::derive_datagram_key(session);
  ze::DatagramCipher viewer(session, ze::Role::Viewer);

  // Raw input as a packet: never crashes; if it opens, it is exactly what a
  // peer with the key would have sealed.
  {
    ze::DatagramCipher probe(session, ze::Role::Viewer);
    if (auto plain = ze::open_datagram(probe, {data, size})) {
      std::array<std::uint8_t, 12> nonce{};
      std::copy_n(data + 1, nonce.size(), nonce.begin());
      auto resealed = ze::aes256gcm_seal(datagram_key, nonce, *plain);
      if (!resealed || size != plain->size() + ze::sealed_overhead ||
          !std::equal(resealed->begin(), resealed->end(), data + ze::sealed_header_size))
        std::abort();
    }
  }

  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i + 2 <= size && i < 600; i += 2) {
    std::int64_t offset = static_cast<std::int16_t>(data[i] | (data[i + 1] << 8));
    std::int64_t c = static_cast<std::int64_t>(highest) + offset / 256;
    if (c < 0) c = 0;
    auto counter = static_cast<std::uint64_t>(c);
    bool ok = ze::open_datagram(viewer, forge(datagram_key, counter)).has_value();
    bool fresh = counter != 0 && !accepted.count(counter);
    bool in_reach = counter > highest || highest - counter < 64;
    if (ok != (fresh && in_reach)) std::abort();
    if (ok) {
      accepted.insert(counter);
      if (counter > highest) highest = counter;
    }
  }
  return 0;
}
