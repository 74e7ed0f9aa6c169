// The viewer session against a scripted host on the stand-in relay: every
// end path with its text, the handshake in both modes, pictures, pings.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "channel/codec.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "channel/p2p.h"
#include "core/shared.h"
#include "host/encoder.h"
#include "relay_client.h"
#include "support/env_guard.h"
#include "viewer/commands.h"
#include "viewer/viewer.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

class ViewerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_CONFIG", config.str().c_str(), 1);
    setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
    setenv("QX_NOP2P", "1", 1);
    state = make_shared_state({.relay_url = relay.url(), .device_name = "Testrechner"});
    ASSERT_TRUE(host.connect(relay.url()));
    ASSERT_TRUE(host.send_text(host_register_message(test::test_secret('a'), "Host")));
    auto registered = host.expect("registered");
    ASSERT_TRUE(registered);
    host_id = registered->id;
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
  }

  void start(std::string id, std::optional<std::string> password) {
    handle = spawn_viewer_session(io.get_executor(), state, std::move(id), std::move(password),
                                  {.clock = &clock, .clock_poll = 10ms});
  }

  // The next binary frame the scripted host receives.
  Bytes host_frame() {
    for (;;) {
      auto r = host.next(10s);
      if (!r || !r->message) return {};
      if (r->message->kind == WsKind::binary) return r->message->data;
    }
  }

  // Answers the viewer's hello with a proper host key frame.
  HelloAnswered answer_hello() {
    Bytes hello = host_frame();
    auto reply = host_answer_hello(hello);
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(host.send_binary(reply->frame));
    return reply->state;
  }

  std::string end_text() {
    EXPECT_TRUE(test::wait_until([&] { return !state->session_active.load(); }, 30s));
    return state->viewer_status.get();
  }

  ManualClock clock{SteadyTime(std::chrono::hours(2))};
  test::TempConfig config;
  test::RelayProcess relay{config.path() / "ids.txt"};
  test::TestClient host;
  std::string host_id;
  SharedStateRef state;
  SessionHandle handle;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
};

TEST_F(ViewerSession, RelayAndHostEndsCarryTheirTexts) {
  start("999 999 999", "pw");
  EXPECT_EQ(end_text(), "Fehler: ID ist nicht online");

  start(host_id, "pw");
  ASSERT_FALSE(host_frame().empty());
  host.abort();
  EXPECT_EQ(end_text(), "Fehler: Gegenstelle hat die Sitzung beendet");
}

TEST_F(ViewerSession, SecondViewerOfABusyHostIsTurnedAway) {
  start(host_id, "pw");
  ASSERT_FALSE(host_frame().empty());
  auto second = make_shared_state({.relay_url = relay.url()});
  spawn_viewer_session(io.get_executor(), second, host_id, "pw");
  ASSERT_TRUE(test::wait_until([&] { return second->viewer_status.get().starts_with("Fehler"); }, 20s));
  EXPECT_EQ(second->viewer_status.get(), "Fehler: Host hat bereits eine Sitzung");
  host.abort();
  EXPECT_EQ(end_text(), "Fehler: Gegenstelle hat die Sitzung beendet");
}

TEST_F(ViewerSession, HandshakeFaultsEndWithTheirTexts) {
  struct Case {
    const char* what;
    std::optional<std::string> password;
    std::function<Bytes()> host_answer;  // what the host sends after the hello
    const char* expected;
  };
  const Case cases[] = {
      {"host key frame of 48 bytes", "pw", [] { return Bytes(48, 2); },
       "Fehler: ungueltige Antwort vom Host"},
      {"accept before any key frame", "pw", [] { return Bytes{4}; }, "Fehler: Handshake nicht abgeschlossen"},
  };
  for (const auto& c : cases) {
    start(host_id, c.password);
    ASSERT_FALSE(host_frame().empty()) << c.what;
    ASSERT_TRUE(host.send_binary(c.host_answer()));
    EXPECT_EQ(end_text(), c.expected) << c.what;
  }
}

