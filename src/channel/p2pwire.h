#pragma once
// The byte formats of the direct path that a peer controls: ping, pong and
// fragment datagrams, the reassembly table with its limits, and STUN Binding
// requests and answers. No sockets and no Asio here, so it can be fuzzed.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "channel/crypto.h"
#include "common/result.h"

namespace ze {

using P2pClock = std::chrono::steady_clock;

// ------------------------------------------------------------ datagrams

enum class DatagramKind : std::uint8_t { ping = 0, pong = 1, fragment = 2 };

inline constexpr std::size_t max_fragment_data = 1200;
inline constexpr std::size_t fragment_header_size = 9;
inline constexpr std::size_t max_fragments_accepted = 4096;
inline constexpr std::size_t max_fragments_sent = 65535;
// Bounds on what a peer can make a receiver hold: partial messages at once and
// their bytes together (a whole largest message fits).
inline constexpr std::size_t max_partial_messages = 32;
inline constexpr std::size_t max_partial_bytes = 16u << 20;

Bytes control_plaintext(DatagramKind kind, std::uint64_t value);
// Up to 8 bytes after the kind byte as the high-order part of a big-endian
// value; missing bytes count as zero, extra bytes are ignored.
std::uint64_t read_control_value(ByteView plaintext);
Bytes fragment_plaintext(std::uint32_t id, std::uint16_t index, std::uint16_t count, ByteView data);
// The bytes of a fragment's plaintext before its data.
std::array<std::uint8_t, fragment_header_size> fragment_header(std::uint32_t id, std::uint16_t index,
                                                               std::uint16_t count);
// Fragments a message of `length` bytes needs (at least 1); empty when it
// would take more than the sender may cut.
std::optional<std::uint16_t> fragment_count(std::size_t length);

// Message id order with wrap-around.
bool id_not_older(std::uint32_t a, std::uint32_t b);
bool id_newer(std::uint32_t a, std::uint32_t b);

struct PartialMessage {
  std::vector<std::optional<Bytes>> slots;
  P2pClock::time_point created;
  std::size_t received = 0;
  std::size_t bytes = 0;
};

struct ReassemblyTable {
  // An ordered map: ids are the peer's choice, and a tree has no hash a peer
  // could aim at; it never holds more than max_partial_messages entries.
  std::map<std::uint32_t, PartialMessage> partial;
  std::uint32_t highest_completed = 0;
  std::size_t held_bytes = 0;
};

struct FragmentOutcome {
  bool taken = false;            // passed the checks (stored, repeated or completing)
  std::optional<Bytes> message;  // the completed message
  std::size_t dropped = 0;       // partial messages given up (superseded or over the caps)
};

FragmentOutcome accept_fragment(ReassemblyTable& table, ByteView plaintext, P2pClock::time_point now);
// Drops partial messages `max_age` old or older; returns how many.
std::size_t expire_partial_messages(ReassemblyTable& table, P2pClock::time_point now,
                                    std::chrono::milliseconds max_age = std::chrono::milliseconds(400));

// ------------------------------------------------------------ STUN

using StunTransaction = std::array<std::uint8_t, 12>;
inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;

std::array<std::uint8_t, 20> stun_binding_request(const StunTransaction& id);
// A Binding Success Response to the request with this id (source not checked).
bool stun_answer_matches(ByteView answer, const StunTransaction& id);
struct StunAddress {
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
};
// The first IPv4 XOR-MAPPED-ADDRESS or MAPPED-ADDRESS of a matching answer.
Result<StunAddress> stun_mapped_ipv4(ByteView answer);

}  // namespace ze
