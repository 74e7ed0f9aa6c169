// Any bytes as transport-wide feedback from the far side: the reader must
// not crash, and what it reads must write back to the same arrivals and
// losses.
#include <cstdlib>

#include "rtc/rtcp.h"
#include "rtc/twcc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ze::rtc;
  ByteView d(data, size);
  if (auto f = parse_transport_feedback(1, 2, d)) {
    Bytes wire;
    write_transport_feedback(*f, wire);
    auto items = parse_rtcp(wire);
    if (!items || items->size() != 1) std::abort();
    const auto& back = std::get<TransportFeedback>(items->front());
    if (back.arrivals != f->arrivals || back.base_seq != f->base_seq ||
        back.reference_time != f->reference_time)
      std::abort();
  }
  // The same bytes as a whole RTCP datagram, as the session reads them.
  (void)parse_rtcp(d);
  return 0;
}