// The session's deadlines on its clock: a host that never answers the hello
// ends it after the handshake limit; a viewer waiting for the person at the
// host has no handshake limit, and its pings keep a live relay from counting
// as silent, until the relay stalls.
TEST_F(ViewerSession, DeadlinesEndASilentHandshakeAndASilentRelay) {
  start(host_id, "pw");
  ASSERT_FALSE(host_frame().empty());
  clock.advance(19s);
  EXPECT_FALSE(test::wait_until([&] { return !state->session_active.load(); }, 100ms));
  clock.advance(2s);
  EXPECT_EQ(end_text(), "Fehler: Host antwortet nicht");

  start(host_id, std::nullopt);
  answer_hello();
  ASSERT_FALSE(host_frame().empty()) << "the request with the name";
  ASSERT_TRUE(test::wait_until([&] { return state->viewer_status.get().starts_with("Warte"); }, 10s));
  for (auto step : {20s, 30s}) {  // 50 s in all: the relay answers each ping
    clock.advance(step);
    EXPECT_FALSE(test::wait_until([&] { return !state->session_active.load(); }, 100ms));
  }
  relay.child().signal(SIGSTOP);
  clock.advance(41s);
  EXPECT_EQ(end_text(), "Fehler: Relay antwortet nicht mehr");
  relay.child().signal(SIGCONT);
}

TEST(RelayEndText, LibraryTextsBecomeTheSessionsOwn) {
  const std::pair<const char*, const char*> cases[] = {
      {"The socket was closed due to a timeout", "Relay antwortet nicht mehr"},
      {"Connection timed out", "Relay antwortet nicht mehr"},
      {"End of file", "Leitung zum Relay abgerissen"},
      {"Connection reset by peer", "Leitung zum Relay abgerissen"},
      {"stream truncated", "Leitung zum Relay abgerissen"},
      {"", "Leitung zum Relay abgerissen"},
      {"Zeitueberschreitung der Verbindung", "Relay antwortet nicht mehr"},
      {"Verbindung getrennt", "Leitung zum Relay abgerissen"},
      {"certificate verify failed", "certificate verify failed"},
  };
  for (auto [cause, text] : cases) EXPECT_EQ(relay_end_text(cause), text) << cause;
}

TEST_F(ViewerSession, RefusalTextDependsOnWhetherAPasswordWasGiven) {
  for (auto [password, expected] :
       {std::pair<std::optional<std::string>, std::string>{"falsch", "Fehler: Passwort falsch"},
        {std::nullopt, "Fehler: Anfrage abgelehnt oder nicht beantwortet"}}) {
    start(host_id, password);
    answer_hello();
    Bytes answer = host_frame();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], password ? frame::proof : frame::request);
    if (!password) {
      EXPECT_EQ(std::string(answer.begin() + 1, answer.end()), "Testrechner");
      ASSERT_TRUE(test::wait_until(
          [&] { return state->viewer_status.get().starts_with("Warte auf Bestaetigung ... (Code "); }, 10s));
    }
    ASSERT_TRUE(host.send_binary(Bytes{frame::refuse}));
    EXPECT_EQ(end_text(), expected);
  }
}

// A host that accepts and then talks sealed records.
class AcceptedSession : public ViewerSession {
 protected:
  void accept_with(const std::optional<std::string>& password) {
    start(host_id, password);
    HelloAnswered hello = answer_hello();
    Bytes answer = host_frame();
    ASSERT_FALSE(answer.empty());
    if (password) {
      auto key = host_check_proof(hello, answer, proof_candidates(*password, {}));
      ASSERT_TRUE(key.has_value()) << "the viewer's proof must verify";
      session_key = *key;
    } else {
      auto request = host_take_request(hello, answer);
      ASSERT_TRUE(request.has_value());
      session_key = request->session_key;
      host_code = request->code;
    }
    cipher = std::make_unique<RecordCipher>(session_key, Role::Host);
    ASSERT_TRUE(host.send_binary(Bytes{frame::accept}));
    ASSERT_TRUE(test::wait_until([&] { return state->connected.load(); }, 10s));
  }

  void send(const SessionMessage& m) {
    std::lock_guard lock(cipher->mutex);
    auto record = seal_record(*cipher, encode_session_message(m));
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(host.send_binary(*record));
  }

  // Opens records from the viewer until one decodes to T.
  template <class T>
  std::optional<T> receive(std::chrono::seconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Bytes f = host_frame();
      if (f.empty() || f[0] != frame::record) continue;
      std::lock_guard lock(cipher->mutex);
      auto plain = open_record(*cipher, f);
      if (!plain) continue;
      auto m = decode_session_message(*plain);
      if (m && std::holds_alternative<T>(*m)) return std::get<T>(*m);
    }
    return std::nullopt;
  }

  Key32 session_key{};
  std::string host_code;
  std::unique_ptr<RecordCipher> cipher;
};

Bytes solid_rgb(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
  return rgb;
}

