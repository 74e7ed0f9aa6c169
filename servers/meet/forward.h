#pragma once
// The meeting server's media half, sans-IO: one WebRTC session per
// participant, all on one UDP port, told apart by the ICE user fragment of
// their checks and then by source address. A participant's offer is
// answered; each line it publishes becomes a send-only line in the session
// of everybody else in its room (a re-offer, announced with "track"), on
// which its RTP packets go out with their payloads unchanged (sealed media
// included). Key-frame requests go to the publisher, lost packets are
// asked for on both legs, and the loudest participant is announced as the
// speaker. A participant that leaves takes its lines out of the others'
// sessions.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/session.h"

namespace ze::standin {

// A signalling message for one participant, or (peer 0) for everybody in the room.
struct SignalOut {
  std::uint64_t peer = 0;
  std::string room;
  nlohmann::json message;
};

struct ForwardCounters {
  std::uint64_t packets_in = 0;         // RTP packets received from participants
  std::uint64_t packets_forwarded = 0;  // RTP packets handed to receiving sessions
  std::uint64_t payload_bytes_forwarded = 0;
};

class Forwarder {
 public:
  // local: the UDP socket's address, the host candidate of every answer.
  explicit Forwarder(rtc::Endpoint local);

  // Signalling side. The answer to a participant's first offer, or why there is none.
  Result<std::string> offer(std::uint64_t peer, const std::string& room, const std::string& sdp,
                            rtc::Instant now);
  // The participant's answer to our latest re-offer.
  Status answer(std::uint64_t peer, const std::string& sdp);
  // One of the participant's own lines carries media for the others.
  Status publish(std::uint64_t peer, const std::string& mid, bool screen);
  void leave(std::uint64_t peer);
  std::optional<SignalOut> poll_signal();

  // Network side.
  void receive(rtc::Instant now, const rtc::Endpoint& source, rtc::ByteView data);
  void timeout(rtc::Instant now);
  std::optional<rtc::Transmit> poll_transmit();
  rtc::Instant next_timeout() const;
  // Whether nobody is in a call: nothing to drive but the speaker check.
  bool empty() const { return participants_.empty(); }

  const ForwardCounters& counters() const { return counters_; }
  // Test hook: sees every RTP packet of a published line as it came in
  // (after SRTP, before forwarding), with its publisher and mid.
  using Tap = std::function<void(std::uint64_t publisher, const std::string& mid, const rtc::RtpPacket&)>;
  void set_tap(Tap tap) { tap_ = std::move(tap); }
  bool has_session(std::uint64_t peer) const { return participants_.contains(peer); }

 private:
  // A line one participant publishes.
  struct Track {
    rtc::MediaKind kind = rtc::MediaKind::Audio;
    bool screen = false;
    rtc::Instant last_keyframe_request{};
  };
  // A line of ours in a receiving participant's session, carrying one published track.
  struct OutLine {
    std::uint64_t publisher = 0;
    std::string publisher_mid{};
    std::map<std::uint8_t, std::uint8_t> pt_map{};  // publisher's payload type -> ours on this line
  };
  struct Participant {
    std::uint64_t id = 0;
    std::string room;
    rtc::Session session;
    std::string ufrag{}, pwd{};  // ours in this session
    std::uint8_t audio_level_id = 0;
    std::map<std::string, Track> tracks{};                        // by the participant's own mid
    std::map<std::string, OutLine> out{};                         // by our mid in its session
    std::vector<std::pair<std::uint64_t, std::string>> wanted{};  // tracks still to add
    std::vector<std::string> unwanted{};                          // our lines still to remove
    std::optional<rtc::PendingOffer> pending{};
    std::vector<std::string> offered{};  // our mids the open offer adds
    rtc::Instant wake{};
    // Speaking: when and how long the recent audio packets were that may carry voice.
    std::deque<std::pair<rtc::Instant, std::size_t>> voiced{};
  };

  Participant* find(std::uint64_t peer);
  void drain(Participant& p);
  void on_rtp(Participant& from, rtc::event::RtpIn& in);
  void on_keyframe_request(Participant& p, const std::string& mid);
  void note_audio(Participant& p, const rtc::RtpPacket& packet);
  void update_speaker(rtc::Instant now, const std::string& room);
  void renegotiate(Participant& p);
  void withdraw_offer(Participant& p);
  void subscribe_to_room(Participant& p);
  void drop(Participant& p);
  std::optional<std::uint8_t> map_pt(Participant& from, const std::string& from_mid, std::uint8_t pt,
                                     Participant& to, const std::string& to_mid);
  void signal(std::uint64_t peer, const std::string& room, nlohmann::json message);

  rtc::Endpoint local_;
  rtc::Instant now_{};
  std::map<std::uint64_t, Participant> participants_;
  std::map<rtc::Endpoint, std::uint64_t> by_address_;
  std::map<std::string, std::uint64_t> by_ufrag_;
  std::map<std::string, std::uint64_t> speaker_;  // by room
  std::map<std::string, rtc::Instant> speaker_checked_;
  std::deque<rtc::Transmit> out_;
  std::deque<SignalOut> signals_;
  ForwardCounters counters_;
  Tap tap_{};
};

}  // namespace ze::standin
