// Opening the signalling connection: address rules, the public-first order,
// and the two connection passes against refusing and silent loopback ports.

#include "meet/meetconnect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>

#include "support/env_guard.h"

namespace ze {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(SignalingAddress, FormedFromTheBaseAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://meet.example/", "wss://meet.example/ws"},
      {"http://meet.example:8080", "ws://meet.example:8080/ws"},
      {"meet.example", "wss://meet.example/ws"},
      {"HTTPS://meet.example", "wss://HTTPS://meet.example/ws"},
      {"https://h/sub//", "wss://h/sub/ws"},
  };
  for (const auto& [base, address] : cases) EXPECT_EQ(signaling_ws_address(base), address) << base;
}

TEST(SignalingAddress, SchemeHostAndPort) {
  struct Case {
    const char* address;
    bool tls;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"ws://h/ws", false, "h", 80, "/ws"},
      {"wss://h/ws", true, "h", 443, "/ws"},
      {"wss://h:8443/ws", true, "h", 8443, "/ws"},
      {"ws://h:/ws", false, "h", 443, "/ws"},
      {"wss://h:/ws", true, "h", 443, "/ws"},
      {"ws://h:99999/ws", false, "h", 443, "/ws"},
      {"wss://h:99999", true, "h", 443, "/"},
      {"ws://[::1]/ws", false, "[::1]", 80, "/ws"},
      {"ws://[::1]:9000/ws", false, "[::1]", 9000, "/ws"},
      {"wss://h:abc/ws", true, "h:abc", 443, "/ws"},
  };
  for (const auto& c : cases) {
    auto a = split_ws_address(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(a->tls, c.tls) << c.address;
    EXPECT_EQ(a->host, c.host) << c.address;
    EXPECT_EQ(a->port, c.port) << c.address;
    EXPECT_EQ(a->target, c.target) << c.address;
  }
  for (const char* bad : {"https://h/ws", "WSS://h/ws", "h/ws", ""})
    EXPECT_EQ(split_ws_address(bad).error(), std::string("Adresse ohne Schema: ") + bad);
  EXPECT_EQ(bare_host("[::1]"), "::1");
  EXPECT_EQ(bare_host("h"), "h");
}

tcp::endpoint ep(const char* address, unsigned short port = 443) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

TEST(SignalingAddress, PublicIpv4First) {
  struct Case {
    std::vector<const char*> in, out;
  };
  const Case cases[] = {
      {{"192.168.1.5", "203.0.113.7", "10.0.0.1"}, {"203.0.113.7", "192.168.1.5", "10.0.0.1"}},
      {{"::1", "127.0.0.1", "172.16.0.1", "172.32.0.1", "169.254.1.1", "100.64.0.1"},
       {"172.32.0.1", "169.254.1.1", "100.64.0.1", "::1", "127.0.0.1", "172.16.0.1"}},
      {{"2001:db8::1", "172.31.255.255", "8.8.8.8"}, {"8.8.8.8", "2001:db8::1", "172.31.255.255"}},
  };
  for (const auto& c : cases) {
    std::vector<tcp::endpoint> in, out;
    for (auto* a : c.in) in.push_back(ep(a));
    for (auto* a : c.out) out.push_back(ep(a));
    EXPECT_EQ(sort_addresses_public_first(in), out);
  }
  EXPECT_EQ(endpoint_text(ep("::1", 80)), "[::1]:80");
  EXPECT_EQ(endpoint_text(ep("10.0.0.1", 80)), "10.0.0.1:80");
}

