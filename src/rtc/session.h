#pragma once
// One WebRTC peer connection, sans-IO: the caller owns the socket and the
// clock. Datagrams and time go in (handle_receive, handle_timeout); out of
// poll_output come datagrams to send, events, or the instant at which the
// session next wants handle_timeout. Media lines are made by SDP changes
// (offers) or taken from the peer's offers; each local line has a writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "rtc/ice.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace ze::rtc {

// One entry of the session's codec table.
struct CodecSpec {
  MediaKind kind = MediaKind::Audio;
  std::string name{};  // "opus", "H264", "VP8", ...
  std::uint32_t clock = 90000;
  std::uint8_t channels = 0;
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> rtx_pt{};
  std::string fmtp{};
};

// The standard table: Opus 111; VP8; H.264 127/121 first among the H.264
// entries; H.265; VP9; AV1.
std::vector<CodecSpec> standard_codecs();

struct ExtensionSpec {
  std::uint8_t id = 0;
  std::string uri{};
  bool audio = true;
  bool video = true;
};
// Audio level 1, absolute send time 2, transport-wide sequence 3, mid 4,
// stream id 10, repaired stream id 11, video orientation 13.
std::vector<ExtensionSpec> standard_extensions();

struct SessionConfig {
  std::vector<CodecSpec> codecs = standard_codecs();
  std::vector<ExtensionSpec> extensions = standard_extensions();
  bool bandwidth_estimation = true;
  std::uint64_t initial_bitrate = 2'000'000;
  std::size_t mtu = 1200;  // largest datagram the session sends
  // A forwarding server's session: incoming RTP is reported packet by
  // packet (event::RtpIn) instead of being assembled into frames, and lines
  // may send packets of other sessions (Session::forward).
  bool forward_rtp = false;
};

namespace event {
struct Connected {};
struct IceStateChanged {
  IceState state;
};
// One incoming payload: an Opus packet (audio) or an H.264 access unit in
// Annex B form (video).
struct MediaData {
  std::string mid{};
  std::uint8_t pt = 0;
  std::uint32_t rtp_time = 0;
  Instant network_time{};
  Bytes data{};
  bool keyframe = false;
};
// The peer asks for a key frame on a line we send.
struct KeyframeRequest {
  std::string mid{};
};
// A line the peer added in a re-offer.
struct MediaAdded {
  std::string mid{};
  MediaKind kind;
  Direction direction;  // ours
};
// One incoming RTP packet of a forwarding session, after SRTP and the
// unwrapping of a retransmission: payload type, sequence number and payload
// are the original's. Duplicates are not reported.
struct RtpIn {
  std::string mid{};
  RtpPacket packet{};
};
// Estimated available send bandwidth in bit/s.
struct BandwidthEstimate {
  std::uint64_t bps = 0;
};
}  // namespace event

using Event = std::variant<event::Connected, event::IceStateChanged, event::MediaData, event::KeyframeRequest,
                           event::MediaAdded, event::BandwidthEstimate, event::RtpIn>;
using Output = std::variant<Transmit, Event, Instant>;

// What a local media line looks like after negotiation.
struct MediaInfo {
  std::string mid{};
  MediaKind kind = MediaKind::Audio;
  Direction direction = Direction::SendRecv;
  std::vector<SdpCodec> codecs{};  // the payload types the negotiation kept, in order
};

// The record of an offer made, needed to accept its answer.
struct PendingOffer {
  Sdp offer;
  std::uint64_t id = 0;
};

class Session;

// Collects new media lines; apply() turns them into an offer.
class SdpChange {
 public:
  explicit SdpChange(Session& s) : session_(&s) {}
  // The mid the new line will have.
  std::string add_media(MediaKind kind, Direction direction);
  // Ends a line for good: the offer lists it with port 0, inactive.
  void remove_media(std::string_view mid);
  // The offer and its pending record, or nothing when there is nothing to offer.
  std::optional<std::pair<Sdp, PendingOffer>> apply();

 private:
  Session* session_;
  std::vector<std::pair<std::string, std::pair<MediaKind, Direction>>> adds_{};
  std::vector<std::string> removes_{};
};

class Session {
 public:
  static Result<Session> create(SessionConfig config, Instant now);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // What the caller would send at most. With transport-wide feedback the
  // estimate follows the link whatever this says (no further than half as
  // much again as gets through); without it, loss-based increases stop here
  // (until set: the initial bitrate).
  void set_desired_bitrate(std::uint64_t bps);
  // Host candidate; false when the address is refused.
  bool add_local_candidate(const Endpoint& e);
  SdpChange sdp_api() { return SdpChange(*this); }

  Status accept_answer(PendingOffer pending, const Sdp& answer);
  // Withdraws our open offer when the peer's own offer crossed it: the
  // lines it added go again (the places of ended lines they took are given
  // back); lines it ended stay ended. The offer of the peer can be accepted
  // then, and what was withdrawn offered again after.
  Status rollback(const PendingOffer& pending);
  Result<Sdp> accept_offer(const Sdp& offer);

  std::optional<MediaInfo> media(std::string_view mid) const;
  const std::vector<CodecSpec>& codecs() const;
  // Whether the line has a writer (it exists and we may send on it).
  bool has_writer(std::string_view mid) const;
  // Sends one payload on the line: media_time in the codec's clock units.
  // Before the connection is up the payload is dropped without error.
  Status write(std::string_view mid, std::uint8_t pt, Instant now, std::uint64_t media_time, ByteView data);
  // Sends an RTP packet that another session received (event::RtpIn) on
  // one of our lines: the payload unchanged, with this line's SSRC and the
  // given payload type; sequence number and timestamp keep their distance
  // to the original's, so a gap stays a gap the receiver can ask us for.
  // Video packets stay in the line's history for retransmission.
  Status forward(std::string_view mid, std::uint8_t pt, Instant now, const RtpPacket& packet);
  // Asks the peer for a key frame of what it sends on the line; false when
  // nothing comes in on it.
  bool request_keyframe(std::string_view mid);

  Output poll_output();
  // A datagram received from source at destination. Errors name what could
  // not be read; the session carries on.
  Status handle_receive(Instant now, const Endpoint& source, const Endpoint& destination, ByteView data);
  void handle_timeout(Instant now);
  bool is_alive() const;

  std::string fingerprint() const;
  // The send bandwidth estimate in bit/s, as the last BandwidthEstimate
  // event told it (an event comes when it changes by 1 % or more).
  std::uint64_t bandwidth_estimate() const;

 private:
  friend class SdpChange;
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace ze::rtc
