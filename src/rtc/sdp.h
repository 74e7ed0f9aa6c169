#pragma once
// Session descriptions: the offer this stack writes and a strict reader for
// the answers and re-offers that come back. The reader accepts only what it
// can represent and reports the first line it cannot read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ze::rtc {

enum class MediaKind { Audio, Video };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
enum class SdpType { Offer, Answer };
// DTLS role a side announces: actpass (offer), active (client), passive (server).
enum class SetupRole { ActPass, Active, Passive };

std::string_view direction_name(Direction d);
// The direction as the other side sees it (sendonly <-> recvonly).
Direction reverse(Direction d);

struct SdpCodec {
  std::uint8_t pt = 0;
  std::string name{};  // "opus", "H264", "rtx", ...
  std::uint32_t clock = 0;
  std::uint8_t channels = 0;            // 0: not given
  std::string fmtp{};                   // the parameters as written, empty when none
  std::vector<std::string> feedback{};  // rtcp-fb values, e.g. "nack pli"
  // The payload type an rtx entry repairs (its "apt" parameter).
  std::optional<std::uint8_t> apt() const;
};

struct SdpExtension {
  std::uint8_t id = 0;
  std::string uri{};
};

struct SdpCandidate {
  std::string foundation{};
  std::uint32_t component = 1;
  std::string transport{};  // "udp"
  std::uint32_t priority = 0;
  std::string address{};
  std::uint16_t port = 0;
  std::string type{};  // "host", "srflx", ...
};

struct SdpMedia {
  MediaKind kind = MediaKind::Audio;
  std::uint16_t port = 9;  // 0: rejected line
  std::string mid{};
  Direction direction = Direction::SendRecv;
  std::vector<SdpCodec> codecs{};  // in the order of the m= line
  std::vector<SdpExtension> extensions{};
  std::vector<std::uint32_t> ssrcs{};  // first the media SSRC, then its repair SSRC where grouped
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fid{};  // media SSRC, RTX SSRC
  std::string cname{};
  bool rtcp_mux = false;
  // Transport attributes may stand at media level; they override the session's.
  std::string ice_ufrag{}, ice_pwd{}, fingerprint_alg{}, fingerprint{};
  std::optional<SetupRole> setup{};
  std::vector<SdpCandidate> candidates{};

  const SdpCodec* codec(std::uint8_t pt) const;
};

struct Sdp {
  SdpType type = SdpType::Offer;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  bool ice_lite = false;
  std::vector<std::string> bundle{};  // mids of the BUNDLE group
  std::string ice_ufrag{}, ice_pwd{}, fingerprint_alg{}, fingerprint{};
  std::optional<SetupRole> setup{};
  std::vector<SdpMedia> media{};

  // Transport values of the first bundled line, falling back to session level.
  std::string ufrag() const;
  std::string pwd() const;
  std::string fingerprint_value() const;
  std::string fingerprint_algorithm() const;
  std::optional<SetupRole> setup_role() const;
  std::vector<SdpCandidate> all_candidates() const;
};

std::string write_sdp(const Sdp& sdp);
Result<Sdp> parse_sdp(std::string_view text, SdpType type);

}  // namespace ze::rtc