TEST_F(AcceptedSession, PicturesPatchesPingsAndANormalEnd) {
  accept_with("geheim");
  EXPECT_EQ(state->viewer_status.get(), "Verbunden");
  auto allow = receive<msg::AllowH264>();
  ASSERT_TRUE(allow);
  EXPECT_FALSE(allow->allowed);

  // Tiles before the first full picture are dropped.
  send(msg::DeltaFrame{
      128, 64, {msg::DeltaTile{0, 0, 64, 64, *encode_jpeg_frame(solid_rgb(64, 64, 0, 0, 255), 64, 64, 80)}}});
  send(msg::JpegFrame{128, 64, *encode_jpeg_frame(solid_rgb(128, 64, 200, 30, 30), 128, 64, 80)});
  ASSERT_TRUE(test::wait_until([&] { return state->latest_frame.get().has_value(); }, 10s));
  const auto first = *state->latest_frame.get();
  EXPECT_EQ(first.width, 128u);
  EXPECT_GT(first.rgba[0], 180);

  send(msg::DeltaFrame{
      128,
      64,
      {msg::DeltaTile{64, 0, 64, 64, *encode_jpeg_frame(solid_rgb(64, 64, 20, 200, 20), 64, 64, 80)}}});
  ASSERT_TRUE(test::wait_until([&] { return state->latest_frame.get()->sequence > first.sequence; }, 10s));
  const auto patched = *state->latest_frame.get();
  EXPECT_GT(patched.rgba[0], 180);                         // left half untouched
  EXPECT_GT(patched.rgba[(10 * 128 + 100) * 4 + 1], 180);  // right half green now

  // A picture whose JPEG does not match its message's size is never shown.
  send(msg::JpegFrame{64, 64, *encode_jpeg_frame(solid_rgb(128, 64, 1, 1, 1), 128, 64, 80)});
  send(msg::ScreenSize{1280, 720});
  send(msg::CursorPos{5000, 2500, true});
  send(msg::DisplayList{1,
                        {msg::DisplayEntry{"A", 1280, 720, true}, msg::DisplayEntry{"B", 800, 600, false}}});
  ASSERT_TRUE(test::wait_until([&] { return state->remote_displays.get().size() == 2; }, 10s));
  EXPECT_EQ(state->latest_frame.get()->sequence, patched.sequence);
  EXPECT_EQ(state->remote_size.get(), (Resolution{1280, 720}));
  EXPECT_EQ(state->remote_cursor.get(), (RemoteCursor{5000, 2500, true}));
  EXPECT_EQ(state->current_display.load(), 1);
  // Every picture message came through the relay, the dropped ones too.
  EXPECT_EQ(state->relay_frames_in.load(), 4u);
  EXPECT_EQ(state->direct_frames_in.load(), 0u);
  EXPECT_FALSE(patched.direct);

  // The first ping leaves 2 s after the accept by the session's clock, which
  // has not moved since the session began; its pong sets the rtt.
  clock.advance(2s);
  auto ping = receive<msg::Ping>(10s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->value, 2000u);
  clock.advance(35ms);
  send(msg::Pong{ping->value});
  ASSERT_TRUE(test::wait_until([&] { return state->stats.get().rtt_ms == 35.0f; }, 10s));
  send(msg::Pong{ping->value + 10'000'000});  // from the future: rtt 0, not negative
  ASSERT_TRUE(test::wait_until([&] { return state->stats.get().rtt_ms == 0.0f; }, 10s));
  clock.advance(2s);
  ping = receive<msg::Ping>(10s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->value, 4035u) << "the next one 2 s after the first";
  // Measured to the microsecond: a fast link reads more than 0.
  clock.advance(250us);
  send(msg::Pong{ping->value});
  ASSERT_TRUE(test::wait_until([&] { return state->stats.get().rtt_ms == 0.25f; }, 10s));

  // Messages from the window travel as sealed records.
  send_session_command(*state, msg::SelectDisplay{1});
  auto select = receive<msg::SelectDisplay>();
  ASSERT_TRUE(select);
  EXPECT_EQ(select->index, 1);

  host.abort();
  EXPECT_EQ(end_text(), "Fehler: Gegenstelle hat die Sitzung beendet");
  EXPECT_FALSE(state->connected.load());
  EXPECT_FALSE(state->latest_frame.get().has_value());
  EXPECT_EQ(state->session_commands.get(), nullptr);
}