TEST(SignalingAddress, PlainPasswordOnlyToLoopbackUnlessAllowed) {
  test::EnvGuard env({"QX_ALLOW_INSECURE_RELAY"});
  for (const char* a : {"127.0.0.1", "127.3.0.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(plain_password_allowed(asio::ip::make_address(a))) << a;
  EXPECT_FALSE(plain_password_allowed(asio::ip::make_address("203.0.113.7")));
  EXPECT_FALSE(plain_password_allowed(asio::ip::make_address("192.168.1.5")));
  ::setenv("QX_ALLOW_INSECURE_RELAY", "yes", 1);
  EXPECT_FALSE(plain_password_allowed(asio::ip::make_address("203.0.113.7")));
  ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  EXPECT_TRUE(plain_password_allowed(asio::ip::make_address("203.0.113.7")));
}

// A loopback port nobody listens on: connections are refused.
unsigned short refusing_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A listener whose accept queue is full: further connection attempts get
// no answer at all.
struct SilentPort {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<int> fillers;
  unsigned short port = 0;

  SilentPort() {
    tcp::endpoint e(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(e.protocol());
    acceptor.bind(e);
    acceptor.listen(0);
    port = acceptor.local_endpoint().port();
    // Fill the queue without waiting; the fillers themselves may or may not get through.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fillers.push_back(fd);
    }
  }
  ~SilentPort() {
    for (int fd : fillers) ::close(fd);
  }
};

struct Outcome {
  Result<tcp::endpoint> connected = fail("not run");
  std::chrono::milliseconds took{};
};

Outcome run_passes(std::vector<tcp::endpoint> addresses, ConnectTiming timing) {
  asio::io_context io;
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await connect_two_passes(io.get_executor(), addresses, "host.test", timing);
        if (s)
          out.connected = s->remote_endpoint();
        else
          out.connected = fail(s.error());
      },
      asio::detached);
  io.run();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

const ConnectTiming kFast{200ms, 150ms};

TEST(SignalingConnect, RefusedEverywhereNamesTheLastAddress) {
  auto p1 = refusing_port(), p2 = refusing_port();
  auto out = run_passes({ep("127.0.0.1", p1), ep("127.0.0.1", p2)}, kFast);
  ASSERT_FALSE(out.connected);
  EXPECT_EQ(out.connected.error(),
            "keine Verbindung zu host.test (127.0.0.1:" + std::to_string(p2) + " : Connection refused)");
  EXPECT_GE(out.took, kFast.pause);  // the pause between the passes
}

TEST(SignalingConnect, SilentAddressesTimeOutInBothPasses) {
  SilentPort s1, s2;
  // Both passes try both addresses, each for the full limit, with the pause between.
  auto out = run_passes({ep("127.0.0.1", s1.port), ep("127.0.0.1", s2.port)}, kFast);
  ASSERT_FALSE(out.connected);
  EXPECT_EQ(out.connected.error(),
            "keine Verbindung zu host.test (127.0.0.1:" + std::to_string(s2.port) + " : keine Antwort)");
  EXPECT_GE(out.took, 4 * kFast.per_address + kFast.pause);
}

TEST(SignalingConnect, FirstRefusingSecondAcceptingWithoutPause) {
  asio::io_context io;
  tcp::acceptor open(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto good = open.local_endpoint();
  ConnectTiming slow_pause{200ms, 5s};
  auto out = run_passes({ep("127.0.0.1", refusing_port()), good}, slow_pause);
  ASSERT_TRUE(out.connected) << out.connected.error();
  EXPECT_EQ(*out.connected, good);
  EXPECT_LT(out.took, slow_pause.pause);
}

Result<std::shared_ptr<RelayConnection>> open_now(const std::string& address, bool password) {
  asio::io_context io;
  Result<std::shared_ptr<RelayConnection>> out = fail("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await open_signaling_connection(io.get_executor(), address, password, kFast);
      },
      asio::detached);
  io.run();
  return out;
}

TEST(SignalingConnect, BracketedIpv6LiteralIsResolved) {
  auto port = std::to_string(refusing_port());
  auto out = open_now("ws://[::1]:" + port + "/ws", false);
  ASSERT_FALSE(out);
  // Resolved to ::1 and tried there: the failure is the connection's, not the resolver's.
  EXPECT_TRUE(out.error().starts_with("keine Verbindung zu [::1] ([::1]:" + port + " : ")) << out.error();
}

TEST(SignalingConnect, SchemeCheckedBeforeAnythingElse) {
  EXPECT_EQ(open_now("https://127.0.0.1:1/ws", false).error(), "Adresse ohne Schema: https://127.0.0.1:1/ws");
}

}  // namespace
}  // namespace ze
