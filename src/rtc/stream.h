#pragma once
// One outgoing and one incoming RTP stream of a media line: sequence and
// timestamp keeping, the retransmission history and RTX, loss detection
// with NACK, frame assembly for H.264 and the numbers of the RTCP reports.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace ze::rtc {

using Instant = SteadyTime;

// Header-extension ids agreed for a session; 0 where one is not used.
struct ExtensionIds {
  std::uint8_t mid = 0;
  std::uint8_t abs_send_time = 0;
  std::uint8_t transport_cc = 0;  // written as 0 here; the session numbers each packet as it leaves
};

class SendStream {
 public:
  SendStream(std::string mid, bool video, std::uint32_t ssrc, std::uint32_t rtx_ssrc, std::uint32_t clock);

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t rtx_ssrc() const { return rtx_ssrc_; }
  // The RTX payload type of each media payload type that is repaired.
  void set_rtx_pts(std::map<std::uint8_t, std::uint8_t> rtx) { rtx_pt_ = std::move(rtx); }

  // RTP packets (not yet sealed) for one payload: an Opus packet, or an
  // H.264 access unit in Annex B form. media_time is in clock units.
  std::vector<Bytes> write(std::uint8_t pt, Instant now, std::uint64_t media_time, ByteView data,
                           const ExtensionIds& ext, std::size_t max_payload);
  // The RTP packet (not yet sealed) that forwards a packet of another
  // stream: its payload, marker and distances kept, our SSRC and pt.
  Bytes forward(std::uint8_t pt, Instant now, const RtpPacket& in, const ExtensionIds& ext);
  // RTX packets for the sequence numbers a NACK asked for that are still kept.
  std::vector<Bytes> resend(const std::vector<std::uint16_t>& seqs);
  // The sender report of this stream at now (ntp: wall time in NTP format).
  std::optional<SenderReport> sender_report(Instant now, std::uint64_t ntp) const;
  std::uint64_t bytes_sent() const { return octets_; }

 private:
  struct Kept {
    std::int64_t seq = -1;
    Bytes packet{};
  };
  // Keeps a copy of a packet for retransmission in its slot of the history.
  void keep(std::uint16_t seq, const Bytes& packet);

  std::string mid_{};
  bool video_;
  std::uint32_t ssrc_{}, rtx_ssrc_{}, clock_{};
  std::uint16_t seq_{}, rtx_seq_{};
  std::uint32_t ts_offset_{};
  std::map<std::uint8_t, std::uint8_t> rtx_pt_{};
  std::array<Kept, 2048> history_{};  // by sequence number modulo the size
  std::int64_t next_ext_seq_ = 0;
  std::uint32_t packets_ = 0;
  std::uint64_t octets_ = 0;
  std::optional<std::pair<Instant, std::uint32_t>> last_{};  // instant and RTP time of the newest write
};

// The sequence numbers seen among the newest ones, one bit each in a ring:
// the duplicate test of every incoming packet costs no allocation.
class SeenWindow {
 public:
  static constexpr std::int64_t kSpan = 8192;
  // Marks seq as seen; false when it was seen before, or lies a whole span
  // or more below the newest marked, where nothing is known any more.
  bool insert(std::int64_t seq);
  bool contains(std::int64_t seq) const;

 private:
  static std::size_t slot(std::int64_t seq);
  bool in_span(std::int64_t seq) const { return newest_ && seq <= *newest_ && seq > *newest_ - kSpan; }

  std::array<std::uint64_t, kSpan / 64> bits_{};
  std::optional<std::int64_t> newest_{};
};

// A payload delivered to the application: one Opus packet or one H.264
// access unit.
struct MediaFrame {
  std::uint8_t pt = 0;
  std::uint32_t rtp_time = 0;
  Bytes data{};
  bool keyframe = false;
};

class ReceiveStream {
 public:
  // assemble: false for a forwarding server, which keeps the loss figures
  // and asks for lost packets but never builds frames.
  ReceiveStream(std::string mid, bool video, std::uint32_t ssrc, std::uint32_t clock, bool assemble = true);

  const std::string& mid() const { return mid_; }
  std::uint32_t ssrc() const { return ssrc_; }
  bool video() const { return video_; }

