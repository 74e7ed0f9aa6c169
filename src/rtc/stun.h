#pragma once
// STUN messages as ICE uses them: Binding requests and responses with
// short-term credentials (MESSAGE-INTEGRITY) and FINGERPRINT.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/bytes.h"

namespace ze::rtc {

// An IPv4 transport address.
struct Endpoint {
  std::uint32_t ip = 0;  // host order
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};
std::string to_string(const Endpoint& e);
// "a.b.c.d" with a port; nothing for any other text.
std::optional<Endpoint> parse_endpoint(std::string_view ip, std::uint16_t port);

namespace stun {
constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101, kBindingError = 0x0111,
                        kBindingIndication = 0x0011;
constexpr std::uint16_t kUsername = 0x0006, kMessageIntegrity = 0x0008, kErrorCode = 0x0009,
                        kXorMappedAddress = 0x0020, kPriority = 0x0024, kUseCandidate = 0x0025,
                        kFingerprint = 0x8028, kIceControlled = 0x8029, kIceControlling = 0x802A;
}  // namespace stun

using TransactionId = std::array<std::uint8_t, 12>;

struct StunMessage {
  std::uint16_t type = 0;
  TransactionId txid{};
  std::vector<std::pair<std::uint16_t, Bytes>> attributes{};

  const Bytes* attribute(std::uint16_t type) const;
  void add(std::uint16_t type, Bytes value) { attributes.emplace_back(type, std::move(value)); }
  void add_u32(std::uint16_t type, std::uint32_t v);
  void add_u64(std::uint16_t type, std::uint64_t v);
  std::optional<std::string> username() const;
  std::optional<Endpoint> xor_mapped_address() const;
  void add_xor_mapped_address(const Endpoint& e);
};

// Reads the header and attributes; nothing when the framing is wrong.
std::optional<StunMessage> parse_stun(ByteView d);
// Whether MESSAGE-INTEGRITY is present and matches key (HMAC-SHA1 over the
// message up to it, with the length as if it ended there).
bool stun_integrity_ok(ByteView d, std::string_view key);
// Whether FINGERPRINT is present, last, and matches.
bool stun_fingerprint_ok(ByteView d);
// Encodes with MESSAGE-INTEGRITY (when key is not empty) and FINGERPRINT.
Bytes encode_stun(const StunMessage& m, std::string_view key);

}  // namespace ze::rtc
