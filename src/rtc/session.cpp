/*
 * Runs one peer connection without touching sockets or clocks: the caller passes in datagrams and
 * the time, and drains poll_output for datagrams, events and the next deadline. An offer and
 * answer exchange fills the list of lines and creates the DTLS object. pump then carries the
 * connection on, from a selected ICE pair to the DTLS handshake to SRTP keys, and only after that
 * does media flow. All lines share one transport, one set of header extension ids and one
 * bandwidth estimate. SdpChange collects changes of our own and turns them into an offer, which
 * stays open until accept_answer or rollback.
 */
#include "rtc/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "rtc/bwe.h"
#include "rtc/dtls.h"
#include "rtc/rtcp.h"
#include "rtc/srtp.h"
#include "rtc/stream.h"
#include "rtc/twcc.h"

namespace ze::rtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kReportInterval = 1s;
constexpr auto kFeedbackInterval = 50ms;  // transport-wide feedback while packets come in
constexpr double kRtxShare = 0.25;        // of the estimate, for retransmissions
constexpr double kRtxMinBurst = 16000;    // bytes: a lost burst of a key frame is still repaired at once
// Lower bound given to the estimator, and also applied to the configured start value.
constexpr std::uint64_t kMinBitrate = 50'000;
constexpr std::size_t kMaxLines = 256;  // a peer's offers cannot grow the session beyond this
constexpr char kUriMid[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr char kUriAbsSendTime[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr char kUriTransportCc[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: std::tolower is undefined for negative values, which a plain char
           // can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Finds one parameter in a list such as "a=1; b=2", ignoring the case of the key and spaces before
// it. The result is empty both when the key is missing and when its value is empty.
std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  std::size_t i = 0;
  while (i < fmtp.size()) {
    auto end = fmtp.find(';', i);
    auto part = fmtp.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && same_name(part.substr(0, eq), key))
      return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return {};
}

// Whether a codec of the peer is the same format as one of our table.
bool codec_matches(const CodecSpec& ours, const SdpCodec& theirs) {
  // Codecs other than H264 match on name and clock alone.
  if (!same_name(ours.name, theirs.name) || ours.clock != theirs.clock) return false;
  if (!same_name(ours.name, "H264")) return true;
  auto mode = [](std::string_view f) {
    // A missing packetization-mode means 0, so a peer that leaves it out still matches our mode 0
    // entry.
    auto v = fmtp_value(f, "packetization-mode");
    return v.empty() ? std::string("0") : v;
  };
  // Compares the first four hex digits, the profile and its constraint flags, and leaves out the
  // last two, the level. "42e01f" and "42e034" both reduce to "42e0" and match, while "42001f"
  // gives "4200" and does not.
  auto profile = [](std::string_view f) { return fmtp_value(f, "profile-level-id").substr(0, 4); };
  return mode(ours.fmtp) == mode(theirs.fmtp) && same_name(profile(ours.fmtp), profile(theirs.fmtp));
}

std::vector<std::string> feedback_for(MediaKind kind) {
  if (kind == MediaKind::Audio) return {"transport-cc"};
  return {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"};
}

std::uint64_t ntp_time(Instant start_wall_offset_base, Instant now) {
  // NTP time is only used to pair reports with their replies; a time base
  // counted from the session's start serves that as well as the wall clock.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start_wall_offset_base).count();
  std::uint64_t secs = static_cast<std::uint64_t>(us / 1000000) + 2208988800ull + 1700000000ull;
  // The fraction of a second in units of 1/2^32: 500000 microseconds become 0x80000000. The
  // remainder is below 2^20, so the shift by 32 cannot overflow 64 bits.
  std::uint64_t frac = (static_cast<std::uint64_t>(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

}  // namespace

std::vector<CodecSpec> standard_codecs() {
  using K = MediaKind;
  // The same profile is listed once per packetization mode because codec_matches treats the modes
  // as different formats.
  auto h264 = [](std::uint8_t pt, std::uint8_t rtx, const char* profile, int mode) {
    return CodecSpec{
        K::Video,
        "H264",
        90000,
        0,
        pt,
        rtx,
        fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}", mode, profile)};
  };
  // The order is the order of our first offer. Payload types, those for retransmission included,
  // must differ within a kind, since table_codecs puts them all on one m= line and lookups go by
  // number.
  return {
      {K::Audio, "opus", 48000, 2, 111, std::nullopt, "minptime=10;useinbandfec=1"},
      {K::Video, "VP8", 90000, 0, 96, 97, ""},
      h264(127, 121, "42001f", 1),
      h264(125, 107, "42001f", 0),
      h264(108, 109, "42e01f", 1),
      h264(124, 120, "42e01f", 0),
      h264(123, 119, "4d001f", 1),
      h264(35, 36, "4d001f", 0),
      h264(114, 115, "64001f", 1),
      {K::Video, "H265", 90000, 0, 102, 103, ""},
      {K::Video, "VP9", 90000, 0, 98, 99, "profile-id=0"},
      {K::Video, "VP9", 90000, 0, 100, 101, "profile-id=2"},
      {K::Video, "AV1", 90000, 0, 45, 46, ""},
  };
}

// The two flags say whether an extension is offered on audio and on video lines. The session
// itself reads or writes the mid, abs-send-time and transport-wide entries; the ids here count for
// our offers, while answers use the peer's.
std::vector<ExtensionSpec> standard_extensions() {
  return {
      {1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", true, false},
      {2, kUriAbsSendTime, true, true},
      {3, kUriTransportCc, true, true},
      {4, kUriMid, true, true},
      {10, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", false, true},
      {11, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", false, true},
      {13, "urn:3gpp:video-orientation", false, true},
  };
}

struct Session::Impl {
  // One m= line and the media sent or received on it. When our side ends a line it becomes stopped
  // and rejected at once, but recyclable only after the peer has answered, because until then its
  // place in the description is still taken.
  struct Line {
    std::string mid{};
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv;
    bool rejected = false;
    bool stopped = false;                // ended by our side for good
    bool recyclable = false;             // its end was answered: a new line may take its place
    std::vector<SdpCodec> offered{};     // what our description lists
    std::vector<SdpCodec> negotiated{};  // what both sides kept
    std::vector<SdpExtension> extensions{};
    // Chosen once in new_line and kept across renegotiations. rtx_ssrc is 0 on audio lines, which
    // describe reads as no repair stream.
    std::uint32_t ssrc = 0, rtx_ssrc = 0;
    // Set by start_sending once the line sends and has a codec, and cleared when the line is
    // removed. write, forward and has_writer go by this field and not by the direction.
    std::optional<SendStream> send{};
    std::vector<std::uint32_t> remote_ssrcs{};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> remote_fid{};

    bool sends() const { return direction == Direction::SendRecv || direction == Direction::SendOnly; }
    bool receives() const { return direction == Direction::SendRecv || direction == Direction::RecvOnly; }
    const SdpCodec* codec(std::uint8_t pt) const {
      for (const auto& c : negotiated)
        if (c.pt == pt) return &c;
      return nullptr;
    }
  };

  SessionConfig cfg;
  Instant start, now;
  DtlsCertificatePtr cert;
  IceAgent ice;
  std::string cname{};
  // The shift keeps the id below 2^62, so a peer that reads it as a signed 64-bit number sees it
  // positive. The version grows with each description made.
  std::uint64_t session_id = random_value<std::uint64_t>() >> 2, version = 1;
  std::vector<Line> lines{};
  std::uint64_t next_mid = 0, next_offer = 1;
  // Set from SdpChange::apply until the matching answer or rollback. While it is set, offers of
  // the peer are refused.
  std::optional<std::uint64_t> pending_id{};
  // What the open offer changed, so that it can be withdrawn: the mids it
  // added, and the ended lines whose places some of them took.
  std::vector<std::string> pending_added{};
  std::vector<std::pair<std::string, Line>> pending_recycled{};
  bool negotiated = false;
  std::optional<Dtls> dtls{};
  bool dtls_started = false;
  std::optional<Srtp> srtp{};
  // connected turns true once the SRTP keys are in place. dead is never cleared: a session that
  // has failed has to be replaced.
  bool connected = false, dead = false;
  ReceiveStreams receivers{};
  // An id of 0 means the extension was not agreed, and it is then neither written nor looked for.
  ExtensionIds ext;  // ids both sides agreed
  std::uint32_t feedback_ssrc = random_value<std::uint32_t>();
  std::deque<Transmit> out{};
  std::deque<Event> events{};
  Instant next_report{};
  // One counter for all lines, since the feedback covers the whole transport. It wraps after
  // 65535.
  std::uint16_t transport_seq = 0;  // of the next packet sent
  TwccRecorder twcc{};
  std::uint32_t twcc_media = 0;  // an SSRC the feedback is about
  std::optional<Instant> feedback_due{};
  double rtx_tokens = 0;  // bytes of retransmission allowed now
  std::optional<Instant> rtx_refilled{};
  std::uint64_t estimate{};  // as last reported
  // Must stay declared behind estimate: members are initialised in order of declaration, and the
  // constructor passes estimate to bwe. In the same way estimate needs cfg to come first.
  BandwidthEstimator bwe;

  Impl(SessionConfig c, Instant t, DtlsCertificatePtr certificate)
      : cfg(std::move(c)),
        start(t),
        now(t),
        cert(std::move(certificate)),
        ice(random_ice_credentials(), true),
        estimate(std::max(cfg.initial_bitrate, kMinBitrate)),
        bwe(estimate, kMinBitrate) {
    Bytes r(12);
    fill_random(r);
    // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely. A
    // byte of 37 gives index 5, the letter f.
    for (auto b : r) cname.push_back("abcdefghijklmnopqrstuvwxyz012345"[b % 32]);
  }

  // RTP header with our extensions and the SRTP tag.
  std::size_t rtp_overhead(std::string_view mid) const {
    // Each element costs one byte of id and length plus its data: 1 + 3 for abs-send-time, 1 + 2
    // for the transport-wide number. With mid "0" and both others that is 2 + 4 + 3 = 9, padded to
    // 12, plus the 4-byte extension header. Together with the 12 bytes of fixed header this makes
    // 28 bytes before the SRTP trailer.
    std::size_t ext_bytes =
        (ext.mid ? 1 + mid.size() : 0) + (ext.abs_send_time ? 4 : 0) + (ext.transport_cc ? 3 : 0);
    return 12 + (ext_bytes ? 4 + (ext_bytes + 3) / 4 * 4 : 0) + kSrtpTrailer;
  }

  // The pointer is valid only until lines grows, shrinks or is reordered; look the line up again
  // after such a change.
  Line* line(std::string_view mid) {
    for (auto& l : lines)
      if (l.mid == mid) return &l;
    return nullptr;
  }

  std::vector<SdpCodec> table_codecs(MediaKind kind) const {
    std::vector<SdpCodec> out{};
    for (const auto& c : cfg.codecs) {
      if (c.kind != kind) continue;
      // A codec is followed directly by its repair entry, which names it through apt: 96 VP8 and
      // then 97 rtx with "apt=96".
      out.push_back({c.pt, c.name, c.clock, c.channels, c.fmtp, feedback_for(kind)});
      if (c.rtx_pt) out.push_back({*c.rtx_pt, "rtx", c.clock, 0, fmt::format("apt={}", c.pt), {}});
    }
    return out;
  }

  std::vector<SdpExtension> table_extensions(MediaKind kind) const {
    std::vector<SdpExtension> out{};
    for (const auto& e : cfg.extensions)
      if (kind == MediaKind::Audio ? e.audio : e.video) out.push_back({e.id, e.uri});
    return out;
  }

  Line new_line(std::string mid, MediaKind kind, Direction dir) {
    Line l{.mid = std::move(mid), .kind = kind, .direction = dir};
    l.offered = table_codecs(kind);
    l.extensions = table_extensions(kind);
    l.ssrc = random_value<std::uint32_t>();
    l.rtx_ssrc = kind == MediaKind::Video ? random_value<std::uint32_t>() : 0;
    return l;
  }

  SdpMedia describe(const Line& l, bool offer) const {
    SdpMedia m{.kind = l.kind,
               .port = static_cast<std::uint16_t>(l.rejected ? 0 : 9),
               .mid = l.mid,
               .direction = l.direction};
    // A later offer keeps what was agreed, payload types included.
    m.codecs = offer && l.negotiated.empty() ? l.offered : l.negotiated;
    m.extensions = l.extensions;
    if (l.sends() && !l.rejected) {
      // The media SSRC goes first. The repair SSRC and the FID group are announced only if an rtx
      // codec is on the list, as the peer could not decode that stream otherwise.
      m.ssrcs.push_back(l.ssrc);
      if (l.rtx_ssrc && has_rtx(m.codecs)) {
        m.ssrcs.push_back(l.rtx_ssrc);
        m.fid = std::pair{l.ssrc, l.rtx_ssrc};
      }
      m.cname = cname;
    }
    m.rtcp_mux = true;
    m.ice_ufrag = ice.local_credentials().ufrag;
    m.ice_pwd = ice.local_credentials().pwd;
    m.fingerprint_alg = "sha-256";
    m.fingerprint = certificate_fingerprint(*cert);
    // An offer leaves the role open. An answer has to state the role taken, so make_dtls must run
    // before a line is described for an answer.
    m.setup = offer ? SetupRole::ActPass : (dtls && dtls->client() ? SetupRole::Active : SetupRole::Passive);
    // The preference falls by one per candidate, so the order in which local candidates were added
    // is also their order of priority.
    std::uint16_t pref = 65535;
    for (const auto& c : ice.local_candidates()) {
      m.candidates.push_back(
          {fmt::format("{}", m.candidates.size() + 1), 1, "udp", host_priority(pref--),
           fmt::format("{}.{}.{}.{}", c.ip >> 24, (c.ip >> 16) & 0xff, (c.ip >> 8) & 0xff, c.ip & 0xff),
           c.port, "host"});
    }
    return m;
  }

  static bool has_rtx(const std::vector<SdpCodec>& codecs) {
    return std::any_of(codecs.begin(), codecs.end(),
                       [](const SdpCodec& c) { return same_name(c.name, "rtx"); });
  }

  // Builds our offer. Rejected lines are still listed, with port 0, because an m= line is matched
  // by its position; they are only left out of the BUNDLE group.
  Sdp description(SdpType type) {
    Sdp s{.type = type, .session_id = session_id, .session_version = version++};
    for (const auto& l : lines) {
      s.media.push_back(describe(l, type == SdpType::Offer));
      if (!l.rejected) s.bundle.push_back(l.mid);
    }
    return s;
  }

  // Transport values of the peer: ICE credentials, candidates, fingerprint.
  Status take_transport(const Sdp& remote) {
    if (remote.ufrag().empty() || remote.pwd().empty()) return fail("keine ICE-Zugangsdaten");
    if (remote.fingerprint_value().empty()) return fail("kein Fingerabdruck");
    // Credentials are set during the first negotiation only; later descriptions can add candidates
    // but do not restart ICE.
    if (!negotiated) ice.set_remote_credentials({remote.ufrag(), remote.pwd()}, remote.ice_lite);
    // With BUNDLE only the transport of the first line is used; candidates
    // of lines with other credentials belong to transports never used.
    for (const auto& m : remote.media) {
      if (!m.ice_ufrag.empty() && m.ice_ufrag != remote.ufrag()) continue;
      for (const auto& c : m.candidates) {
        // RTCP is multiplexed with RTP, so component 1 is the only one needed. A candidate with
        // another transport, or with an address parse_endpoint cannot read, is passed over without
        // failing the description.
        if (c.component != 1 || !same_name(c.transport, "udp")) continue;
        if (auto e = parse_endpoint(c.address, c.port)) ice.add_remote_candidate(*e, c.priority);
      }
    }
    return {};
  }

  Status make_dtls(bool client, const Sdp& remote) {
    // One DTLS association serves the session for its whole life, so a renegotiation finds it here
    // and changes nothing. The object is created with the peer's fingerprint already set; pump
    // starts the handshake later, once ICE has a pair.
    if (dtls) return {};
    auto d = Dtls::create(*cert, client, cfg.mtu);
    if (!d) return fail(d.error());
    d->set_remote_fingerprint(remote.fingerprint_algorithm(), remote.fingerprint_value());
    dtls = std::move(*d);
    return {};
  }

  void take_extensions(const SdpMedia& m) {
    for (const auto& e : m.extensions) {
      // The one-byte header form has room for ids up to 14, hence the limit. The ids are shared by
      // all lines, so the last line that names an extension decides.
      if (e.uri == kUriMid && e.id <= 14) ext.mid = e.id;
      if (e.uri == kUriAbsSendTime && e.id <= 14) ext.abs_send_time = e.id;
      if (e.uri == kUriTransportCc && e.id <= 14) ext.transport_cc = e.id;
    }
  }

  // Every negotiation may number the payload types anew: the repair
  // numbers are taken again each time, never kept from an earlier one.
  void start_sending(Line& l) {
    if (!l.sends() || l.rejected || l.negotiated.empty()) return;
    // The stream is created once. Later negotiations reuse it, so its SSRC and numbering carry on
    // without a break for the receiver.
    if (!l.send)
      l.send.emplace(l.mid, l.kind == MediaKind::Video, l.ssrc, l.rtx_ssrc, l.negotiated.front().clock);
    // Maps a media payload type to its repair type: an entry 97 with "apt=96" becomes rtx[96] =
    // 97.
    std::map<std::uint8_t, std::uint8_t> rtx{};
    for (const auto& c : l.negotiated)
      if (auto apt = c.apt(); apt && same_name(c.name, "rtx")) rtx[*apt] = c.pt;
    l.send->set_rtx_pts(std::move(rtx));
  }

  void take_remote_ssrcs(Line& l, const SdpMedia& m) {
    l.remote_ssrcs = m.ssrcs;
    l.remote_fid = m.fid;
  }

  Status accept_answer(const PendingOffer& pending, const Sdp& answer) {
    if (!pending_id || *pending_id != pending.id) return fail("kein offenes Angebot zu dieser Antwort");
    if (auto st = take_transport(answer); !st) return st;
    // Without a setup attribute the answering side counts as active, which makes us the DTLS
    // server. actpass is refused because an answer has to settle the role.
    auto role = answer.setup_role().value_or(SetupRole::Active);
    if (role == SetupRole::ActPass) return fail("setup:actpass in einer Antwort");
    // The first pass only checks, so an answer that lacks a mid or swaps a media kind leaves all
    // lines as they were. The second pass can then rely on finding each offered line in the
    // answer.
    for (const auto& offered : pending.offer.media) {
      const SdpMedia* m = nullptr;
      for (const auto& a : answer.media)
        if (a.mid == offered.mid) m = &a;
      if (!m) return fail(fmt::format("mid {} fehlt in der Antwort", offered.mid));
      if (m->kind != offered.kind) return fail(fmt::format("mid {}: Medienart vertauscht", offered.mid));
    }
    for (const auto& offered : pending.offer.media) {
      Line* l = line(offered.mid);
      const SdpMedia* m = nullptr;
      for (const auto& a : answer.media)
        if (a.mid == offered.mid) m = &a;
      l->negotiated.clear();
      // Keeps what both sides list under the same number and name, in the order of the answer, so
      // the peer's preference counts. Parameters stay as we offered them, while feedback types are
      // the peer's.
      for (const auto& c : m->codecs)
        if (const SdpCodec* ours = offered.codec(c.pt); ours && same_name(ours->name, c.name)) {
          SdpCodec kept = *ours;
          kept.feedback = c.feedback;
          l->negotiated.push_back(std::move(kept));
        }
      l->rejected = l->stopped || m->port == 0 || l->negotiated.empty();
      // The answer to an offer that showed this line as ended frees its place for add_line.
      l->recyclable = l->stopped;
      // Turned round to our point of view before the two sides are combined. If we offered
      // sendrecv and the peer answers recvonly, theirs is SendOnly: send is true, recv is false,
      // and the line becomes SendOnly.
      Direction theirs = reverse(m->direction);
      bool send = l->sends() && (theirs == Direction::SendRecv || theirs == Direction::SendOnly);
      bool recv = l->receives() && (theirs == Direction::SendRecv || theirs == Direction::RecvOnly);
      l->direction = send && recv ? Direction::SendRecv
                     : send       ? Direction::SendOnly
                     : recv       ? Direction::RecvOnly
                                  : Direction::Inactive;
      take_remote_ssrcs(*l, *m);
      take_extensions(*m);
      // Needs the direction, the rejected flag and the codecs set above.
      start_sending(*l);
    }
    if (!negotiated) {
      // The side that made the first offer controls ICE. The DTLS role is the opposite of the
      // peer's: a passive peer makes us the client.
      ice.set_controlling(true);
      if (auto st = make_dtls(role == SetupRole::Passive, answer); !st) return st;
    }
    forget_streams_of_ended_lines();
    negotiated = true;
    pending_id.reset();
    pending_added.clear();
    pending_recycled.clear();
    return {};
  }

  // A new line of ours takes the place of one whose end the peer has
  // answered, so a meeting's comings and goings do not make the
  // description longer and longer.
  void add_line(std::string mid, MediaKind kind, Direction dir) {
    // Noted before the line exists, so that rollback can find each line this offer brought in.
    pending_added.push_back(mid);
    for (auto& l : lines)
      if (l.recyclable) {
        // The old line is moved away whole, so that rollback can put it back into the same place.
        pending_recycled.emplace_back(mid, std::move(l));
        l = new_line(std::move(mid), kind, dir);
        return;
      }
    lines.push_back(new_line(std::move(mid), kind, dir));
  }

  Status rollback(const PendingOffer& pending) {
    // Withdraws the lines the open offer added: one that took an ended line's place gives it back,
    // the others are erased. Lines the same offer removed stay stopped.
    if (!pending_id || *pending_id != pending.id) return fail("kein offenes Angebot");
    for (const auto& mid : pending_added) {
      auto at = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.mid == mid; });
      if (at == lines.end()) continue;
      auto old = std::find_if(pending_recycled.begin(), pending_recycled.end(),
                              [&](const auto& r) { return r.first == mid; });
      if (old != pending_recycled.end())
        *at = std::move(old->second);
      else
        lines.erase(at);
    }
    pending_added.clear();
    pending_recycled.clear();
    pending_id.reset();
    return {};
  }

  // The direction we answer a line the peer offers with: a forwarding
  // server sends only on lines it adds itself, so the peer's lines only
  // bring media in.
  Direction answer_direction(Direction offered) const {
    // When not forwarding, the answer mirrors the offer. When forwarding, sendrecv and sendonly
    // become RecvOnly, while recvonly and inactive become Inactive.
    Direction d = reverse(offered);
    if (!cfg.forward_rtp) return d;
    return d == Direction::SendRecv || d == Direction::RecvOnly ? Direction::RecvOnly : Direction::Inactive;
  }

  // The lines in the order of the peer's offer. A line the offer no longer
  // names had its place taken by another (the peer ended it before); one
  // still running stays, behind the others.
  void follow_offer_order(const Sdp& offer) {
    // Lines are moved over, not copied; taken marks those already moved, so an emptied entry is
    // not looked at again. Pointers got from line() before this call are invalid afterwards.
    std::vector<Line> ordered{};
    std::vector<bool> taken(lines.size(), false);
    for (const auto& m : offer.media)
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (!taken[i] && lines[i].mid == m.mid) {
          taken[i] = true;
          ordered.push_back(std::move(lines[i]));
          break;
        }
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!taken[i] && !lines[i].rejected) ordered.push_back(std::move(lines[i]));
    lines = std::move(ordered);
  }

  // What came in on a line that no longer receives is of no use any more.
  void forget_streams_of_ended_lines() {
    // Must run after directions and rejected flags are final, since it decides by them. Streams
    // whose mid no longer exists are dropped as well.
    receivers.keep_lines([&](const std::string& mid) {
      const Line* l = line(mid);
      return l && !l->rejected && l->receives();
    });
  }

  Result<Sdp> accept_offer(const Sdp& offer) {
    if (offer.media.empty()) return fail("Angebot ohne Medienzeilen");
    if (offer.fingerprint_value().empty()) {
      // Only a session that has not negotiated yet is given up; a running one merely refuses the
      // new offer.
      if (!negotiated) dead = true;  // no way to authenticate this peer
      return fail("Angebot ohne Fingerabdruck");
    }
    if (auto st = take_transport(offer); !st) return fail(st.error());
    bool first = !negotiated;
    std::size_t fresh_mids = 0;
    // Counted before any line is created: 250 lines and 7 unknown mids make 257, and the offer is
    // refused with no line touched.
    for (const auto& m : offer.media) fresh_mids += line(m.mid) ? 0 : 1;
    if (lines.size() + fresh_mids > kMaxLines) return fail("zu viele Medienzeilen");
    // New lines wait here until the DTLS object exists, so an offer that fails on the way adds
    // none of them and raises no MediaAdded event.
    std::vector<Line> added{};
    for (const auto& m : offer.media) {
      Line* l = line(m.mid);
      Line fresh;
      if (!l) {
        fresh = new_line(m.mid, m.kind, answer_direction(m.direction));
        l = &fresh;
      } else if (l->kind != m.kind) {
        return fail(fmt::format("mid {}: Medienart vertauscht", m.mid));
      }
      l->negotiated.clear();
      for (const auto& c : m.codecs) {
        // Repair entries wait for the second loop, because they count only if the codec they
        // repair was kept, and the peer may list them in any order. The break below keeps a codec
        // from being added twice when several entries of our table match it.
        if (same_name(c.name, "rtx")) continue;
        for (const auto& ours : cfg.codecs)
          if (ours.kind == m.kind && codec_matches(ours, c)) {
            l->negotiated.push_back(c);
            break;
          }
      }
      for (const auto& c : m.codecs)
        if (same_name(c.name, "rtx") && c.apt() && l->codec(*c.apt())) l->negotiated.push_back(c);
      std::vector<SdpExtension> exts{};
      // Keeps the peer's id for each URI our table allows for this kind, as the answer must repeat
      // the numbering of the offer.
      for (const auto& e : m.extensions)
        for (const auto& ours : table_extensions(m.kind))
          if (ours.uri == e.uri) exts.push_back(e);
      l->extensions = exts;
      l->rejected = l->stopped || m.port == 0 || l->negotiated.empty();
      if (l->rejected) l->direction = Direction::Inactive;
      take_remote_ssrcs(*l, m);
      take_extensions(m);
      if (l == &fresh) added.push_back(std::move(fresh));
    }
    if (first) {
      // The offering side normally controls ICE, so we control only when the peer is a lite agent,
      // which cannot take that role.
      ice.set_controlling(offer.ice_lite);
      auto role = offer.setup_role().value_or(SetupRole::ActPass);
      // We become the DTLS client unless the peer insists on being active. This has to happen
      // before the lines are described below, because the answer's setup value is read from the
      // DTLS object.
      if (auto st = make_dtls(role != SetupRole::Active, offer); !st) return fail(st.error());
    }
    for (auto& l : added) {
      if (!l.rejected) events.push_back(event::MediaAdded{l.mid, l.kind, l.direction});
      // A rejected new line is stored without an event, so the answer can still list it with port
      // 0.
      lines.push_back(std::move(l));
    }
    follow_offer_order(offer);
    // Lines the offer does not name keep their state; the answer lists the offer's lines in its order.
    Sdp answer{.type = SdpType::Answer, .session_id = session_id, .session_version = version++};
    for (const auto& m : offer.media) {
      Line* l = line(m.mid);
      start_sending(*l);
      answer.media.push_back(describe(*l, false));
      if (!l->rejected) answer.bundle.push_back(l->mid);
    }
    forget_streams_of_ended_lines();
    negotiated = true;
    return answer;
  }

  // --- input and output -------------------------------------------------

  void queue_rtcp(Bytes packet) {
    // Packets made before a key and a pair exist are dropped without an error. protect_rtcp works
    // on the packet in place.
    if (!srtp || !ice.selected()) return;
    if (!srtp->protect_rtcp(packet)) return;
    auto [local, remote] = *ice.selected();
    out.push_back({local, remote, std::move(packet)});
  }

  void queue_rtp(Bytes packet) {
    if (!srtp || !ice.selected()) return;
    std::optional<std::uint16_t> seq{};
    // The number has to be written before encryption, because SRTP authenticates the header too.
    // It is used up only when the packet really has the extension.
    if (ext.transport_cc && set_extension16(packet, ext.transport_cc, transport_seq)) seq = transport_seq++;
    if (!srtp->protect_rtp(packet)) return;
    // Recorded after protection, so the size counts the SRTP trailer as well.
    if (seq && cfg.bandwidth_estimation) bwe.on_packet_sent(*seq, micros_since_start(now), packet.size());
    auto [local, remote] = *ice.selected();
    out.push_back({local, remote, std::move(packet)});
  }

  // Moves what the layers produced into the output queues.
  void pump() {
    while (auto t = ice.poll_transmit()) out.push_back(std::move(*t));
    // Losing ICE ends the session for good; the event still goes out so that the application
    // learns of it.
    while (auto s = ice.poll_state_change()) {
      events.push_back(event::IceStateChanged{*s});
      if (*s == IceState::Disconnected) dead = true;
    }
    // The handshake waits for a selected pair, as its datagrams would have nowhere to go before
    // that. dtls_started makes sure start runs once.
    if (dtls && !dtls_started && ice.selected()) {
      dtls_started = true;
      if (!dtls->start()) dead = true;
    }
    if (dtls && ice.selected()) {
      auto [local, remote] = *ice.selected();
      while (auto d = dtls->poll_datagram()) out.push_back({local, remote, std::move(*d)});
    }
    if (dtls && dtls->failed()) dead = true;
    // Runs once, when the handshake has produced keys. From here on media is accepted and written.
    // next_report is set to the current time so that the first report goes out with the next
    // timeout, and the application gets the starting estimate.
    if (dtls && !srtp && dtls->keys()) {
      auto keys = *dtls->keys();
      auto s = Srtp::create(keys.local, keys.remote);
      if (!s) {
        dead = true;
        return;
      }
      srtp = std::move(*s);
      connected = true;
      next_report = now;
      events.push_back(event::Connected{});
      if (cfg.bandwidth_estimation) events.push_back(event::BandwidthEstimate{estimate});
    }
  }

  ReceiveStream* receiver_for(const RtpPacket& p, bool& is_rtx) {
    is_rtx = false;
    // The normal path: after the first packet, both media and linked repair SSRCs are found here
    // without searching the lines.
    if (auto* r = receivers.find(p.ssrc)) return r;
    if (auto* r = receivers.find_repaired(p.ssrc)) {
      is_rtx = true;
      return r;
    }
    // A new SSRC: find its line by the announced SSRCs, then by the mid
    // extension, then by a payload type that only one line receives.
    Line* found = nullptr;
    for (auto& l : lines) {
      if (std::find(l.remote_ssrcs.begin(), l.remote_ssrcs.end(), p.ssrc) != l.remote_ssrcs.end()) found = &l;
    }
    if (!found && ext.mid) {
      if (const RtpExtension* e = p.extension(ext.mid))
        found = line(std::string(e->data.begin(), e->data.end()));
    }
    if (!found) {
      for (auto& l : lines) {
        if (!l.receives() || l.rejected || !l.codec(p.pt)) continue;
        // A line that already has a stream is not a candidate for guessing by payload type. If two
        // idle lines both take type 111, the packet belongs to neither and is refused.
        if (receivers.line_busy(l.mid)) continue;
        if (found) return nullptr;  // ambiguous
        found = &l;
      }
    }
    // Holds for all three ways of finding a line: announcing an SSRC does not open a line that is
    // rejected or does not receive.
    if (!found || !found->receives() || found->rejected) return nullptr;
    const SdpCodec* c = found->codec(p.pt);
    if (!c) return nullptr;
    bool rtx = same_name(c->name, "rtx") || (found->remote_fid && found->remote_fid->second == p.ssrc);
    if (rtx) {
      // Repair packets are attached to an existing media stream and never create one. The
      // announced FID pair is tried first, then a stream with the same mid. link_rtx is called so
      // that later packets take the short path at the top.
      if (found->remote_fid && found->remote_fid->second == p.ssrc)
        if (ReceiveStream* r = receivers.find(found->remote_fid->first)) {
          receivers.link_rtx(p.ssrc, r->ssrc());
          is_rtx = true;
          return r;
        }
      for (auto& [ssrc, r] : receivers)
        if (r.mid() == found->mid) {
          receivers.link_rtx(p.ssrc, ssrc);
          is_rtx = true;
          return &r;
        }
      return nullptr;
    }
    return &receivers.add(
        ReceiveStream(found->mid, found->kind == MediaKind::Video, p.ssrc, c->clock, !cfg.forward_rtp));
  }

  Status receive_rtp(Bytes d) {
    if (!srtp) return fail("RTP vor dem Verbindungsaufbau");
    // Decrypts in place and fails on a packet that does not authenticate, so nothing below sees
    // unauthenticated data.
    if (auto st = srtp->unprotect_rtp(d); !st) return st;
    auto p = parse_rtp(std::move(d));
    if (!p) return fail("RTP unlesbar");
    // Comes before the stream lookup, so packets of unknown sources are reported too; the peer
    // would otherwise count them as lost.
    note_arrival(*p);
    bool is_rtx = false;
    ReceiveStream* r = receiver_for(*p, is_rtx);
    if (!r) return fail(fmt::format("RTP einer unbekannten Quelle {}", p->ssrc));
    if (is_rtx) {
      Line* l = line(r->mid());
      const SdpCodec* c = l ? l->codec(p->pt) : nullptr;
      if (!c || !c->apt() || p->payload.size() < 2) return fail("RTX unlesbar");
      // A repair packet holds the original sequence number in its first two payload bytes. Type 97
      // with "apt=96" and leading bytes 01 02 becomes type 96 with sequence number 258 under the
      // media SSRC, and from here on it looks like the lost original.
      p->seq = get16(p->payload.data());
      p->payload.erase(p->payload.begin(), p->payload.begin() + 2);
      p->pt = *c->apt();
      p->ssrc = r->ssrc();
    }
    if (cfg.forward_rtp) {
      // When forwarding, the stream sees just the header fields, and the full packet goes to the
      // application, provided receive accepts it.
      RtpPacket header{
          .marker = p->marker, .pt = p->pt, .seq = p->seq, .timestamp = p->timestamp, .ssrc = p->ssrc};
      if (r->receive(now, std::move(header), is_rtx)) events.push_back(event::RtpIn{r->mid(), std::move(*p)});
      return {};
    }
    r->receive(now, std::move(*p), is_rtx);
    // One packet can complete several frames, for instance when it fills a gap, so the queue is
    // emptied.
    while (auto f = r->poll_frame())
      events.push_back(event::MediaData{r->mid(), f->pt, f->rtp_time, now, std::move(f->data), f->keyframe});
    if (r->take_keyframe_wish()) send_pli(*r);
    return {};
  }

  std::int64_t micros_since_start(Instant t) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  }

  // Every authenticated packet with a transport-wide number is reported back.
  void note_arrival(const RtpPacket& p) {
    if (!ext.transport_cc) return;
    const RtpExtension* e = p.extension(ext.transport_cc);
    if (!e || e->data.size() != 2) return;
    twcc.on_packet(get16(e->data.data()), micros_since_start(now));
    twcc_media = p.ssrc;
    // The first packet after a report starts the 50 ms; later ones do not push it back, so a
    // steady flow cannot delay the feedback.
    if (!feedback_due) feedback_due = now + kFeedbackInterval;
  }

  void send_transport_feedback() {
    // Cleared first, so the next arrival starts a new interval and a silent peer causes no empty
    // feedback.
    feedback_due.reset();
    for (const auto& f : twcc.take(feedback_sender(), twcc_media)) {
      Bytes b{};
      write_transport_feedback(f, b);
      queue_rtcp(std::move(b));
    }
  }

  void send_pli(const ReceiveStream& r) {
    Bytes b{};
    write_pli({feedback_sender(), r.ssrc()}, b);
    queue_rtcp(std::move(b));
  }

  std::uint32_t feedback_sender() const {
    // Reports carry the SSRC of our first sending line. A session that only receives uses the
    // random one chosen at the start.
    for (const auto& l : lines)
      if (l.send) return l.ssrc;
    return feedback_ssrc;
  }

  Line* line_of_send_ssrc(std::uint32_t ssrc) {
    // Matches media SSRCs only, so reports and requests about a repair stream have no effect.
    for (auto& l : lines)
      if (l.send && l.ssrc == ssrc) return &l;
    return nullptr;
  }

  // The worst of our streams in one report counts: a lossless audio stream
  // says nothing about the video beside it.
  void on_report_blocks(const std::vector<ReportBlock>& blocks) {
    std::optional<std::uint8_t> worst{};
    for (const auto& b : blocks)
      if (line_of_send_ssrc(b.ssrc)) worst = std::max(worst.value_or(0), b.fraction_lost);
    // The fraction arrives in units of 1/256: 64 means 0.25. A report with no block about our
    // streams leaves the estimator alone.
    if (worst && cfg.bandwidth_estimation) bwe.on_loss_report(*worst / 256.0);
  }

  // Retransmissions come on top of what the encoder sends at the estimate;
  // unbounded, the repairs of a full queue's losses keep it full.
  bool take_rtx_budget(std::size_t bytes) {
    // A token bucket filled at a quarter of the estimate. At 1,000,000 bit/s that is 31,250 bytes
    // per second, which is also the cap. At 300,000 bit/s the rate is 9,375, but the cap stays at
    // 16,000. The bucket starts full, and a refused packet takes nothing from it.
    double rate = static_cast<double>(estimate) * kRtxShare / 8;  // bytes per second
    double cap = std::max(rate, kRtxMinBurst);
    if (rtx_refilled) {
      double dt = std::chrono::duration<double>(now - *rtx_refilled).count();
      rtx_tokens = std::min(cap, rtx_tokens + dt * rate);
    } else {
      rtx_tokens = cap;
    }
    rtx_refilled = now;
    if (rtx_tokens < static_cast<double>(bytes)) return false;
    rtx_tokens -= static_cast<double>(bytes);
    return true;
  }

  // Tells the application of a change of the estimate worth acting on.
  void report_estimate() {
    if (!cfg.bandwidth_estimation) return;
    std::uint64_t e = bwe.estimate();
    // Both values are unsigned, so the smaller is taken from the larger.
    std::uint64_t diff = e > estimate ? e - estimate : estimate - e;
    // Changes below one percent are held back: at 1,000,000 a difference of 9,999 is ignored and
    // 10,000 is reported. The comparison is with the last reported value, so slow drift adds up
    // until it counts.
    if (diff == 0 || diff * 100 < estimate) return;
    estimate = e;
    events.push_back(event::BandwidthEstimate{estimate});
  }

  Status receive_rtcp(Bytes d) {
    if (!srtp) return fail("RTCP vor dem Verbindungsaufbau");
    if (auto st = srtp->unprotect_rtcp(d); !st) return st;
    auto items = parse_rtcp(d);
    if (!items) return fail("RTCP unlesbar");
    for (auto& item : *items) {
      if (auto* sr = std::get_if<SenderReport>(&item)) {
        if (auto* r = receivers.find(sr->ssrc)) r->on_sender_report(now, *sr);
        on_report_blocks(sr->reports);
      } else if (auto* rr = std::get_if<ReceiverReport>(&item)) {
        on_report_blocks(rr->reports);
      } else if (auto* nack = std::get_if<Nack>(&item)) {
        if (Line* l = line_of_send_ssrc(nack->media))
          for (auto& packet : l->send->resend(nack->seqs)) {
            // Once the budget is used up the rest of the request is dropped; the peer can ask
            // again.
            if (!take_rtx_budget(packet.size())) break;
            // A repair passes through queue_rtp like new media, so it gets its own transport-wide
            // number.
            queue_rtp(std::move(packet));
          }
      } else if (auto* pli = std::get_if<Pli>(&item)) {
        if (Line* l = line_of_send_ssrc(pli->media)) events.push_back(event::KeyframeRequest{l->mid});
      } else if (auto* remb = std::get_if<Remb>(&item)) {
        if (cfg.bandwidth_estimation) bwe.on_remb(remb->bitrate);
      } else if (auto* fb = std::get_if<TransportFeedback>(&item)) {
        if (cfg.bandwidth_estimation) bwe.on_feedback(*fb, micros_since_start(now));
      }
    }
    // Called once after all items, so one datagram leads to at most one estimate event.
    report_estimate();
    return {};
  }

  void send_reports() {
    Bytes b{};
    std::vector<ReportBlock> blocks{};
    for (auto& [ssrc, r] : receivers) blocks.push_back(r.report_block(now));
    bool first = true;
    for (const auto& l : lines) {
      if (!l.send) continue;
      auto sr = l.send->sender_report(now, ntp_time(start, now));
      if (!sr) continue;
      // The reception blocks go into the first sender report and are not repeated in the others.
      if (first) sr->reports = blocks;
      first = false;
      write_sr(*sr, b);
    }
    // With no sender report to carry them, a receiver report takes the blocks. Either way the
    // compound packet starts with a report, as RTCP requires, and ends with the cname.
    if (first) write_rr({feedback_sender(), blocks}, b);
    write_sdes({feedback_sender(), cname}, b);
    queue_rtcp(std::move(b));
  }

  void timeout(Instant t) {
    // Time never runs backwards here, even if the caller passes an older value.
    now = std::max(now, t);
    ice.handle_timeout(now);
    if (dtls) dtls->handle_timeout(now);
    if (connected) {
      for (auto& [ssrc, r] : receivers) {
        auto seqs = r.due_nacks(now);
        if (!seqs.empty()) {
          Bytes b{};
          write_nack({feedback_sender(), ssrc, seqs}, b);
          queue_rtcp(std::move(b));
        }
        // Time alone can release frames or give up on lost packets, so the streams are drained
        // here as well as on arrival.
        while (auto f = r.poll_frame())
          events.push_back(
              event::MediaData{r.mid(), f->pt, f->rtp_time, now, std::move(f->data), f->keyframe});
        if (r.take_keyframe_wish()) send_pli(r);
      }
      if (feedback_due && now >= *feedback_due) send_transport_feedback();
      if (now >= next_report) {
        send_reports();
        next_report = now + kReportInterval;
      }
    }
    // Comes last, so that whatever the timers produced reaches the output queues in the same call.
    pump();
  }

  Instant next_timeout() const {
    // The caller is woken after one second at the latest. A deadline already past is returned as
    // now, never as an earlier time.
    Instant t = now + 1s;
    auto consider = [&](std::optional<Instant> c) {
      if (c && *c < t) t = *c;
    };
    consider(ice.next_timeout());
    if (dtls) consider(dtls->next_timeout(now));
    if (connected) {
      consider(next_report);
      consider(feedback_due);
      for (const auto& [ssrc, r] : receivers) consider(r.next_timeout());
    }
    return std::max(t, now);
  }
};

std::string SdpChange::add_media(MediaKind kind, Direction direction) {
  // Mids come from a counter that skips those in use, since a peer may number its lines too: with
  // "0" and "1" taken, the first call returns "2". The line itself is not created before apply.
  std::string mid = std::to_string(session_->impl_->next_mid++);
  while (session_->impl_->line(mid)) mid = std::to_string(session_->impl_->next_mid++);
  for (const auto& a : adds_)
    if (a.first == mid) mid = std::to_string(session_->impl_->next_mid++);
  adds_.push_back({mid, {kind, direction}});
  return mid;
}

void SdpChange::remove_media(std::string_view mid) {
  // Only noted here; apply ignores a mid that matches no line.
  removes_.emplace_back(mid);
}

std::optional<std::pair<Sdp, PendingOffer>> SdpChange::apply() {
  auto& impl = *session_->impl_;
  // Nothing to change, or a session that has ended, gives no offer and leaves the state as it was.
  if ((adds_.empty() && removes_.empty()) || impl.dead) return std::nullopt;
  for (const auto& mid : removes_)
    if (auto* l = impl.line(mid)) {
      // Sending stops at once and does not wait for the answer. The line is not recyclable yet, so
      // the additions below cannot take its place in this same offer.
      l->stopped = l->rejected = true;
      l->direction = Direction::Inactive;
      l->send.reset();
    }
  removes_.clear();
  impl.pending_added.clear();
  impl.pending_recycled.clear();
  for (auto& [mid, kd] : adds_) impl.add_line(mid, kd.first, kd.second);
  adds_.clear();
  Sdp offer = impl.description(SdpType::Offer);
  PendingOffer pending{offer, impl.next_offer++};
  // The number ties an answer or rollback to this offer; an older PendingOffer no longer matches.
  impl.pending_id = pending.id;
  return std::pair{std::move(offer), std::move(pending)};
}

// The move operations and the destructor are defined here because unique_ptr can delete an Impl
// only where that type is complete.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::create(SessionConfig config, Instant now) {
  // Checked here so that a library that cannot start fails the session at
  // once with its reason instead of after the handshake without one.
  if (auto st = srtp_library_init(); !st) return fail(st.error());
  auto cert = make_dtls_certificate();
  if (!cert) return fail(cert.error());
  // write subtracts the packet overhead from the MTU in unsigned arithmetic, so the lower bound
  // also has to leave room for the headers.
  if (config.mtu < 200 || config.mtu > 1500) return fail("MTU ausserhalb 200..1500");
  return Session(std::make_unique<Impl>(std::move(config), now, std::move(*cert)));
}

void Session::set_desired_bitrate(std::uint64_t bps) {
  // A new target can change the estimate right away, so it is reported without waiting for
  // feedback from the peer.
  impl_->bwe.set_desired(bps);
  impl_->report_estimate();
}

bool Session::add_local_candidate(const Endpoint& e) {
  return impl_->ice.add_local_candidate(e);
}

Status Session::rollback(const PendingOffer& pending) {
  return impl_->rollback(pending);
}

Status Session::accept_answer(PendingOffer pending, const Sdp& answer) {
  if (answer.type != SdpType::Answer) return fail("keine Antwort");
  return impl_->accept_answer(pending, answer);
}

Result<Sdp> Session::accept_offer(const Sdp& offer) {
  if (offer.type != SdpType::Offer) return fail("kein Angebot");
  // Both sides have offered at once. The caller has to roll its own offer back, or get it
  // answered, before it can take the peer's.
  if (impl_->pending_id) return fail("eigenes Angebot noch offen");
  return impl_->accept_offer(offer);
}

std::optional<MediaInfo> Session::media(std::string_view mid) const {
  auto* l = impl_->line(mid);
  if (!l) return std::nullopt;
  return MediaInfo{l->mid, l->kind, l->direction, l->negotiated};
}

const std::vector<CodecSpec>& Session::codecs() const {
  return impl_->cfg.codecs;
}

bool Session::has_writer(std::string_view mid) const {
  auto* l = impl_->line(mid);
  return l && l->send.has_value();
}

Status Session::write(std::string_view mid, std::uint8_t pt, Instant now, std::uint64_t media_time,
                      ByteView data) {
  auto* l = impl_->line(mid);
  if (!l || !l->send) return fail(fmt::format("mid {} sendet nicht", mid));
  // rtx is on the negotiated list but is refused here: repair packets are made from stored media
  // and are not written directly.
  if (!l->codec(pt) || same_name(l->codec(pt)->name, "rtx"))
    return fail(fmt::format("Nutzlasttyp {} nicht vereinbart", pt));
  if (data.empty()) return fail("leere Nutzlast");
  impl_->now = std::max(impl_->now, now);
  // Valid data before the connection stands is dropped and counts as success, so a source may
  // start early. Wrong arguments are still reported, because the checks come first.
  if (!impl_->connected) return {};
  // What is left for payload: with an MTU of 1200, mid "0" and all three extensions, 1200 - 28
  // less the SRTP trailer.
  std::size_t max_payload = impl_->cfg.mtu - impl_->rtp_overhead(l->mid);
  for (auto& packet : l->send->write(pt, impl_->now, media_time, data, impl_->ext, max_payload))
    impl_->queue_rtp(std::move(packet));
  return {};
}

Status Session::forward(std::string_view mid, std::uint8_t pt, Instant now, const RtpPacket& packet) {
  auto* l = impl_->line(mid);
  if (!l || !l->send) return fail(fmt::format("mid {} sendet nicht", mid));
  if (!l->codec(pt) || same_name(l->codec(pt)->name, "rtx"))
    return fail(fmt::format("Nutzlasttyp {} nicht vereinbart", pt));
  impl_->now = std::max(impl_->now, now);
  if (!impl_->connected) return {};
  // One packet in gives one packet out; unlike write, nothing is split here.
  impl_->queue_rtp(l->send->forward(pt, impl_->now, packet, impl_->ext));
  return {};
}

bool Session::request_keyframe(std::string_view mid) {
  // Asks for a key frame on the first video stream found for the mid. The result is false as long
  // as no media has arrived on that line.
  for (auto& [ssrc, r] : impl_->receivers)
    if (r.mid() == mid && r.video()) {
      impl_->send_pli(r);
      return true;
    }
  return false;
}

// To be called until it returns a time: datagrams come first, then events, and a deadline only
// when both queues are empty. The caller then waits for that time or the next datagram.
Output Session::poll_output() {
  impl_->pump();
  if (!impl_->out.empty()) {
    Transmit t = std::move(impl_->out.front());
    impl_->out.pop_front();
    return t;
  }
  if (!impl_->events.empty()) {
    Event e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
  }
  return impl_->next_timeout();
}

Status Session::handle_receive(Instant now, const Endpoint& source, const Endpoint& destination,
                               ByteView data) {
  impl_->now = std::max(impl_->now, now);
  Status st;
  switch (classify(data)) {
    case DatagramKind::Stun:
      impl_->ice.handle_stun(impl_->now, source, destination, data);
      break;
    case DatagramKind::Dtls:
      if (!impl_->dtls) return fail("DTLS vor der Aushandlung");
      st = impl_->dtls->handle_receive(data);
      break;
    case DatagramKind::Rtp:
      // Works on a copy, because decryption changes the bytes in place and data belongs to the
      // caller.
      st = impl_->receive_rtp(Bytes(data.begin(), data.end()));
      break;
    case DatagramKind::Rtcp:
      st = impl_->receive_rtcp(Bytes(data.begin(), data.end()));
      break;
    case DatagramKind::Unknown:
      return fail("Datagramm unbekannter Art");
  }
  // Runs even when the packet was refused, so that replies and state changes still reach the
  // queues.
  impl_->pump();
  return st;
}

void Session::handle_timeout(Instant now) {
  impl_->timeout(now);
}

bool Session::is_alive() const {
  return !impl_->dead;
}

std::string Session::fingerprint() const {
  return certificate_fingerprint(*impl_->cert);
}

std::uint64_t Session::bandwidth_estimate() const {
  // The value last reported in an event; the estimator itself may differ from it by less than one
  // percent.
  return impl_->estimate;
}

}  // namespace ze::rtc
