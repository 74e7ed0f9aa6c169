// Any bytes as transport-wide feedback from the far side: the reader must
// not crash, what it reads must write back to the same arrivals and losses,
// and the estimator must take any of it (and REMB of any value) and keep
// its estimate within its bounds; the receiving side's reports of any
// arrivals read back.
#include <cstdlib>

#include "rtc/bwe.h"
#include "rtc/rtcp.h"
#include "rtc/twcc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ze::rtc;
  ByteView d(data, size);
  auto f = parse_transport_feedback(1, 2, d);
  BandwidthEstimator bwe(1'000'000, 50'000, 10'000'000);
  std::uint16_t base = f ? static_cast<std::uint16_t>(f->base_seq - 20) : 0;
  for (std::int64_t i = 0; i < 200; ++i)
    bwe.on_packet_sent(static_cast<std::uint16_t>(base + i), i * 2000, 1200);
  if (f) {
    Bytes wire;
    write_transport_feedback(*f, wire);
    auto items = parse_rtcp(wire);
    if (!items || items->size() != 1) std::abort();
    const auto& back = std::get<TransportFeedback>(items->front());
    if (back.arrivals != f->arrivals || back.base_seq != f->base_seq ||
        back.reference_time != f->reference_time)
      std::abort();
    bwe.on_feedback(*f, 500'000);
    TransportFeedback later = *f;
    later.reference_time += 3;
    later.base_seq = static_cast<std::uint16_t>(later.base_seq + 7);
    bwe.on_feedback(later, 900'000);
  }
  // The same bytes as a whole RTCP datagram, as the session reads them.
  if (auto items = parse_rtcp(d)) {
    for (const auto& item : *items) {
      if (auto* fb = std::get_if<TransportFeedback>(&item)) bwe.on_feedback(*fb, 1'000'000);
      if (auto* remb = std::get_if<Remb>(&item)) bwe.on_remb(remb->bitrate);
    }
  }
  if (bwe.estimate() < 50'000 || bwe.estimate() > 10'000'000) std::abort();
  // The same bytes as the transport-wide numbers of arriving packets, in
  // any order and with any gaps: every report the receiving side makes of
  // them must write and read back.
  TwccRecorder recorder;
  std::int64_t arrival = 0;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    arrival += data[i + 3] * 250;
    recorder.on_packet(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]), arrival);
    if (data[i + 2] < 64 || i + 8 > size) {
      for (const auto& report : recorder.take(1, 2)) {
        Bytes wire;
        write_transport_feedback(report, wire);
        auto items = parse_rtcp(wire);
        if (!items || items->size() != 1 || !std::holds_alternative<TransportFeedback>(items->front()))
          std::abort();
      }
    }
  }
  return 0;
}
