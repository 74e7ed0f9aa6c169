// STUN coding, the ICE agent, DTLS and SRTP, each on its own.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/srtp.h"
#include "rtc/stun.h"

namespace ze::rtc {
namespace {

using namespace std::chrono_literals;

TEST(Stun, IntegrityAndFingerprint) {
  StunMessage m{.type = stun::kBindingRequest, .txid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  m.add(stun::kUsername, Bytes{'a', ':', 'b'});
  m.add_u32(stun::kPriority, 12345);
  m.add_xor_mapped_address(*parse_endpoint("10.1.2.3", 4567));
  Bytes wire = encode_stun(m, "secret");
  EXPECT_TRUE(stun_integrity_ok(wire, "secret"));
  EXPECT_FALSE(stun_integrity_ok(wire, "other"));
  EXPECT_TRUE(stun_fingerprint_ok(wire));
  auto back = parse_stun(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, stun::kBindingRequest);
  EXPECT_EQ(back->txid, m.txid);
  EXPECT_EQ(back->username(), "a:b");
  EXPECT_EQ(back->xor_mapped_address(), parse_endpoint("10.1.2.3", 4567));
  // Any changed byte breaks both checks.
  for (std::size_t i = 20; i < wire.size() - 8; i += 7) {
    Bytes bad = wire;
    bad[i] ^= 0x01;
    EXPECT_FALSE(stun_integrity_ok(bad, "secret") && stun_fingerprint_ok(bad)) << i;
  }
  for (const Bytes& b : {Bytes{}, Bytes(19, 0), Bytes(wire.begin(), wire.end() - 1)})
    EXPECT_FALSE(parse_stun(b));
}

TEST(Endpoints, ParseOnlyDottedQuads) {
  EXPECT_EQ(to_string(*parse_endpoint("127.0.0.1", 9)), "127.0.0.1:9");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "::1", "1.2.3.4 "})
    EXPECT_FALSE(parse_endpoint(bad, 1)) << bad;
}

// Two agents with datagrams handed across directly.
struct AgentPair {
  IceAgent a{random_ice_credentials(), true};
  IceAgent b{random_ice_credentials(), false};
  Endpoint ea = *parse_endpoint("10.0.0.1", 1000), eb = *parse_endpoint("10.0.0.2", 2000);
  Instant now{std::chrono::seconds(10)};
  bool cut = false;

  AgentPair() {
    a.add_local_candidate(ea);
    b.add_local_candidate(eb);
    a.set_remote_credentials(b.local_credentials(), false);
    b.set_remote_credentials(a.local_credentials(), false);
    a.add_remote_candidate(eb, host_priority());
    // b learns a's address from a's check only (peer-reflexive).
  }
  void step(std::chrono::milliseconds d) {
    now += d;
    a.handle_timeout(now);
    b.handle_timeout(now);
    for (int round = 0; round < 4; ++round) {
      while (auto t = a.poll_transmit())
        if (!cut) b.handle_stun(now, t->source, t->destination, t->data);
      while (auto t = b.poll_transmit())
        if (!cut) a.handle_stun(now, t->source, t->destination, t->data);
    }
  }
};

TEST(Ice, AgentsConnectAndNominateOnePair) {
  AgentPair p;
  for (int i = 0; i < 20; ++i) p.step(20ms);
  ASSERT_EQ(p.a.state(), IceState::Connected);
  ASSERT_EQ(p.b.state(), IceState::Connected);
  EXPECT_EQ(p.a.selected(), (std::pair{p.ea, p.eb}));
  EXPECT_EQ(p.b.selected(), (std::pair{p.eb, p.ea}));
  EXPECT_EQ(p.a.poll_state_change(), IceState::Checking);
  EXPECT_EQ(p.a.poll_state_change(), IceState::Connected);
  // Consent keeps it up for a minute of quiet use...
  for (int i = 0; i < 60; ++i) p.step(1s);
  EXPECT_EQ(p.a.state(), IceState::Connected);
  // ...and once the peer stops answering it ends 30 s after the last
  // answer, which came at most 6 s before the cut.
  p.cut = true;
  for (int i = 0; i < 23; ++i) p.step(1s);
  EXPECT_EQ(p.a.state(), IceState::Connected);
  for (int i = 0; i < 8; ++i) p.step(1s);
  EXPECT_EQ(p.a.state(), IceState::Disconnected);
}

TEST(Ice, WrongPasswordNeverConnects) {
  AgentPair p;
  p.a.set_remote_credentials({p.b.local_credentials().ufrag, "wrong-password-wrong-pw"}, false);
  for (int i = 0; i < 100; ++i) p.step(100ms);
  EXPECT_NE(p.a.state(), IceState::Connected);
  EXPECT_NE(p.b.state(), IceState::Connected);
}

TEST(Ice, GivesUpWhenNothingAnswers) {
  AgentPair p;
  p.cut = true;
  for (int i = 0; i < 120; ++i) p.step(100ms);
  EXPECT_EQ(p.a.state(), IceState::Disconnected);
}

struct DtlsPair {
  DtlsCertificatePtr ca = *make_dtls_certificate(), cb = *make_dtls_certificate();
  Dtls client = *Dtls::create(*ca, true, 1200);
  Dtls server = *Dtls::create(*cb, false, 1200);

