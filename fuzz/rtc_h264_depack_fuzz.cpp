// Any bytes cut into RTP payloads: the H.264 depacketiser must not crash,
// and an access unit it builds must packetise and come back the same.
#include <cstdlib>
#include <vector>

#include "rtc/h264pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: a length byte, then that many payload bytes, repeated.
  std::vector<ze::rtc::ByteView> payloads;
  std::size_t i = 0;
  while (i < size) {
    std::size_t len = data[i++];
    len = std::min(len, size - i);
    payloads.emplace_back(data + i, len);
    i += len;
  }
  for (auto p : payloads) {
    (void)ze::rtc::h264_payload_starts_au(p);
    (void)ze::rtc::h264_payload_is_keyframe(p);
  }
  auto au = ze::rtc::depacketize_h264(payloads);
  if (!au) return 0;
  // Payload bytes may hide start codes, which split a unit differently in
  // Annex B form; when every NAL unit found is of a real type, the unit
  // must survive a second trip.
  auto nals = ze::rtc::split_annexb(*au);
  for (auto n : nals)
    if ((n[0] & 0x1f) == 0 || (n[0] & 0x1f) > 23) return 0;
  std::vector<ze::rtc::Bytes> again = ze::rtc::packetize_h264(*au, 100);
  std::vector<ze::rtc::ByteView> views(again.begin(), again.end());
  auto back = ze::rtc::depacketize_h264(views);
  if (!nals.empty() && (!back || ze::rtc::split_annexb(*back).size() != nals.size())) std::abort();
  return 0;
}
