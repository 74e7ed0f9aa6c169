#pragma once
// Transport-wide feedback: every RTP packet a session sends carries one
// sequence number counted across all its streams; the receiver reports back
// which of them arrived and when (RTPFB, FMT 15), and the sender's
// bandwidth estimator reads the delay and loss from that.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rtc/bytes.h"

namespace ze::rtc {

// Time units of the message: the reference time counts 64 ms, receive
// deltas 250 us.
constexpr std::int64_t kTwccReferenceUs = 64000;
constexpr std::int64_t kTwccDeltaUs = 250;

struct TransportFeedback {
  std::uint32_t sender = 0;
  std::uint32_t media = 0;
  std::uint16_t base_seq = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms
  std::uint8_t feedback_count = 0;  // counts the messages of the sender
  // One entry per sequence number from base_seq on: the arrival in
  // microseconds after the reference time (a multiple of 250 us on the
  // wire), or nothing when the packet has not arrived.
  std::vector<std::optional<std::int64_t>> arrivals{};
};

// Reads the feedback control information (what follows the two SSRCs);
// nothing when it is cut short or uses the reserved status symbol.
std::optional<TransportFeedback> parse_transport_feedback(std::uint32_t sender, std::uint32_t media,
                                                          ByteView fci);

// Appends one RTPFB FMT 15 packet. Arrivals are rounded to 250 us; a delta
// between neighbours beyond what 16 bits carry is clipped, so the recorder
// below never puts one in.
void write_transport_feedback(const TransportFeedback& f, Bytes& out);

// The receiving side: notes the arrival of each packet with a transport-wide
// sequence number and turns what came since the last call into feedback.
// Each report repeats the packets of the one before, so that one lost
// feedback datagram hides nothing from the sender.
class TwccRecorder {
 public:
  // arrival_us: microseconds on any steady clock of the receiver.
  void on_packet(std::uint16_t seq, std::int64_t arrival_us);
  bool pending() const { return fresh_; }
  // Feedback for everything noted since the last call and the call before
  // (more than one message when it is long or times jump); empty when
  // nothing came since the last call.
  std::vector<TransportFeedback> take(std::uint32_t sender, std::uint32_t media);

 private:
  std::optional<std::int64_t> last_{};         // highest unwrapped sequence number seen
  std::optional<std::int64_t> next_{};         // first sequence number not yet reported
  std::optional<std::int64_t> repeat_from_{};  // first sequence number of the last report's new part
  bool fresh_ = false;
  // (sequence number, arrival) in the order of the numbers; a deque, as
  // nearly every packet is added at its end and reports take from its front.
  using Arrivals = std::deque<std::pair<std::int64_t, std::int64_t>>;
  Arrivals::iterator first_at_or_after(std::int64_t seq);

  Arrivals arrived_{};
  std::uint8_t count_ = 0;
};

}  // namespace ze::rtc
