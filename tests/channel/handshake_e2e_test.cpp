// The handshake across the stand-in relay on 127.0.0.1, over ws:// and over
// wss:// with a test CA trusted through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include "channel/codec.h"
#include "channel/handshake.h"
#include "channel/relay_client.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

// One CA for the whole program: the TLS client reads SSL_CERT_FILE once.
TestCa& test_ca() {
  static TestCa ca;
  return ca;
}
const bool env_ready = [] {
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  setenv("SSL_CERT_FILE", test_ca().ca_cert.c_str(), 1);
  return true;
}();

Bytes next_binary(TestClient& c) {
  for (;;) {
    auto r = c.next(20s);
    if (!r || !r->message) return {};
    if (r->message->kind == WsKind::binary) return r->message->data;
  }
}

class HandshakeOverRelay : public ::testing::TestWithParam<bool> {
 protected:
  TempDir dir;
  RelayProcess relay{dir.path() / "ids.txt", GetParam() ? &test_ca() : nullptr};
  TestClient host, viewer;
  std::string id;

  void SetUp() override {
    ASSERT_TRUE(host.connect(relay.url()));
    ASSERT_TRUE(viewer.connect(relay.url()));
    ASSERT_TRUE(host.send_text(host_register_message(std::string(64, 'a'), "Host")));
    auto reg = host.expect("registered");
    ASSERT_TRUE(reg);
    id = reg->id;
    ASSERT_TRUE(viewer.send_text(connect_message(id)));
    ASSERT_TRUE(viewer.expect("paired"));
    ASSERT_TRUE(host.expect("incoming"));
  }

  // Hello and key frame; returns the viewer's answer as the host sees it.
  Bytes exchange_keys(ViewerHandshake& vh, HelloAnswered& state) {
    EXPECT_TRUE(viewer.send_binary(viewer_hello(vh)));
    auto reply = host_answer_hello(next_binary(host));
    EXPECT_TRUE(reply);
    state = reply->state;
    EXPECT_TRUE(host.send_binary(reply->frame));
    auto step = viewer_on_frame(vh, next_binary(viewer));
    EXPECT_TRUE(step);
    EXPECT_TRUE(viewer.send_binary(step->frame));
    return next_binary(host);
  }
};

TEST_P(HandshakeOverRelay, ProofReachesTheSealedChannel) {
  auto vh = new_viewer_handshake("Sommer2026", "Viewer");
  HelloAnswered state;
  Bytes proof = exchange_keys(*vh, state);
  auto key = host_check_proof(state, proof, proof_candidates("Sommer2026", {}));
  ASSERT_TRUE(key);
  ASSERT_TRUE(host.send_binary(Bytes{frame::accept}));
  auto step = viewer_on_frame(*vh, next_binary(viewer));
  ASSERT_TRUE(step);
  ASSERT_EQ(step->kind, ViewerStep::connected);

  RecordCipher host_cipher(*key, Role::Host);
  {
    std::lock_guard lock(vh->cipher->mutex);
    ASSERT_TRUE(viewer.send_binary(*seal_record(*vh->cipher, encode_session_message(msg::Ping{7}))));
  }
  Bytes rec = next_binary(host);
  std::lock_guard lock(host_cipher.mutex);
  auto plain = open_record(host_cipher, rec);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<msg::Ping>(*decode_session_message(*plain)).value, 7u);
}

TEST_P(HandshakeOverRelay, RequestShowsTheSameCode) {
  auto vh = new_viewer_handshake(std::nullopt, "Werkstatt-PC");
  HelloAnswered state;
  Bytes request = exchange_keys(*vh, state);
  auto req = host_take_request(state, request);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "Werkstatt-PC");
  EXPECT_EQ(req->code, vh->code);
  ASSERT_TRUE(host.send_binary(Bytes{frame::accept}));
  auto step = viewer_on_frame(*vh, next_binary(viewer));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kind, ViewerStep::connected);
}

TEST_P(HandshakeOverRelay, WrongPasswordIsRefused) {
  auto vh = new_viewer_handshake("Winter2026", "Viewer");
  HelloAnswered state;
  Bytes proof = exchange_keys(*vh, state);
  EXPECT_FALSE(host_check_proof(state, proof, proof_candidates("Sommer2026", {})));
  ASSERT_TRUE(host.send_binary(Bytes{frame::refuse}));
  auto step = viewer_on_frame(*vh, next_binary(viewer));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "Passwort falsch");
}

INSTANTIATE_TEST_SUITE_P(Schemes, HandshakeOverRelay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(RelayTls, CertificateForAnotherNameIsRefused) {
  TempDir dir;
  auto& ca = test_ca();
  int port = free_tcp_port();
  Child relay({server_path("relay").string(), "--listen", "127.0.0.1:" + std::to_string(port), "--ids",
               (dir.path() / "ids").string(), "--tls", ca.wrong_cert.string(), ca.wrong_key.string()});
  ASSERT_TRUE(relay.wait_for_output("listening on", 10s));
  TestClient c;
  auto s = c.connect("wss://127.0.0.1:" + std::to_string(port) + "/qx/ws");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "TLS-Fehler: Zertifikat nicht vertrauenswuerdig");
}

}  // namespace
}  // namespace ze::test
