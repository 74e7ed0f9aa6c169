#pragma once
// RTP packets: header with one-byte header extensions, payload, and the
// sequence-number arithmetic both directions need.

#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/bytes.h"

namespace ze::rtc {

struct RtpExtension {
  std::uint8_t id = 0;  // 1..14
  Bytes data{};         // 1..16 bytes
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<RtpExtension> extensions{};
  Bytes payload{};

  const RtpExtension* extension(std::uint8_t id) const;
};

// Reads a whole RTP packet (version 2, CSRCs skipped, padding removed);
// nothing for a packet that is too short or inconsistent.
std::optional<RtpPacket> parse_rtp(ByteView d);
// The same, taking the packet's buffer over as the payload's: a received
// packet's payload is not copied again.
std::optional<RtpPacket> parse_rtp(Bytes&& d);

// Writes the packet; extensions in the one-byte form.
void write_rtp(const RtpPacket& p, Bytes& out);

// Overwrites the value of a two-byte extension of a written packet in place
// (the transport-wide sequence number, known only when the packet leaves);
// false when the packet has no such extension.
bool set_extension16(Bytes& packet, std::uint8_t id, std::uint16_t value);

// Extends 16-bit sequence numbers to 64 bits across wrap-arounds, relative
// to the highest seen so far.
class SeqUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t seq);

 private:
  std::optional<std::int64_t> last_{};
};

// abs-send-time value: seconds in 6.18 fixed point, 24 bits.
std::uint32_t abs_send_time(std::uint64_t micros);

}  // namespace ze::rtc
