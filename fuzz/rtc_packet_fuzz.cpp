// Any bytes as an RTP packet, an RTCP compound packet and a STUN message:
// the readers must not crash, and what the RTP reader accepts writes back
// to a packet that reads the same; both RTP readers agree.
#include <cstdlib>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ze::rtc::ByteView d(data, size);
  (void)ze::rtc::classify(d);
  auto p = ze::rtc::parse_rtp(d);
  // The reader that takes the buffer over reads the same.
  auto taken = ze::rtc::parse_rtp(ze::rtc::Bytes(d.begin(), d.end()));
  if (p.has_value() != taken.has_value()) std::abort();
  if (p && (taken->payload != p->payload || taken->seq != p->seq || taken->ssrc != p->ssrc ||
            taken->extensions.size() != p->extensions.size()))
    std::abort();
  if (p) {
    bool writable = true;
    for (const auto& e : p->extensions)
      writable = writable && e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
    if (writable) {
      ze::rtc::Bytes wire;
      ze::rtc::write_rtp(*p, wire);
      auto again = ze::rtc::parse_rtp(wire);
      if (!again || again->payload != p->payload || again->seq != p->seq ||
          again->extensions.size() != p->extensions.size())
        std::abort();
    }
  }
  if (auto items = ze::rtc::parse_rtcp(d)) {
    ze::rtc::Bytes wire;
    for (const auto& item : *items)
      if (auto* n = std::get_if<ze::rtc::Nack>(&item)) ze::rtc::write_nack(*n, wire);
    if (!wire.empty() && !ze::rtc::parse_rtcp(wire)) std::abort();
  }
  if (auto m = ze::rtc::parse_stun(d)) {
    (void)m->username();
    (void)m->xor_mapped_address();
    (void)ze::rtc::stun_integrity_ok(d, "key");
    (void)ze::rtc::stun_fingerprint_ok(d);
  }
  return 0;
}