  // repaired: the packet came as a retransmission (it does not count as
  // received for the loss figures, which describe the network). False for
  // a duplicate or a packet far too old.
  bool receive(Instant now, RtpPacket p, bool repaired = false);
  // When the last packet came (also a duplicate); unset before the first.
  std::optional<Instant> last_heard() const { return last_heard_; }
  std::optional<MediaFrame> poll_frame();
  // Sequence numbers to ask for again now (each entry is retried a few times
  // within the retransmission window, then given up).
  std::vector<std::uint16_t> due_nacks(Instant now);
  // Set when a frame was lost for good: the sender should send a key frame.
  // Until one comes, the wish comes back with a later frame now and then, so
  // that a request lost on the way or answered late leaves no lasting damage.
  bool take_keyframe_wish();
  std::optional<Instant> next_timeout() const;

  ReportBlock report_block(Instant now);
  void on_sender_report(Instant now, const SenderReport& sr);

 private:
  struct Packet {
    bool marker = false;
    std::uint8_t pt = 0;
    std::uint32_t ts = 0;
    Bytes payload{};
  };
  struct Missing {
    Instant since{};
    Instant last_nack{};
    int tries = 0;
    bool probe = false;  // asked before the first frame, to find where the stream starts
  };

  void assemble(Instant now);
  // Drops the buffered packets of the broken frame with this timestamp.
  void drop_frame(std::uint32_t ts);
  void emit(Instant now, std::uint8_t pt, std::uint32_t ts, const std::vector<ByteView>& payloads);
  // A frame was lost for good: ask for a key frame, and again later until one comes.
  void wish_keyframe(Instant now);

  std::string mid_{};
  bool video_;
  std::uint32_t ssrc_{}, clock_{};
  bool assemble_ = true;
  SeqUnwrapper unwrap_;
  std::optional<std::int64_t> base_{}, highest_{};
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0, received_prior_ = 0;
  SeenWindow seen_{};  // recent sequence numbers, for duplicates
  std::map<std::int64_t, Missing> missing_{};
  std::set<std::int64_t> abandoned_{};
  std::map<std::int64_t, Packet> buffer_{};
  std::optional<std::int64_t> next_{};
  // How far the frame at next_ was found whole: (next_, first sequence number not yet seen there).
  std::optional<std::pair<std::int64_t, std::int64_t>> scan_{};
  std::deque<MediaFrame> frames_{};
  bool keyframe_wish_ = false;
  bool awaiting_keyframe_ = false;  // since a loss for good, until a key frame came
  Instant last_keyframe_wish_{};
  std::uint32_t last_sr_ = 0;
  std::optional<Instant> last_sr_at_{};
  std::optional<Instant> last_heard_{};
};

// The incoming streams of a session by SSRC, and the retransmission
// streams that repair them. The peer chooses its SSRCs, so the table is
// bounded: a line keeps at most kMaxPerLine streams (a new one pushes out
// the line's stream heard from longest ago), and a stream has one repair
// stream at a time.
class ReceiveStreams {
 public:
  static constexpr std::size_t kMaxPerLine = 4;
  using Map = std::map<std::uint32_t, ReceiveStream>;

  ReceiveStream* find(std::uint32_t ssrc);
  // The media stream that an RTX SSRC repairs.
  ReceiveStream* find_repaired(std::uint32_t rtx_ssrc);
  ReceiveStream& add(ReceiveStream stream);
  void link_rtx(std::uint32_t rtx_ssrc, std::uint32_t media_ssrc);
  // Drops the streams of the lines for which keep(mid) is false.
  template <class Keep>
  void keep_lines(Keep keep) {
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (keep(it->second.mid())) {
        ++it;
        continue;
      }
      unlink_rtx(it->first);
      it = streams_.erase(it);
    }
  }
  bool line_busy(const std::string& mid) const;
  std::size_t size() const { return streams_.size(); }
  std::size_t rtx_size() const { return rtx_of_.size(); }
  Map::iterator begin() { return streams_.begin(); }
  Map::iterator end() { return streams_.end(); }
  Map::const_iterator begin() const { return streams_.begin(); }
  Map::const_iterator end() const { return streams_.end(); }

 private:
  void unlink_rtx(std::uint32_t media_ssrc);

  Map streams_{};                                    // by media SSRC
  std::map<std::uint32_t, std::uint32_t> rtx_of_{};  // RTX SSRC -> media SSRC
};

}  // namespace ze::rtc
