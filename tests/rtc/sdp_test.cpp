// The offer the session writes and the strict reader for what comes back.

#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/session.h"

namespace ze::rtc {
namespace {

struct Offer {
  Session session = *Session::create({}, Instant{});
  std::string text;
  std::vector<std::string> mids;
  Offer() {
    session.add_local_candidate(*parse_endpoint("192.168.1.20", 40000));
    auto change = session.sdp_api();
    mids.push_back(change.add_media(MediaKind::Audio, Direction::SendRecv));
    mids.push_back(change.add_media(MediaKind::Video, Direction::SendRecv));
    mids.push_back(change.add_media(MediaKind::Video, Direction::SendRecv));
    text = write_sdp(change.apply()->first);
  }
};

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

TEST(SdpOffer, CarriesTheMeetingLayout) {
  Offer o;
  auto sdp = parse_sdp(o.text, SdpType::Offer);
  ASSERT_TRUE(sdp) << sdp.error();
  ASSERT_EQ(sdp->media.size(), 3u);
  EXPECT_EQ(sdp->bundle, o.mids);
  EXPECT_EQ(sdp->fingerprint_algorithm(), "sha-256");
  EXPECT_EQ(sdp->fingerprint_value(), o.session.fingerprint());
  MediaKind kinds[] = {MediaKind::Audio, MediaKind::Video, MediaKind::Video};
  for (std::size_t i = 0; i < 3; ++i) {
    const SdpMedia& m = sdp->media[i];
    EXPECT_EQ(m.kind, kinds[i]);
    EXPECT_EQ(m.mid, o.mids[i]);
    EXPECT_EQ(m.direction, Direction::SendRecv);
    EXPECT_TRUE(m.rtcp_mux);
    EXPECT_EQ(m.setup, SetupRole::ActPass);
    ASSERT_EQ(m.candidates.size(), 1u);
    EXPECT_EQ(m.candidates[0].address, "192.168.1.20");
    EXPECT_EQ(m.candidates[0].port, 40000);
  }
  const SdpMedia& audio = sdp->media[0];
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].pt, 111);
  EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio.codecs[0].channels, 2);
  for (std::size_t i = 1; i < 3; ++i) {
    const SdpMedia& v = sdp->media[i];
    const SdpCodec* first_h264 = nullptr;
    for (const auto& c : v.codecs)
      if (c.name == "H264" && !first_h264) first_h264 = &c;
    ASSERT_TRUE(first_h264);
    EXPECT_EQ(first_h264->pt, 127);
    EXPECT_NE(first_h264->fmtp.find("profile-level-id=42001f"), std::string::npos);
    EXPECT_NE(first_h264->fmtp.find("packetization-mode=1"), std::string::npos);
    ASSERT_TRUE(v.codec(121));
    EXPECT_EQ(v.codec(121)->apt(), 127);
    EXPECT_EQ(first_h264->feedback,
              (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
    ASSERT_TRUE(v.fid);
    EXPECT_EQ(v.ssrcs.size(), 2u);
  }
  for (const char* line :
       {"a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
        "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
        "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
        "a=extmap:13 urn:3gpp:video-orientation", "a=rtpmap:111 opus/48000/2", "a=rtpmap:127 H264/90000",
        "a=rtpmap:121 rtx/90000", "a=fmtp:121 apt=127"})
    EXPECT_TRUE(has_line(o.text, line)) << line;
  // Written, read and written again gives the same text.
  EXPECT_EQ(write_sdp(*sdp), o.text);
}

TEST(SdpOffer, WithoutCandidateHasNoCandidateLine) {
  Session s = *Session::create({}, Instant{});
  EXPECT_FALSE(s.add_local_candidate(*parse_endpoint("169.254.3.4", 5000)));
  EXPECT_FALSE(s.add_local_candidate(*parse_endpoint("0.0.0.0", 5000)));
  EXPECT_FALSE(s.add_local_candidate(*parse_endpoint("239.1.1.1", 5000)));
  auto change = s.sdp_api();
  change.add_media(MediaKind::Audio, Direction::SendRecv);
  std::string text = write_sdp(change.apply()->first);
  EXPECT_EQ(text.find("a=candidate"), std::string::npos);
}

// A re-offer of a forwarding server: new send-only lines with their SSRCs.
constexpr char kReoffer[] =
    "v=0\r\no=- 42 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 5\r\na=ice-lite\r\n"
    "a=fingerprint:sha-256 AB:CD:EF\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789012345678901\r\na=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 3478 typ host\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 127 121\n"  // a bare line feed is read as well
    "c=IN IP4 0.0.0.0\r\na=mid:5\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:127 H264/90000\r\n"
    "a=rtcp-fb:* nack\r\na=rtpmap:121 rtx/90000\r\na=fmtp:121 apt=127\r\n"
    "a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=ssrc-group:FID 1111 2222\r\na=ssrc:1111 cname:srv\r\na=ssrc:1111 msid:x y\r\na=ssrc:2222 "
    "cname:srv\r\n";

TEST(SdpReader, ReadsReofferLines) {
  auto sdp = parse_sdp(kReoffer, SdpType::Offer);
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_TRUE(sdp->ice_lite);
  EXPECT_EQ(sdp->bundle, (std::vector<std::string>{"0", "5"}));
  EXPECT_EQ(sdp->ufrag(), "abcd");
  EXPECT_EQ(sdp->fingerprint_value(), "AB:CD:EF");
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].direction, Direction::RecvOnly);
  const SdpMedia& v = sdp->media[1];
  EXPECT_EQ(v.mid, "5");
  EXPECT_EQ(v.direction, Direction::SendOnly);
  EXPECT_EQ(v.ssrcs, (std::vector<std::uint32_t>{1111, 2222}));
  EXPECT_EQ(v.fid, (std::pair<std::uint32_t, std::uint32_t>{1111, 2222}));
  EXPECT_EQ(v.cname, "srv");
  EXPECT_EQ(v.codec(127)->feedback, std::vector<std::string>{"nack"});
  EXPECT_EQ(v.codec(121)->apt(), 127);
  ASSERT_EQ(v.extensions.size(), 1u);
  EXPECT_EQ(v.extensions[0].id, 4);
  auto cands = sdp->all_candidates();
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].port, 3478);
}