  void run() {
    ASSERT_TRUE(client.start());
    for (int i = 0; i < 10; ++i) {
      while (auto d = client.poll_datagram()) {
        EXPECT_LE(d->size(), 1200u);
        (void)server.handle_receive(*d);
      }
      while (auto d = server.poll_datagram()) (void)client.handle_receive(*d);
    }
  }
};

TEST(Dtls, HandshakeExportsMatchingKeys) {
  DtlsPair p;
  EXPECT_EQ(certificate_fingerprint(*p.ca).size(), 32u * 3 - 1);
  p.client.set_remote_fingerprint("sha-256", certificate_fingerprint(*p.cb));
  p.server.set_remote_fingerprint("sha-256", certificate_fingerprint(*p.ca));
  p.run();
  ASSERT_TRUE(p.client.keys());
  ASSERT_TRUE(p.server.keys());
  EXPECT_EQ(p.client.keys()->local, p.server.keys()->remote);
  EXPECT_EQ(p.client.keys()->remote, p.server.keys()->local);
  EXPECT_NE(p.client.keys()->local, p.client.keys()->remote);
}

TEST(Dtls, FingerprintMismatchFails) {
  for (const char* alg : {"sha-256", "md5"}) {
    DtlsPair p;
    p.client.set_remote_fingerprint(alg, certificate_fingerprint(*p.ca));  // its own, not the server's
    p.server.set_remote_fingerprint("sha-256", certificate_fingerprint(*p.ca));
    p.run();
    EXPECT_FALSE(p.client.keys()) << alg;
    EXPECT_TRUE(p.client.failed()) << alg;
  }
}

// Another part of the process (a benchmark's anchor, a library) may start
// libsrtp2 before the stack does; its own start must not then fail every
// session. Each test runs in a fresh process, so the bare call here comes first.
TEST(Srtp, WorksWhenTheLibraryWasStartedElsewhereFirst) {
  (void)srtp_init();
  EXPECT_TRUE(srtp_library_init());
  std::array<std::uint8_t, 30> k1{}, k2{};
  k2[0] = 1;
  auto a = Srtp::create(k1, k2), b = Srtp::create(k2, k1);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  Bytes rtp{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 'x'}, sealed = rtp;
  ASSERT_TRUE(a->protect_rtp(sealed));
  ASSERT_TRUE(b->unprotect_rtp(sealed));
  EXPECT_EQ(sealed, rtp);
  EXPECT_TRUE(srtp_library_init());
}

TEST(Srtp, SealsOpensAndRefusesTamperingAndReplay) {
  std::array<std::uint8_t, 30> k1{}, k2{};
  for (std::size_t i = 0; i < 30; ++i) {
    k1[i] = static_cast<std::uint8_t>(i);
    k2[i] = static_cast<std::uint8_t>(100 + i);
  }
  Srtp a = *Srtp::create(k1, k2), b = *Srtp::create(k2, k1);
  Bytes rtp{0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 'h', 'e', 'l', 'l', 'o'};
  Bytes sealed = rtp;
  ASSERT_TRUE(a.protect_rtp(sealed));
  EXPECT_EQ(sealed.size(), rtp.size() + 10);
  Bytes copy = sealed;
  ASSERT_TRUE(b.unprotect_rtp(copy));
  EXPECT_EQ(copy, rtp);
  Bytes replay = sealed;
  EXPECT_FALSE(b.unprotect_rtp(replay));
  Bytes tampered = sealed;
  tampered[13] ^= 1;
  EXPECT_FALSE(b.unprotect_rtp(tampered));
  Bytes rtcp{0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  Bytes sealed_rtcp = rtcp;
  ASSERT_TRUE(b.protect_rtcp(sealed_rtcp));
  ASSERT_TRUE(a.unprotect_rtcp(sealed_rtcp));
  EXPECT_EQ(sealed_rtcp, rtcp);
}

}  // namespace
}  // namespace ze::rtc
