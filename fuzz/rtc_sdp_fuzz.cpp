// Any text: the SDP reader must not crash, and what it accepts must be
// written back to text that reads again to the same lines, codecs and mids.
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sdp = ze::rtc::parse_sdp(text, ze::rtc::SdpType::Answer);
  if (!sdp) return 0;
  (void)sdp->all_candidates();
  (void)sdp->fingerprint_value();
  auto again = ze::rtc::parse_sdp(ze::rtc::write_sdp(*sdp), ze::rtc::SdpType::Answer);
  if (!again || again->media.size() != sdp->media.size()) std::abort();
  for (std::size_t i = 0; i < sdp->media.size(); ++i) {
    const auto& a = sdp->media[i];
    const auto& b = again->media[i];
    if (a.mid != b.mid || a.codecs.size() != b.codecs.size() || a.direction != b.direction) std::abort();
    for (const auto& c : a.codecs) (void)c.apt();
  }
  return 0;
}