// The viewer keys its direct path from the session key the handshake agreed:
// a ping sealed with the host's datagram cipher comes back as a pong the host
// can open.
TEST_F(AcceptedSession, DirectPathIsKeyedFromTheAgreedSessionKey) {
  test::EnvGuard env({"QX_NOP2P", "QX_P2P_PROBE", "QX_STUN1", "QX_STUN2", "QX_STUN3"});
  setenv("QX_P2P_PROBE", "127.0.0.1:9", 1);
  for (const char* name : {"QX_STUN1", "QX_STUN2", "QX_STUN3"}) setenv(name, "127.0.0.1:1", 1);
  accept_with("geheim");
  auto candidates = receive<msg::Candidates>();
  ASSERT_TRUE(candidates);
  ASSERT_FALSE(candidates->addresses.empty());
  auto viewer_path = parse_endpoint(candidates->addresses[0]);
  ASSERT_TRUE(viewer_path) << candidates->addresses[0];

  asio::io_context udp_io;
  udp::socket socket(udp_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.non_blocking(true);
  DatagramCipher host_datagrams(session_key, Role::Host);
  std::optional<Bytes> pong;
  // Pings before the viewer's path task runs go unanswered: repeat until one is.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto ping = seal_datagram(host_datagrams, control_plaintext(DatagramKind::ping, 77));
        socket.send_to(asio::buffer(*ping), *viewer_path);
        std::array<std::uint8_t, 2048> buffer{};
        udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec) pong = open_datagram(host_datagrams, ByteView(buffer.data(), n));
        return pong.has_value();
      },
      10s, 50ms));
  EXPECT_EQ(*pong, control_plaintext(DatagramKind::pong, 77));
  host.abort();
  EXPECT_EQ(end_text(), "Fehler: Gegenstelle hat die Sitzung beendet");
}

// The next text message the scripted host receives (relayed binary frames
// before it are skipped).
std::optional<std::string> next_text(test::TestClient& host) {
  for (;;) {
    auto r = host.next(10s);
    if (!r || !r->message) return std::nullopt;
    if (r->message->kind == WsKind::text) return std::string(r->message->text_view());
  }
}

TEST_F(AcceptedSession, CancelDeliversWhatWasQueuedThenEndsWithoutTouchingTheState) {
  accept_with("geheim");
  ASSERT_TRUE(receive<msg::AllowH264>());
  // What the window sends when it ends a session, then at once the cancel.
  const std::vector<SessionMessage> last = {msg::SpecialKey{6}, msg::Key{20, true, false},
                                            msg::Key{21, true, false}, msg::Key{22, true, false}};
  for (const auto& m : last) send_session_command(*state, m);
  cancel_viewer_session(*handle);
  // The window clears the state and a newer session takes it over.
  state->connected.store(true);
  set_viewer_status(*state, "neuere Sitzung");

  std::vector<SessionMessage> got;
  while (got.size() < last.size()) {
    Bytes f = host_frame();
    ASSERT_FALSE(f.empty()) << "got " << got.size() << " of the last messages";
    if (f[0] != frame::record) continue;
    std::lock_guard lock(cipher->mutex);
    auto plain = open_record(*cipher, f);
    ASSERT_TRUE(plain);
    auto m = decode_session_message(*plain);
    if (m && !std::holds_alternative<msg::Ping>(*m)) got.push_back(*m);
  }
  EXPECT_EQ(got, last);
  // The relay turns the viewer's goodbye into peer_gone for the host.
  auto gone = next_text(host);
  ASSERT_TRUE(gone);
  EXPECT_EQ(parse_relay_message(*gone).t, "peer_gone");
  // Every task of the session ends and lets go of the handle.
  EXPECT_TRUE(test::wait_until([&] { return handle.use_count() == 1; }, 10s));
  EXPECT_TRUE(state->connected.load());
  EXPECT_EQ(state->viewer_status.get(), "neuere Sitzung");
}

TEST_F(ViewerSession, CancelBeforeTheHostAnswersEndsQuietly) {
  start(host_id, std::nullopt);
  answer_hello();
  ASSERT_FALSE(host_frame().empty());  // the request
  cancel_viewer_session(*handle);
  set_viewer_status(*state, "neuere Sitzung");
  // The relay turns the viewer's goodbye into peer_gone for the host.
  auto gone = next_text(host);
  ASSERT_TRUE(gone);
  EXPECT_EQ(parse_relay_message(*gone).t, "peer_gone");
  EXPECT_TRUE(test::wait_until([&] { return handle.use_count() == 1; }, 10s));
  // An accept arriving late changes nothing.
  EXPECT_EQ(state->viewer_status.get(), "neuere Sitzung");
  EXPECT_FALSE(state->connected.load());
}

TEST_F(AcceptedSession, RequestModeShowsTheHostsCode) {
  accept_with(std::nullopt);
  EXPECT_EQ(state->session_code.get(), host_code);
  EXPECT_EQ(host_code.size(), 4u);
  host.abort();
  EXPECT_EQ(end_text(), "Fehler: Gegenstelle hat die Sitzung beendet");
}

}  // namespace
}  // namespace ze
