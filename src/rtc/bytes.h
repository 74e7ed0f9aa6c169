#pragma once
// Big-endian reads and writes for the wire formats of the stack. Readers
// check bounds before every access and report a short read as nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/random.h"

namespace ze::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t get24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void push16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void push24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void push32(Bytes& b, std::uint32_t v) {
  push16(b, static_cast<std::uint16_t>(v >> 16));
  push16(b, static_cast<std::uint16_t>(v));
}
inline void append(Bytes& b, ByteView v) {
  b.insert(b.end(), v.begin(), v.end());
}

// Random bytes from the program's one source. It fails only where the kernel
// has none to give; SSRCs, ICE credentials and transaction ids made from
// anything weaker would be guessable, so that stops the program.
inline void fill_random(std::span<std::uint8_t> out) {
  if (!random_bytes(out)) std::abort();
}
template <class T>
T random_value() {
  T v{};
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

// What a datagram is, by its first byte (the demultiplexing ranges of
// STUN, DTLS and RTP/RTCP sharing one port).
enum class DatagramKind { Unknown, Stun, Dtls, Rtp, Rtcp };
DatagramKind classify(ByteView d);

}  // namespace ze::rtc
