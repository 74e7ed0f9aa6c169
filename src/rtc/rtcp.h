#pragma once
// RTCP: the reports and feedback messages the stack sends and reads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/bytes.h"
#include "rtc/twcc.h"

namespace ze::rtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;    // of 256
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_seq = 0;     // extended
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0;   // middle 32 bits of the last SR's NTP time
  std::uint32_t dlsr = 0;  // delay since that SR, 1/65536 s
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::vector<ReportBlock> reports{};
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports{};
};

struct Sdes {
  std::uint32_t ssrc = 0;
  std::string cname{};
};

struct Nack {
  std::uint32_t sender = 0;
  std::uint32_t media = 0;
  std::vector<std::uint16_t> seqs{};
};

struct Pli {
  std::uint32_t sender = 0;
  std::uint32_t media = 0;
};

// Receiver estimated maximum bitrate.
struct Remb {
  std::uint32_t sender = 0;
  std::uint64_t bitrate = 0;
  std::vector<std::uint32_t> ssrcs{};
};

struct Bye {
  std::vector<std::uint32_t> ssrcs{};
};

using RtcpItem = std::variant<SenderReport, ReceiverReport, Sdes, Nack, Pli, Remb, Bye, TransportFeedback>;

// Reads every packet of a compound RTCP datagram that it knows; unknown
// packet types, and feedback whose content cannot be read, are skipped. Nothing when the framing itself is
// broken.
std::optional<std::vector<RtcpItem>> parse_rtcp(ByteView d);

// Appends one packet of each kind to out (compound packets are simply
// concatenated).
void write_sr(const SenderReport& sr, Bytes& out);
void write_rr(const ReceiverReport& rr, Bytes& out);
void write_sdes(const Sdes& s, Bytes& out);
void write_nack(const Nack& n, Bytes& out);
void write_pli(const Pli& p, Bytes& out);
void write_remb(const Remb& r, Bytes& out);

}  // namespace ze::rtc