TEST(SdpReader, RefusesMalformedText) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "leer"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "v=0"},
      {"v=0\r\ns=-\r\n", "o-Zeile"},
      {head + "x\r\n", "Schluessel"},
      {head + "q=1\r\n", "unbekannte Zeile"},
      {head + "v=0\r\n", "doppelt"},
      {"v=0\r\no=- abc 1 IN IP4 0.0.0.0\r\n", "o-Zeile"},
      {head + "m=audio 70000 UDP/TLS/RTP/SAVPF 111\r\n", "Port"},
      {head + "m=audio 9 RTP/AVP 0\r\n", "Transport"},
      {head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "Medienart"},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 128\r\n", "Nutzlasttyp"},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111 111\r\n", "doppelt"},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n", "ohne rtpmap"},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", "ohne mid"},
      {head + m + m, "mid 0 doppelt"},
      {head + m + "a=rtpmap:112 opus/48000\r\n", "unbekannten Nutzlasttyp"},
      {head + m + "a=rtpmap:111 opus/0\r\n", "Taktrate"},
      {head + m + "a=rtpmap:111 opus/48000/99\r\n", "Kanalzahl"},
      {head + m + "a=fmtp:120 apt=111\r\n", "unbekannten"},
      {head + m + "a=extmap:0 urn:x\r\n", "extmap"},
      {head + m + "a=extmap:4 urn:x\r\na=extmap:4 urn:y\r\n", "doppelt"},
      {head + m + "a=ssrc:99999999999 cname:x\r\n", "ssrc"},
      {head + m + "a=ssrc-group:FID 1\r\n", "ssrc-group"},
      {head + m + "a=fingerprint:sha-256 XYZ\r\n", "fingerprint"},
      {head + m + "a=setup:both\r\n", "setup"},
      {head + m + "a=ice-ufrag:\r\n", "ice-ufrag"},
      {head + m + "a=candidate:1 1 udp 1 1.2.3.4 99999 typ host\r\n", "candidate"},
      {head + m + "a=candidate:1 1 udp 1 1.2.3.4 5\r\n", "candidate"},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text, SdpType::Answer);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
}

}  // namespace
}  // namespace ze::rtc
